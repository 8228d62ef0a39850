// AuthComServer over real HTTPS against the stand-in: the challenge flow,
// the wait before the authenticated repeat, and its failures.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "comserver/CurlEasyHandle.h"
#include "comserver/AuthComServer.h"
#include "comserver/ComServerKey.h"
#include "tests/support/ComServerStandIn.h"
#include "tests/support/LogCapture.h"

namespace {

constexpr const char* kHost = "comserver.auth-test.localhost";
constexpr const char* kAak = "aak-0123456789abcdef";

class ComServerAuthTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto options = DefaultComServerOptions();
        options.key = kAak;
        options.dnsNames = {kHost};
        m_server = std::make_unique<ComServerStandIn>(options);
        RedirectComServerConnections(m_server->ConnectTo());
        m_storedKey = EncryptStoredKey(kAak);
    }
    void TearDown() override { RedirectComServerConnections(""); }

    std::unique_ptr<AuthComServer> Make(const std::string& page, const std::string& storedKey)
    {
        return std::make_unique<AuthComServer>(std::string("https://") + kHost + "/comserver/" + page, &m_running,
                                               m_server->CaFile(), "Debian GNU/Linux 12 x86_64", storedKey);
    }

    std::unique_ptr<ComServerStandIn> m_server;
    std::string m_storedKey;
    std::atomic<bool> m_running{true};
};

TEST_F(ComServerAuthTest, StoredKeyRoundTrip)
{
    EXPECT_NE(m_storedKey, kAak);
    EXPECT_EQ(DecryptStoredKey(m_storedKey), kAak);
    EXPECT_EQ(DecryptStoredKey("not a stored key"), "");
    EXPECT_EQ(DecryptStoredKey(""), "");
}

TEST_F(ComServerAuthTest, ChallengeFlowWithTheRightKey)
{
    auto request = Make("verifyserver.php", m_storedKey);
    request->AddParameter("ServerUniqueID", "a-b-eu-c-d-e");
    std::string reply;
    ASSERT_TRUE(request->Connect(reply));
    EXPECT_NE(reply.find("<serverid>100200300</serverid>"), std::string::npos);

    const auto requests = m_server->Requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests.front().auth, "none");
    EXPECT_EQ(requests.back().auth, "ok") << "the stand-in checks the HMAC itself";
    EXPECT_EQ(requests.back().user.size(), 16u) << "the user is the auth session";
    for (const auto& r : requests) {
        EXPECT_EQ(r.body, "ServerUniqueID=a-b-eu-c-d-e");
        EXPECT_FALSE(r.HasHeader("ktrx-version"));
        // The header list is kept: every POST carries the same local time.
        EXPECT_EQ(r.Header("x-qz-local-time"), requests.front().Header("x-qz-local-time"));
    }
}

TEST_F(ComServerAuthTest, AWrongKeyFailsAndNoSecretIsLogged)
{
    struct Case {
        const char* name;
        std::string storedKey;
    };
    const std::vector<Case> cases = {
        {"another key", EncryptStoredKey("another-key")},
        {"a stored key that does not decrypt", "garbage"},
    };
    for (const auto& c : cases) {
        m_server->ClearRequests();
        LogCapture log;
        auto request = Make("verifyserver.php", c.storedKey);
        std::string reply = "untouched";
        EXPECT_FALSE(request->Connect(reply)) << c.name;
        EXPECT_EQ(reply, "untouched") << c.name;
        ASSERT_FALSE(m_server->Requests().empty()) << c.name;
        EXPECT_EQ(m_server->Requests().back().auth, "bad") << c.name;
        EXPECT_TRUE(log.Contains("Empty body received")) << c.name;
        EXPECT_TRUE(log.Contains("Connection failed after authorization")) << c.name;
        for (const auto& line : log.Messages()) {
            EXPECT_EQ(line.find(kAak), std::string::npos);
            EXPECT_EQ(line.find(m_storedKey), std::string::npos);
            EXPECT_EQ(line.find(c.storedKey), std::string::npos);
        }
    }
}

TEST_F(ComServerAuthTest, FailureModesGiveTheirLogLinesAndFalse)
{
    struct Case {
        const char* mode;
        std::vector<std::string> lines;
        size_t requests;
    };
    const std::vector<Case> cases = {
        {"reset", {"Initial connection failed to read headers"}, 1},
        {"stall", {"curl failed with Timeout was reached", "Initial connection failed to read headers"}, 1},
        {"empty", {"Empty body received", "Connection failed after authorization"}, 2},
        {"500", {"Empty body received", "Connection failed after authorization"}, 2},
    };
    for (const auto& c : cases) {
        m_server->ClearRequests();
        m_server->SetMode(c.mode);
        m_server->SetStallSeconds(10);
        LogCapture log;
        auto request = Make("verifyserver.php", m_storedKey);
        // Short enough to wait out a stall, long enough for a busy machine.
        request->SetTimeouts(std::chrono::milliseconds(2000), std::chrono::milliseconds(4000));
        std::string reply = "untouched";
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(request->Connect(reply)) << c.mode;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8)) << c.mode;
        EXPECT_EQ(reply, "untouched") << c.mode;
        for (const auto& line : c.lines) {
            EXPECT_TRUE(log.Contains(line)) << c.mode << ": " << line;
        }
        EXPECT_EQ(m_server->Requests().size(), c.requests) << c.mode;
    }
}

TEST_F(ComServerAuthTest, WithoutAChallengeTheRepeatStillWaitsAndIsSent)
{
    // A page the stand-in answers at once: the first reply has no challenge.
    auto request = Make("updater/remote_updater_check.php", m_storedKey);
    request->AddParameter("a", "1");
    std::string reply;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(request->Connect(reply));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(reply, "<valid>1</valid><pooling_interval>300</pooling_interval>");
    const auto requests = m_server->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, requests[1].body);
    EXPECT_EQ(requests[0].Header("x-qz-local-time"), requests[1].Header("x-qz-local-time"));
}

TEST_F(ComServerAuthTest, StoppingDuringTheWaitEndsTheExchange)
{
    LogCapture log;
    auto request = Make("updateip.php", m_storedKey);
    std::thread stopper([this] {
        // The first POST is quick; stop inside the 500 ms wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (m_server->Requests().empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        m_running = false;
    });
    std::string reply;
    EXPECT_FALSE(request->Connect(reply));
    stopper.join();
    EXPECT_TRUE(log.Contains("Terminating authorization request"));
    EXPECT_EQ(m_server->Requests().size(), 1u) << "the authenticated repeat is never sent";
}

TEST(ComServerChallengeTest, QuotedValues)
{
    struct Case {
        std::string text, name, value;
    };
    const std::vector<Case> cases = {
        {"X-Ktrx-Auth: challenge=\"abc\", auth_session=\"s1\"\r\n", "challenge", "abc"},
        {"X-Ktrx-Auth: challenge=\"abc\", auth_session=\"s1\"\r\n", "auth_session", "s1"},
        {"challenge=\"\"", "challenge", ""},
        {"challenge=abc", "challenge", ""},    // no quote at all
        {"challenge=\"abc", "challenge", ""},  // no closing quote
        {"nothing here", "challenge", ""},
        {"a: challenge x\r\nb: \"q\"", "challenge", "q"},  // the first quote after the name, wherever it is
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AuthComServer::QuotedValue(c.text, c.name), c.value) << c.text;
    }
}

}  // namespace
