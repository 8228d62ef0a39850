// The challenge, the Hello salt and the three answer methods, checked against
// values computed independently of the daemon's code.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "common/Base64.h"
#include "session/handshake/Handshake.h"
#include "tests/support/LogCapture.h"

namespace {

// Built like a real challenge, with a 14-digit time stamp between two runs of letters and digits.
// The answers below were worked out for this text and password, so a change to either means
// computing them anew.
const std::string kChallenge = "0123456789abcdefghij20261217053000ABCDEFGHIJ";
const std::string kPassword = "s3rverPass";
// Base64 of bytes 1..64 with the number 7.
const std::string kSalt =
    "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMkJSYnKCkqKywtLi8wMTIzNDU2Nzg5Ojs8PT4/QA--:7";
// Base64 text of a 32-byte answer, a digest written as hex digits. A '-' stands where standard
// Base64 pads with '='.
const std::string kLegacyAnswer = "MTBGMjEwQjA1Rjc5QjAwNjc5MDc3NjMyNTlFMjREM0Q-";
// This and the next answer both decode to 64 bytes, so their length cannot tell the two methods
// apart. The answer mode sent along decides which check is made.
const std::string kEnhancedAnswer =
    "NDBERTgzQzgyOTBFOUQ5Q0MxNzZBRjMwRENFQUIxRDNGNjQyMkI3RTI3RTFBRTFGMDQ5NkM5REJBQUM4MTgxQQ--";
const std::string kEnhancedIIAnswer =
    "QTNDMUJCN0NDQkQwREIzOTFEODBGQjE1NTRENTE0NDExNjNFQzIyMTc0QzVCMDFBRjI4RDQ4RUMwNTM0NDQ4MQ--";

// The cast matters because isalnum is undefined for negative values, which a signed char can hold.
bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

}  // namespace

TEST(HelloChallenge, HasTheLengthAlphabetAndTimeStamp) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        // The clock may tick while the challenge is being made, so the stamp is taken on both
        // sides and either one may appear in it.
        const std::string stampBefore = LocalTimeStamp();
        const std::string challenge = GenerateChallenge();
        const std::string stampAfter = LocalTimeStamp();
        ASSERT_EQ(challenge.size(), HandshakeLimits::kChallengeLength);
        EXPECT_TRUE(std::all_of(challenge.begin(), challenge.end(), IsAlnum));
        EXPECT_TRUE(challenge.find(stampBefore) != std::string::npos ||
                    challenge.find(stampAfter) != std::string::npos)
            << challenge;
        seen.insert(challenge);
    }
    EXPECT_EQ(seen.size(), 20u);
}

TEST(HelloChallenge, RandomPartDiffersEveryTimeAndSpreadsOverTheAlphabet) {
    // The time stamp moves on its own; what must not repeat or narrow is the
    // rest of the challenge.
    std::set<std::string> randomParts;
    std::set<char> used;
    for (int i = 0; i < 20; ++i) {
        const std::string stampBefore = LocalTimeStamp();
        std::string challenge = GenerateChallenge();
        const std::string stampAfter = LocalTimeStamp();
        size_t at = challenge.find(stampBefore);
        if (at == std::string::npos) at = challenge.find(stampAfter);
        ASSERT_NE(at, std::string::npos) << challenge;
        // Cutting out the stamp leaves the random characters alone for the checks that follow.
        challenge.erase(at, HandshakeLimits::kTimeStampLength);
        ASSERT_EQ(challenge.size(), HandshakeLimits::kChallengeLength - HandshakeLimits::kTimeStampLength);
        const std::set<char> own(challenge.begin(), challenge.end());
        // The floor lies well below the 62 characters of the alphabet because a random draw
        // repeats some of them.
        EXPECT_GE(own.size(), 40u) << "one challenge's random part uses few characters: " << challenge;
        used.insert(own.begin(), own.end());
        randomParts.insert(challenge);
    }
    EXPECT_EQ(randomParts.size(), 20u);
    // 26 capitals, 26 small letters and 10 digits make 62. A missing one would mean that the
    // generator cannot reach the whole alphabet.
    EXPECT_EQ(used.size(), 62u) << "20 random parts together use every letter and digit";
}

TEST(HelloSalt, NumberIsNeverZeroAndTextParsesBack) {
    // The number is random, so one salt proves little. Many rounds give a zero or an out-of-range
    // number a chance to show up.
    for (int i = 0; i < 200; ++i) {
        const SaltValue salt = MakeSalt(1);
        ASSERT_GE(salt.number, 1u);
        ASSERT_LE(salt.number, HandshakeLimits::kSaltNumberMax);
        std::vector<uint8_t> bytes;
        // Starts at 0, a value no salt carries, so a parser that returned true without setting it
        // would fail the comparison below.
        uint32_t number = 0;
        ASSERT_TRUE(ParseSaltString(salt.text, bytes, number)) << salt.text;
        EXPECT_EQ(bytes, salt.bytes);
        EXPECT_EQ(number, salt.number);
    }
}

TEST(HelloSalt, ParseRefusesMalformedTexts) {
    // "AQID" is good Base64 for the bytes 1, 2, 3, so the texts that start with it are refused for
    // what follows: no number, zero, letters, a second colon, a sign. 4294967295 still fits in 32
    // bits, so its refusal is a matter of range, not of overflow. ":12" has a number but no bytes.
    const std::vector<std::string> bad = {
        "",           "AQID",          "AQID:",         "AQID:0",     "AQID:x12",
        "AQID:12:3",  ":12",           "AQID:-1",       "AQID:4294967295",
    };
    for (const std::string& text : bad) {
        std::vector<uint8_t> bytes;
        uint32_t number = 99;
        EXPECT_FALSE(ParseSaltString(text, bytes, number)) << text;
    }
}

TEST(ChallengeAnswer, EachMethodAcceptsItsAnswer) {
    struct Case {
        const char* name;
        // A reference is enough here, since the answers are constants that outlive the table.
        const std::string& answer;
        int32_t mode;
        AnswerMethod method;
    };
    const Case cases[] = {
        {"legacy mode 0", kLegacyAnswer, 0, AnswerMethod::Legacy},
        // A 32-byte answer is Legacy whatever the answer mode says.
        {"legacy mode 2", kLegacyAnswer, 2, AnswerMethod::Legacy},
        {"enhanced mode 1", kEnhancedAnswer, 1, AnswerMethod::Enhanced},
        {"enhanced II mode 2", kEnhancedIIAnswer, 2, AnswerMethod::EnhancedII},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = ValidateChallenge(kChallenge, c.answer, c.mode, kSalt, kPassword);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->method, c.method);
        // EnhancedII alone hands back a derived password, because later keys are built from it.
        // The first and last byte pin the value at both ends.
        if (c.method == AnswerMethod::EnhancedII) {
            EXPECT_EQ(result->derivedPassword.size(), 32u);
            EXPECT_EQ(result->derivedPassword[0], 0x82);
            EXPECT_EQ(result->derivedPassword[31], 0x3c);
        } else {
            EXPECT_TRUE(result->derivedPassword.empty());
        }
    }
}

TEST(ChallengeAnswer, RefusesWrongOrUnusableInput) {
    // Decoded, lowered and encoded again, this is the same digest at the same length. Its refusal
    // shows that the hex digits are compared with their case.
    std::string lowerLegacy;
    {
        std::vector<uint8_t> raw;
        Base64Decode(kLegacyAnswer, raw);
        std::string text(raw.begin(), raw.end());
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
        lowerLegacy = Base64Encode(text);
    }
    struct Case {
        const char* name;
        std::string challenge;
        std::string answer;
        int32_t mode;
        std::string salt;
        std::string password;
        const char* log;
    };
    // A log text of nullptr means that no message is checked. The 128-character answer is turned
    // away by its text length, while the 40-byte one is decoded first and then fits neither 32 nor
    // 64. The zero salt is made by swapping the last character, 7, for 0.
    const std::vector<Case> cases = {
        {"empty answer", kChallenge, "", 0, kSalt, kPassword, nullptr},
        {"128 characters", kChallenge, std::string(128, 'Q'), 0, kSalt, kPassword, "Invalid response received..."},
        {"no server password", kChallenge, kLegacyAnswer, 0, kSalt, "", "Invalid password assigned..."},
        {"no challenge issued", "", kLegacyAnswer, 0, kSalt, kPassword, nullptr},
        {"wrong password", kChallenge, kLegacyAnswer, 0, kSalt, "other", nullptr},
        {"lower-case digest", kChallenge, lowerLegacy, 0, kSalt, kPassword, nullptr},
        {"enhanced answer in mode 2", kChallenge, kEnhancedAnswer, 2, kSalt, kPassword, nullptr},
        {"enhanced II answer in mode 0", kChallenge, kEnhancedIIAnswer, 0, kSalt, kPassword, nullptr},
        {"other length", kChallenge, Base64Encode(std::string(40, 'A')), 0, kSalt, kPassword,
         "Unknown or unsupported authentication response | Length - 40"},
        // Without a usable salt the derivation fails and so does the answer,
        // instead of keying the check with the account name alone.
        {"salt number 0", kChallenge, kEnhancedIIAnswer, 2, kSalt.substr(0, kSalt.size() - 1) + "0", kPassword,
         nullptr},
        {"no salt", kChallenge, kEnhancedIIAnswer, 2, "", kPassword, "Salt is empty."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so that a message logged by an earlier one cannot satisfy a
        // later check.
        LogCapture logs;
        EXPECT_FALSE(ValidateChallenge(c.challenge, c.answer, c.mode, c.salt, c.password).has_value());
        if (c.log) {
            EXPECT_TRUE(logs.Contains(c.log));
        }
    }
}

TEST(ChallengeAnswer, EnhancedIIWithZeroSaltNumberIsNotKeyedByTheAccountNameAlone) {
    // What a viewer could compute without the password: HMAC keyed with
    // "Administrator:" only. It must not pass.
    const std::string zeroSalt = kSalt.substr(0, kSalt.size() - 1) + "0";
    const auto derived = GetDerivedPasswd(zeroSalt, kPassword);
    EXPECT_FALSE(derived.has_value());
}

TEST(ChallengeAnswer, AnswerOf127CharactersIsDecoded) {
    // 127 characters hold 31 full groups of four, which decode to 93 bytes, the length in the log.
    // The text limit therefore begins at 128.
    LogCapture logs;
    EXPECT_FALSE(ValidateChallenge(kChallenge, std::string(127, 'Q'), 0, kSalt, kPassword).has_value());
    EXPECT_FALSE(logs.Contains("Invalid response received..."));
    EXPECT_TRUE(logs.Contains("Unknown or unsupported authentication response | Length - 93"));
}
