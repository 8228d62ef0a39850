#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/Base64.h"
#include "session/handshake/LoginChecks.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace {

// Published crypt(3) vectors (SHA-512 crypt, with and without rounds, and
// bcrypt), plus a bcrypt and a yescrypt entry made once with libxcrypt.
const std::string kSha512 =
    "$6$saltstring$svn8UoSVapNtMuq1ukKS4tPQd8iKwSMHWjl/O817G3uBnIFNjnQJuesI68u4OTLiBFdcbYEdFCoEOfaS35inz1";
const std::string kSha512Rounds =
    "$6$rounds=10000$saltstringsaltst$OW1/O6BYHV6BcXZu8QVeXbDWra3Oeqh0sbHbbMCVNSnCM/UrjmM0Dp8vOuZeHBy/"
    "YTBmSK6H9qs/y3RnOaw5v.";
const std::string kBcrypt = "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
const std::string kBcryptFast = "$2b$04$KBCwKxOzLha2MUDgW0PjXeZ.PD6XuxiWqT16x9Tz5Mo5gMuliBh8K";
const std::string kYescrypt = "$y$j9T$k2XAnEHBqQ1Ct2aMXFKNa/$0DW.0t8z/uLgXIgah.IMxHPJTJNon0XNNLClJVg45Q8";

std::string UpperHexSha256(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : digest) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

TEST(MasterPasswordTest, EachHashValidatesOnlyTheUpperCaseDigestOfItsPassword) {
    const std::string password = "Correct horse 42";
    const std::string digest = UpperHexSha256(password);
    std::string hash1, hash2;
    std::vector<uint8_t> salt1, salt2;
    ASSERT_TRUE(HashMasterPassword(password, hash1, salt1));
    ASSERT_TRUE(HashMasterPassword(password, hash2, salt2));

    for (const std::string* hash : {&hash1, &hash2}) {
        EXPECT_EQ(hash->size(), 256u);
        EXPECT_EQ(hash->find_first_not_of("0123456789ABCDEF"), std::string::npos) << *hash;
    }
    EXPECT_EQ(salt1.size(), 128u);
    EXPECT_EQ(Base64Encode(salt1).size(), 172u);
    EXPECT_NE(salt1, salt2);
    EXPECT_NE(hash1, hash2);

    LogCapture log;
    EXPECT_TRUE(ValidatePassword(digest, hash1, salt1));
    EXPECT_TRUE(ValidatePassword(digest, hash2, salt2));
    EXPECT_FALSE(log.Contains("Wrong password"));

    struct Case {
        const char* what;
        std::string candidate;
        std::string hash;
        std::vector<uint8_t> salt;
    };
    const std::vector<Case> refused = {
        {"the clear password", password, hash1, salt1},
        {"the lower-case digest", Lower(digest), hash1, salt1},
        {"the other pair's salt", digest, hash1, salt2},
        {"a lower-case stored hash", digest, Lower(hash1), salt1},
        {"a stored hash one character short", digest, hash1.substr(0, 255), salt1},
        {"a stored hash with an extra character", digest, hash1 + "0", salt1},
        {"an empty stored hash", digest, "", salt1},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        LogCapture wrong;
        EXPECT_FALSE(ValidatePassword(c.candidate, c.hash, c.salt));
        EXPECT_EQ(wrong.Messages().size(), 1u);
        EXPECT_TRUE(wrong.Contains("Wrong password"));
    }
}

TEST(MasterPasswordTest, CheckAgainstTheConfigurationDecodesTheStoredSalt) {
    const std::string digest = UpperHexSha256("pw");
    std::string hash;
    std::vector<uint8_t> salt;
    ASSERT_TRUE(HashMasterPassword("pw", hash, salt));
    ConfigData config;
    config.masterPasswordHash = hash;
    config.masterPasswordSalt = Base64Encode(salt);
    EXPECT_TRUE(CheckMasterPassword(config, digest));
    EXPECT_FALSE(CheckMasterPassword(config, UpperHexSha256("pW")));

    // Nothing configured never matches, not even an empty candidate.
    ConfigData noHash = config;
    noHash.masterPasswordHash.clear();
    ConfigData noSalt = config;
    noSalt.masterPasswordSalt.clear();
    EXPECT_FALSE(CheckMasterPassword(noHash, digest));
    EXPECT_FALSE(CheckMasterPassword(noSalt, digest));
    EXPECT_FALSE(CheckMasterPassword(ConfigData{}, ""));
}

TEST(LoginAttemptsTest, TheFifthCountedAttemptIsTooMany) {
    LoginAttempts attempts;
    for (unsigned i = 1; i <= 4; ++i) {
        attempts.Count();
        EXPECT_FALSE(attempts.TooMany()) << i;
    }
    attempts.Count();
    EXPECT_TRUE(attempts.TooMany());
    EXPECT_EQ(attempts.Attempts(), 5u);
}

class SystemLoginTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream out(ShadowPath());
        out << "root:*:19000:0:99999:7:::\n"
            << "sha:" << kSha512 << ":19000:0:99999:7:::\n"
            << "rounds:" << kSha512Rounds << ":19000::::::\n"
            << "bcrypt:" << kBcrypt << ":19000::::::\n"
            << "fastbcrypt:" << kBcryptFast << ":19000::::::\n"
            << "yes:" << kYescrypt << ":19000::::::\n"
            << "nopass::19000::::::\n"
            << "locked:!" << kSha512 << ":19000::::::\n"
            << "star:*:19000::::::\n"
            << "des:abJnggxhB/yWI:19000::::::\n"
            << "fivedollars:$6$a$b$c$d$e:19000::::::\n"
            << "short:$6$saltstring$:19000::::::\n";
    }
    std::filesystem::path ShadowPath() const { return m_tmp.Path() / "shadow"; }

    TempDir m_tmp;
};

TEST_F(SystemLoginTest, EntriesAreCheckedWithTheirWholeFieldAsSetting) {
    ShadowFileSource shadow(ShadowPath());
    struct Case {
        const char* user;
        const char* password;
        bool allowEmpty;
        bool accepted;
        std::string logLine;
    };
    const std::vector<Case> cases = {
        {"sha", "Hello world!", false, true, "Login for user sha was successful"},
        {"sha", "Hello world", false, false, "Login for user sha wasn't successful"},
        {"rounds", "Hello world!", false, true, "Login for user rounds was successful"},
        {"rounds", "hello world!", false, false, "Login for user rounds wasn't successful"},
        // bcrypt keeps its salt inside the last part of the field.
        {"bcrypt", "U*U", false, true, "Login for user bcrypt was successful"},
        {"bcrypt", "U*V", false, false, "Login for user bcrypt wasn't successful"},
        {"yes", "yes-pw", false, true, "Login for user yes was successful"},
        {"yes", "", false, false, "Login for user yes wasn't successful"},
        {"nopass", "anything", true, true,
         "User doesn't require password and empty password login is allowed."},
        {"nopass", "", false, false, "Login without password is not allowed"},
        // A locked account stays locked even with its old password.
        {"locked", "Hello world!", false, false, "Crypt failed. Login for user locked wasn't successful"},
        {"star", "", true, false, "Not able to find salt in provided entry"},
        {"des", "test", false, false, "Not able to find salt in provided entry"},
        {"fivedollars", "x", false, false, "Not able to find salt in provided entry"},
        {"short", "Hello world!", false, false, "Login for user short wasn't successful"},
        {"nobody", "Hello world!", true, false, "Shadow password not read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " / " + c.password);
        LogCapture log;
        EXPECT_EQ(LoginIntoSystem(shadow, c.user, c.password, c.allowEmpty), c.accepted);
        EXPECT_TRUE(log.Contains(c.logLine));
        for (const std::string& line : log.Messages()) {
            if (*c.password) {
                EXPECT_EQ(line.find(c.password), std::string::npos) << line;
            }
            EXPECT_EQ(line.find("saltstring"), std::string::npos) << line;
        }
    }
}

// crypt(3) keeps its result in static storage; checks running at once must
// each see their own result.
TEST_F(SystemLoginTest, ConcurrentChecksDoNotSeeEachOthersResults) {
    ShadowFileSource shadow(ShadowPath());
    constexpr int kThreads = 8;
    constexpr int kRounds = 12;
    std::atomic<int> wrongAnswers{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                const bool useSha = (t + i) % 2 == 0;
                const bool right = (t + i) % 3 != 0;
                const char* user = useSha ? "sha" : "fastbcrypt";
                std::string password = useSha ? "Hello world!" : "bcrypt-pw";
                if (!right) password += "?";
                if (LoginIntoSystem(shadow, user, password, false) != right) ++wrongAnswers;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrongAnswers.load(), 0);
}

TEST_F(SystemLoginTest, AMissingShadowFileReadsAsNoRecord) {
    ShadowFileSource shadow(m_tmp.Path() / "absent");
    LogCapture log;
    EXPECT_FALSE(LoginIntoSystem(shadow, "sha", "Hello world!", true));
    EXPECT_TRUE(log.Contains("Shadow password not read"));
}

}  // namespace
