// SessionStart's credential checks and answers, AuthStage2's session
// settings and the KeepAlive answer.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/handshake/Handshake.h"
#include "tests/support/LogCapture.h"

namespace {

struct SeenCheck {
    std::string candidate;
    std::string hash;
    std::string salt;
    std::string user;
    bool allowEmpty = false;
    int calls = 0;
    bool answer = true;
};
SeenCheck g_seen;

bool RecordMasterCheck(std::string_view candidate, std::string_view hash, std::span<const uint8_t> salt) {
    ++g_seen.calls;
    g_seen.candidate = candidate;
    g_seen.hash = hash;
    g_seen.salt.assign(salt.begin(), salt.end());
    return g_seen.answer;
}

bool RecordOsCheck(std::string_view user, std::string_view password, bool allowEmpty) {
    ++g_seen.calls;
    g_seen.user = user;
    g_seen.candidate = password;
    g_seen.allowEmpty = allowEmpty;
    return g_seen.answer;
}

}  // namespace

TEST(SessionStartCredentials, MasterPasswordNeedsCredAndPassAndStoredValues) {
    struct Case {
        const char* payload;
        const char* hash;
        const char* salt;
        bool checked;
        const char* log;
    };
    const Case cases[] = {
        {"<CRED/><PASS>pw</PASS>", "HASH", "c2FsdA--", true, "Authentication with master password succeeded"},
        {"<PASS>pw</PASS>", "HASH", "c2FsdA--", false,
         "Required master password authentication, but password not found. Requesting credentials from viewer"},
        {"<CRED>x</CRED>", "HASH", "c2FsdA--", false,
         "Required master password authentication, but password not found. Requesting credentials from viewer"},
        {"<CRED/><PASS>pw</PASS>", "", "c2FsdA--", false, "Authentication required but local hash or salt is missing"},
        {"<CRED/><PASS>pw</PASS>", "HASH", "", false, "Authentication required but local hash or salt is missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        g_seen = {};
        LogCapture logs;
        EXPECT_EQ(VerifyPassword(c.payload, c.hash, c.salt, RecordMasterCheck), c.checked);
        EXPECT_EQ(g_seen.calls, c.checked ? 1 : 0);
        EXPECT_TRUE(logs.Contains(c.log));
        if (c.checked) {
            EXPECT_EQ(g_seen.candidate, "pw");
            EXPECT_EQ(g_seen.hash, "HASH");
            EXPECT_EQ(g_seen.salt, "salt");
        }
    }
    g_seen = {};
    g_seen.answer = false;
    LogCapture logs;
    EXPECT_FALSE(VerifyPassword("<CRED/><PASS>bad</PASS>", "HASH", "c2FsdA--", RecordMasterCheck));
    EXPECT_TRUE(logs.Contains("Authentication with master password failed"));
    for (const std::string& line : logs.Messages()) EXPECT_EQ(line.find("bad"), std::string::npos) << line;
}

TEST(SessionStartCredentials, OsPasswordNeedsCredUserAndPass) {
    g_seen = {};
    EXPECT_TRUE(VerifyOsPassword("<CRED/><USER>alice</USER><PASS>pw</PASS>", true, RecordOsCheck));
    EXPECT_EQ(g_seen.user, "alice");
    EXPECT_EQ(g_seen.candidate, "pw");
    EXPECT_TRUE(g_seen.allowEmpty);
    for (const char* payload : {"<USER>a</USER><PASS>p</PASS>", "<CRED/><PASS>p</PASS>", "<CRED/><USER>a</USER>"}) {
        g_seen = {};
        LogCapture logs;
        EXPECT_FALSE(VerifyOsPassword(payload, false, RecordOsCheck)) << payload;
        EXPECT_EQ(g_seen.calls, 0);
        EXPECT_TRUE(logs.Contains(
            "Required OS authentication, but user or password not found. Requesting credentials from viewer"));
    }
}

TEST(SessionStartDecision, AnswersByMethodResultAndAttempts) {
    struct Case {
        uint32_t method;
        bool accepted;
        uint32_t attempts;
        const char* reply;
        PacketType next;
        bool close;
    };
    const Case cases[] = {
        {0, true, 0, "<OK/>", PT_CLIENT_READY, false},
        {1, true, 9, "<OK/>", PT_CLIENT_READY, false},  // a right password always passes
        {1, false, 1, "<AUTH_REQUIRED/><AUTH_TYPE>1</AUTH_TYPE>", PT_SESSION_START, false},
        {2, false, 4, "<AUTH_REQUIRED/><AUTH_TYPE>2</AUTH_TYPE>", PT_SESSION_START, false},
        {1, false, 5, "<FAILED/><TOO_MANY_RETRIES/>", PT_HELLO, true},
        {3, false, 0, "<AUTH_REQUIRED/><AUTH_TYPE>3</AUTH_TYPE>", PT_SESSION_START, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.method << "/" << c.accepted << "/" << c.attempts);
        const SessionStartDecision d = DecideSessionStart(c.method, c.accepted, c.attempts);
        EXPECT_EQ(d.reply, c.reply);
        EXPECT_EQ(d.nextExpected, c.next);
        EXPECT_EQ(d.tooManyRetries, c.close);
    }
}

TEST(AuthStage2Settings, ParsesPresentValuesAndTurnsAesOffWhenAbsent) {
    const ExtraSessionSettings full = ParseExtraSessionSettings(
        "<aes_supported>TRUE</aes_supported><aes_key_size>192</aes_key_size><aes_hmac_supported>0"
        "</aes_hmac_supported><client_supports_diffie_hellman_key_exchange>1"
        "</client_supports_diffie_hellman_key_exchange><agent_enc_key_dhkx_viewer_pk>APK"
        "</agent_enc_key_dhkx_viewer_pk><viewer_enc_key_dhkx_viewer_pk>VPK</viewer_enc_key_dhkx_viewer_pk>"
        "<viewer_version>9.1</viewer_version><request_id>R7</request_id>");
    EXPECT_TRUE(full.aesEnabled);
    EXPECT_EQ(full.aesKeySize, 192u);
    EXPECT_EQ(full.aesTagEnabled, false);
    EXPECT_EQ(full.keyExchangeAccepted, true);
    EXPECT_EQ(full.agentKeyViewerPk, "APK");
    EXPECT_EQ(full.viewerKeyViewerPk, "VPK");
    EXPECT_EQ(full.viewerVersion, "9.1");
    EXPECT_EQ(full.requestId, "R7");

    const ExtraSessionSettings bare = ParseExtraSessionSettings("<aes_key_size>256</aes_key_size>");
    EXPECT_FALSE(bare.aesEnabled);
    EXPECT_EQ(bare.aesKeySize, 256u);
    EXPECT_FALSE(bare.aesTagEnabled.has_value());
    EXPECT_FALSE(bare.keyExchangeAccepted.has_value());
    EXPECT_FALSE(bare.requestId.has_value());
}

TEST(AuthStage2Settings, AesModeFromKeySize) {
    const std::pair<uint32_t, uint32_t> cases[] = {{256, 3}, {192, 2}, {128, 1}, {512, 1}, {0, 1}};
    for (const auto& [bits, mode] : cases) EXPECT_EQ(AesModeFromKeySize(bits), mode) << bits;
}

TEST(KeepAliveAnswer, EchoesSeqWhenPresent) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "<OK/>"},
        {"<other>1</other>", "<OK/>"},
        {"<seq>12</seq>", "<OK/><SEQ>12</SEQ>"},
        {"<seq>9223372036854775807</seq>", "<OK/><SEQ>9223372036854775807</SEQ>"},
    };
    for (const auto& [payload, reply] : cases) EXPECT_EQ(KeepAliveReply(payload), reply) << payload;
    LogCapture logs;
    KeepAliveReply("<seq>12</seq>");
    EXPECT_TRUE(logs.Contains("Received keep alive packet | SeqNum - 12"));
}
