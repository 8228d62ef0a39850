// Session key material, session ids, the session-mode rules and the session
// parameters of the AuthStage1 answer.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "common/PacketElements.h"
#include "session/handshake/Handshake.h"

namespace {

// Gives the same bytes on each run: 3, 10, 17 and so on, modulo 256. As 7 is odd, the first 256
// values all differ. The hex values expected below belong to this exact sequence.
std::vector<uint8_t> Base(size_t n) {
    std::vector<uint8_t> base(n);
    for (size_t i = 0; i < n; ++i) base[i] = static_cast<uint8_t>((i * 7 + 3) % 256);
    return base;
}

// Shows at most the first 16 bytes, as 32 digits. The full length of the material has to be
// checked separately, as the test below does.
std::string Hex16(const std::vector<uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < 16 && i < bytes.size(); ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

}  // namespace

TEST(SessionKeyMaterial, MatchesIndependentValuesPerAnswerMode) {
    // RC4 and PBKDF2 (4096 rounds) of a fixed base keyed "Administrator:pw".
    const auto rc4 = MakeKeyMaterial(1, "Administrator", "pw", Base(256));
    ASSERT_TRUE(rc4.has_value());
    // Both ways give 256 bytes: RC4 keeps the length of the base, while PBKDF2 is asked for that
    // much.
    EXPECT_EQ(rc4->size(), 256u);
    EXPECT_EQ(Hex16(*rc4), "d681b795d48a0cff1307d859ed9d14c8");

    const auto pbkdf2 = MakeKeyMaterial(2, "Administrator", "pw", Base(256));
    ASSERT_TRUE(pbkdf2.has_value());
    EXPECT_EQ(pbkdf2->size(), 256u);
    EXPECT_EQ(Hex16(*pbkdf2), "94fb027fa543a5c379243bceaaf3cbc2");
}

// In mode 0 the base must be exactly 256 bytes. Mode 2 needs at least 256 and accepts 300, but
// refuses 255. Modes 1 and 3 are tried with an empty base to show that it is refused on both sides
// of the switch. The long password at the end makes a key of 14 + 300 = 314 bytes, over the RC4
// limit.
TEST(SessionKeyMaterial, BaseLengthRules) {
    struct Case {
        int32_t mode;
        size_t baseLength;
        bool ok;
    };
    const Case cases[] = {
        {0, 256, true}, {0, 255, false}, {0, 257, false}, {1, 0, false},
        {2, 256, true}, {2, 300, true},  {2, 255, false}, {3, 0, false},
    };
    for (const Case& c : cases) {
        // Names the mode and length in a failure message, since the rows have no titles of their
        // own.
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " length " << c.baseLength);
        EXPECT_EQ(MakeKeyMaterial(c.mode, "Administrator", "pw", Base(c.baseLength)).has_value(), c.ok);
    }
    // RC4 takes keys of at most 256 bytes; a longer name:password fails
    // instead of passing the base through unciphered.
    EXPECT_FALSE(MakeKeyMaterial(0, "Administrator", std::string(300, 'p'), Base(256)).has_value());
}

TEST(SessionId, IsTimeStampAndFiftyRandomCharacters) {
    const std::string id = GenerateSessionId();
    ASSERT_EQ(id.size(), 64u);
    // The stamp is checked for digits only, so the test does not depend on the clock.
    EXPECT_TRUE(std::all_of(id.begin(), id.begin() + 14, [](unsigned char c) { return std::isdigit(c); }));
    EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c); }));
    // Two ids made within the same second share their stamp, so the difference has to come from
    // the 50 random characters.
    EXPECT_NE(id, GenerateSessionId());
}

TEST(SessionMode, TextsAndRightsOfTheBuiltInAccount) {
    struct Case {
        const char* text;
        int32_t mode;
        bool allowed;
    };
    // Names are matched with their case, so "FTP" is not "ftp". It falls back to mode 0, as do the
    // empty text and "desktop". The user manager is recognised as mode 3 but refused, because the
    // built-in account may not manage users.
    const Case cases[] = {
        {"chat", 5, true},     {"authcheck", 4, true}, {"usermanager", 3, false}, {"fileshare", 2, true},
        {"ftp", 1, true},      {"FTP", 0, true},       {"", 0, true},              {"desktop", 0, true},
    };
    const AccountRecord account = BuiltInAccountRecord();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const int32_t mode = SessionModeFromText(c.text);
        EXPECT_EQ(mode, c.mode);
        EXPECT_EQ(IsSessionModeAllowed(mode, account), c.allowed);
    }
    // A default record grants no rights. Modes 0 to 3 each depend on one and are refused, while 4
    // and 5 are open to every account.
    AccountRecord none;
    for (int32_t mode : {0, 1, 2, 3}) EXPECT_FALSE(IsSessionModeAllowed(mode, none)) << mode;
    for (int32_t mode : {4, 5}) EXPECT_TRUE(IsSessionModeAllowed(mode, none)) << mode;
}

TEST(SessionParams, CarryTheAccountRightsSaltsAndOptionalKeyExchange) {
    const AccountRecord account = BuiltInAccountRecord();
    const std::string plain = BuildSessionParams(account, "ASS:1", "VSS:2", std::nullopt, "host1", true);
    // find returning 0 means that the text starts with this element, not merely that it holds it.
    EXPECT_EQ(plain.find("<b>"), 0u);
    // Checked as one run of text, so the order of the elements and the absence of others between
    // them count too.
    EXPECT_NE(plain.find("<ass>ASS:1</ass><vss>VSS:2</vss><computername>host1</computername>"), std::string::npos);
    EXPECT_NE(plain.find("<file_transfer value=\"True\"><read_only value=\"False\"/><read_write value=\"True\"/>"
                         "<lock_in_home value=\"False\"/><create_fileshare value=\"True\"/>"
                         "<home_folder value=\"\"/></file_transfer>"),
              std::string::npos)
        << plain;
    EXPECT_NE(plain.find("<remote_desktop value=\"True\"><keyboard value=\"True\"/><mouse value=\"True\"/>"
                         "</remote_desktop><manage_users value=\"False\"/>"),
              std::string::npos);
    // Without an offer the element after the HMAC flag is disable_add_to_mycomputers. With one,
    // the key exchange elements come directly before that element.
    EXPECT_NE(plain.find("<aes_supported>true</aes_supported><aes_key_size>256</aes_key_size>"
                         "<aes_hmac_supported>true</aes_hmac_supported><disable_add_to_mycomputers>"),
              std::string::npos);
    EXPECT_NE(plain.find("<disable_request_admin_priv>true</disable_request_admin_priv>"), std::string::npos);
    EXPECT_EQ(plain.find("diffie_hellman"), std::string::npos);
    EXPECT_TRUE(plain.ends_with("<disable_system_info>true</disable_system_info>"));

    AccountRecord locked = account;
    // Locked accounts are shown "My Home:\" as their folder in place of the real path. The escapes
    // in the expected text stand for one backslash and the closing quote.
    locked.lockInHome = 1;
    locked.homeFolder = "/home/x";
    // The two keys and the two round counts all differ, so a swap between agent and viewer would
    // show.
    const KeyExchangeOffer offer{"AGENTPK", 300, "VIEWERPK", 512};
    const std::string withDh = BuildSessionParams(locked, "a", "v", offer, "h", false);
    EXPECT_NE(withDh.find("<home_folder value=\"My Home:\\\"/>"), std::string::npos);
    EXPECT_NE(withDh.find("<supports_diffie_hellman_key_exchange>true</supports_diffie_hellman_key_exchange>"
                          "<supports_diffie_hellman_curves>secp521r1</supports_diffie_hellman_curves>"
                          "<agent_enc_key_dhkx_agent_pk>AGENTPK</agent_enc_key_dhkx_agent_pk>"
                          "<agent_enc_key_deriv_rounds>300</agent_enc_key_deriv_rounds>"
                          "<viewer_enc_key_dhkx_agent_pk>VIEWERPK</viewer_enc_key_dhkx_agent_pk>"
                          "<viewer_enc_key_deriv_rounds>512</viewer_enc_key_deriv_rounds>"
                          "<disable_add_to_mycomputers>"),
              std::string::npos);
    // Follows the last argument of the call, which is false here and true for the first text.
    EXPECT_NE(withDh.find("<disable_request_admin_priv>false</disable_request_admin_priv>"), std::string::npos);
}
