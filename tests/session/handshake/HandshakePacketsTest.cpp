// The handshake handlers on a real Session, without a connection: the
// replies to malformed or incomplete requests, and the refusal of handshake
// packets once the client is ready. Whole handshakes run against the
// daemon binary in HandshakeBlackBoxTest.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/ChunkQueue.h"
#include "session/handshake/ServerIdentity.h"
#include "session/SessionsMap.h"
#include "session/PacketFactory.h"
#include "session/Session.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PacketRun.h"

namespace {

using Outcome = PacketOutcome;

class HandshakePacketsTest : public ::testing::Test {
protected:
    void SetUp() override { ServerIdentity::GetInstance().SetServerPassword("test-password"); }
    void TearDown() override { ServerIdentity::GetInstance().SetServerPassword(""); }

    Outcome Run(PacketType type, const std::string& payload, PacketType expectedBefore = PT_HELLO) {
        return RunPacket(session, type, payload, expectedBefore);
    }

    ChunkQueue queue;
    SessionsMap sessions;
    Session session{queue, sessions, [] { return 0; }};
};

TEST_F(HandshakePacketsTest, IncompleteRequestsGetTheirFailureAndSendTheViewerBackToHello) {
    struct Case {
        PacketType type;
        const char* payload;
        const char* reply;
        const char* log;
    };
    const Case cases[] = {
        {PT_HELLO, "", "<FAILED/><INVALID/>", "Request string empty."},
        {PT_HELLO, "hello", "<FAILED/><INVALID/>", "Invalid hello packet received..."},
        {PT_HELLO, "HELL", "<FAILED/><INVALID/>", "Invalid hello packet received..."},
        {PT_AUTH_STAGE1, "<ANSWER_MODE>2</ANSWER_MODE>", "<FAILED/><INVALID/>", "LOGIN - Challenge answer not found."},
        // No challenge was issued on this connection: no answer can be right.
        {PT_AUTH_STAGE1, "<ANSWER>QUJD</ANSWER><SESSION_REQ>x</SESSION_REQ>", "<FAILED/><AUTH_FAILURE/>",
         "LOGIN - Wrong challenge response."},
        {PT_AUTH_STAGE2, "<PARAMS>x</PARAMS>", "<FAILED/><INVALID/>", "Remote session key not found."},
        {PT_AUTH_STAGE2, "<SESSION>not base64 of anything</SESSION>", "<FAILED/><INVALID/>",
         "Failed to decode remote session base key."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.payload));
        LogCapture log;
        const Outcome out = Run(c.type, c.payload);
        EXPECT_FALSE(out.result);
        EXPECT_EQ(out.reply, c.reply);
        EXPECT_EQ(out.next, PT_HELLO);
        EXPECT_TRUE(log.Contains(c.log));
    }
}

TEST_F(HandshakePacketsTest, HelloFindsItsWordAnywhereAndIssuesAChallenge) {
    ServerIdentity::GetInstance().SetServerId("12345678");
    const Outcome out = Run(PT_HELLO, "xxHELLOyy");
    EXPECT_TRUE(out.result);
    EXPECT_EQ(out.next, PT_AUTH_STAGE1);
    ASSERT_EQ(session.GetChallenge().size(), 256u);
    EXPECT_EQ(out.reply, "<response><hello/><challenge>" + session.GetChallenge() +
                             "</challenge><sid>12345678</sid><rfv>1</rfv><salt>" + session.GetHelloSalt() +
                             "</salt></response>");
    ServerIdentity::GetInstance().SetServerId("");
}

TEST_F(HandshakePacketsTest, KeepAliveAndClientReadyAnswerOkAndAcceptAnyType) {
    struct Case {
        PacketType type;
        const char* payload;
        const char* reply;
    };
    const Case cases[] = {
        {PT_KEEPALIVE, "", "<OK/>"},
        {PT_KEEPALIVE, "<seq>12</seq>", "<OK/><SEQ>12</SEQ>"},
        {PT_CLIENT_READY, "<SESSION_TOKEN>t</SESSION_TOKEN><VIEWER_UID>u</VIEWER_UID>", "<OK/>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.payload));
        const Outcome out = Run(c.type, c.payload, PT_ANY);
        EXPECT_TRUE(out.result);
        EXPECT_EQ(out.reply, c.reply);
        EXPECT_EQ(out.next, PT_ANY);
    }
}

// Once ClientReady is answered, no handshake packet may reset the
// challenge, the keys or the expected type of an established session.
TEST_F(HandshakePacketsTest, HandshakePacketsAreRefusedOnceTheClientIsReady) {
    Run(PT_CLIENT_READY, "", PT_CLIENT_READY);
    session.SetChallenge("kept");
    session.GetEncoderKeyMaterial() = std::vector<uint8_t>(256, 7);
    session.GetDecoderKeyMaterial() = std::vector<uint8_t>(256, 9);
    const struct {
        PacketType type;
        const char* payload;
        const char* log;
    } cases[] = {
        {PT_HELLO, "HELLO", "HELLO received after the client was ready -> refused."},
        {PT_AUTH_STAGE1, "<ANSWER>QUJD</ANSWER>", "AUTH_STAGE1 received after the client was ready -> refused."},
        {PT_AUTH_STAGE2, "<SESSION>QUJD</SESSION>", "AUTH_STAGE2 received after the client was ready -> refused."},
        {PT_SESSION_START, "", "SESSION_START received after the client was ready -> refused."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        LogCapture log;
        const Outcome out = Run(c.type, c.payload, PT_ANY);
        EXPECT_FALSE(out.result);
        EXPECT_EQ(out.reply, "");
        EXPECT_EQ(out.next, PT_ANY);
        EXPECT_TRUE(log.Contains(c.log));
    }
    EXPECT_EQ(session.GetChallenge(), "kept");
    EXPECT_EQ(session.GetEncoderKeyMaterial(), std::vector<uint8_t>(256, 7));
    EXPECT_EQ(session.GetDecoderKeyMaterial(), std::vector<uint8_t>(256, 9));
    EXPECT_EQ(session.GetSessionStartAttempts(), 0u);
}

}  // namespace
