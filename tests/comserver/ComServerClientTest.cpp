// SimpleComServer and HttpConnection over real HTTPS against the stand-in.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "comserver/CurlEasyHandle.h"
#include "comserver/ComServerForm.h"
#include "comserver/SimpleComServer.h"
#include "tests/support/ComServerStandIn.h"
#include "tests/support/LogCapture.h"

namespace {

constexpr const char* kHost = "comserver.client-test.localhost";

class ComServerClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto options = DefaultComServerOptions();
        options.dnsNames = {kHost};
        m_server = std::make_unique<ComServerStandIn>(options);
        RedirectComServerConnections(m_server->ConnectTo());
    }
    void TearDown() override { RedirectComServerConnections(""); }

    std::unique_ptr<SimpleComServer> Make(const std::string& page, std::string caFile = {})
    {
        if (caFile.empty()) {
            caFile = m_server->CaFile();
        }
        return std::make_unique<SimpleComServer>(std::string("https://") + kHost + ":443/comserver/" + page,
                                                 &m_running, caFile, "0.00.48", "Debian GNU/Linux 12 x86_64");
    }

    std::unique_ptr<ComServerStandIn> m_server;
    std::atomic<bool> m_running{true};
};

// Only the process itself may send its requests elsewhere: the variable
// tests once used to do that is no longer read (whoever sets a service's
// environment must not choose its ComServer's address).
TEST_F(ComServerClientTest, TheEnvironmentCannotRedirectConnections)
{
    RedirectComServerConnections("");
    setenv("VLM_COMSERVER_CONNECT_TO", m_server->ConnectTo().c_str(), 1);
    auto request = Make("updater/remote_updater_check.php");
    request->PrepareRequest();
    std::string reply;
    EXPECT_FALSE(request->Connect(reply));
    unsetenv("VLM_COMSERVER_CONNECT_TO");
    EXPECT_TRUE(m_server->Requests().empty());
}

TEST_F(ComServerClientTest, SimplePostSendsPageHostBodyAndHeaderLinesInOrder)
{
    auto request = Make("updater/remote_updater_check.php");
    request->PrepareRequest();
    request->AddParameter("installid", "inst-1");
    request->AddParameter("serveruniqueid", "a-b-eu-c-d-e");
    request->AddParameter("empty", "");
    request->AddRawParameter("raw=text&more=1");
    std::string reply;
    ASSERT_TRUE(request->Connect(reply));
    EXPECT_EQ(reply, "<valid>1</valid><pooling_interval>300</pooling_interval>");

    auto requests = m_server->Requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/comserver/updater/remote_updater_check.php");
    EXPECT_EQ(r.host, kHost);  // curl leaves out the default port
    EXPECT_EQ(r.body, "installid=inst-1&serveruniqueid=a-b-eu-c-d-e&empty=&raw=text&more=1");
    EXPECT_EQ(r.auth, "none");

    // Our header lines, in the order given, and no Accept header at all.
    std::vector<std::string> ours;
    for (const auto& line : r.HeaderLines()) {
        if (!line.starts_with("Host:") && !line.starts_with("Content-")) {
            ours.push_back(line);
        }
    }
    ASSERT_EQ(ours.size(), 6u) << r.headers;
    EXPECT_EQ(ours[0], "ktrx-auth: 1");
    EXPECT_EQ(ours[1], "ktrx-version: 0.00.48");
    EXPECT_EQ(ours[2], "ktrx-agent-arch: Debian GNU/Linux 12 x86_64");
    EXPECT_EQ(ours[3], "User-Agent: KTRX-Client");
    EXPECT_TRUE(std::regex_match(ours[4], std::regex("x-qz-local-time: [0-9]{14}"))) << ours[4];
    EXPECT_EQ(ours[5], "Cache-Control: no-cache");
    EXPECT_FALSE(r.HasHeader("Accept"));
    EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded");
}

TEST_F(ComServerClientTest, TheSimpleFormHandsBackAnyBodyWhateverTheStatus)
{
    m_server->SetReply("delete_server.php", "<success>0</success>");
    auto request = Make("delete_server.php?sid=a-b");
    std::string reply;
    ASSERT_TRUE(request->Connect(reply));
    EXPECT_EQ(reply, "<success>0</success>");
    EXPECT_EQ(m_server->Requests().at(0).path, "/comserver/delete_server.php?sid=a-b");

    m_server->SetMode("500");
    reply = "old";
    EXPECT_TRUE(Make("delete_server.php")->Connect(reply)) << "the status is not examined";
    EXPECT_EQ(reply, "");
}

TEST_F(ComServerClientTest, AValueThatCouldAddFieldsIsRefusedAndNothingIsSent)
{
    for (const char* value : {"a&isMAC=0", "x=y", "100%25", "line\nbreak", "cr\ronly", "tab\there", "\x7f", "unit\x1f"}) {
        LogCapture log;
        auto request = Make("updater/remote_updater_check.php");
        request->AddParameter("ComputerName", "fine");
        request->AddParameter("pincode", value);
        std::string reply = "untouched";
        EXPECT_FALSE(request->Connect(reply)) << value;
        EXPECT_EQ(reply, "untouched");
        EXPECT_TRUE(log.Contains(
            "Refusing the value of parameter pincode: it holds '&', '=', '%' or a control character"));
        for (const auto& line : log.Messages()) {
            EXPECT_EQ(line.find(value), std::string::npos) << "the refused value must not be logged";
        }
    }
    EXPECT_TRUE(m_server->Requests().empty());
}

TEST_F(ComServerClientTest, TransportFailuresGiveTheirLogLinesAndFalse)
{
    struct Case {
        const char* name;
        const char* mode;
        bool otherCa;
        const char* curlText;
    };
    const std::vector<Case> cases = {
        {"connection reset", "reset", false, nullptr},
        {"stall past the time-out", "stall", false, "Timeout was reached"},
        {"certificate of another authority", "normal", true, nullptr},
    };
    for (const auto& c : cases) {
        m_server->SetMode(c.mode);
        m_server->SetStallSeconds(10);
        LogCapture log;
        auto request = Make("updater/remote_updater_check.php", c.otherCa ? m_server->OtherCaFile() : "");
        // Short enough to wait out a stall, long enough for a busy machine.
        request->SetTimeouts(std::chrono::milliseconds(2000), std::chrono::milliseconds(4000));
        std::string reply = "untouched";
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(request->Connect(reply)) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8)) << c.name;
        EXPECT_EQ(reply, "untouched") << c.name;
        EXPECT_TRUE(log.Contains("Connection to comserver failed")) << c.name;
        bool curlLine = false;
        for (const auto& line : log.Messages()) {
            if (line.starts_with("curl failed with ") &&
                (c.curlText == nullptr || line.find(c.curlText) != std::string::npos)) {
                curlLine = true;
            }
        }
        EXPECT_TRUE(curlLine) << c.name;
    }
    // The other authority never got as far as a request.
    EXPECT_EQ(m_server->Requests().size(), 2u);
}

TEST_F(ComServerClientTest, ClearingTheKeepRunningFlagEndsAStalledRequest)
{
    m_server->SetMode("stall");
    m_server->SetStallSeconds(20);
    LogCapture log;
    auto request = Make("updater/remote_updater_check.php");
    std::thread stopper([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        m_running = false;
    });
    std::string reply;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(request->Connect(reply));
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(log.Contains("Terminating curl request in progress"));
}

TEST_F(ComServerClientTest, AnOversizedReplyEndsTheTransfer)
{
    m_server->SetReply("updater_remote_updater_check.php", std::string(HttpConnection::kMaxReplyBodyBytes + 1, 'x'));
    LogCapture log;
    std::string reply = "untouched";
    EXPECT_FALSE(Make("updater/remote_updater_check.php")->Connect(reply));
    EXPECT_EQ(reply, "untouched");
    EXPECT_TRUE(log.Contains("Reply body larger than 8388608 bytes; transfer ended"));

    // Exactly at the cap is still taken.
    m_server->SetReply("updater_remote_updater_check.php", std::string(HttpConnection::kMaxReplyBodyBytes, 'y'));
    EXPECT_TRUE(Make("updater/remote_updater_check.php")->Connect(reply));
    EXPECT_EQ(reply.size(), HttpConnection::kMaxReplyBodyBytes);
}

TEST_F(ComServerClientTest, WithoutAConfiguredCaFileOnlyTheSystemAuthoritiesAreTrusted)
{
    LogCapture log;
    SimpleComServer request(std::string("https://") + kHost + "/comserver/x.php", nullptr, "", "v", "s");
    std::string reply;
    EXPECT_FALSE(request.Connect(reply)) << "the stand-in's authority is in no system bundle";
    EXPECT_TRUE(m_server->Requests().empty());
    if (std::filesystem::is_regular_file("/etc/ssl/certs/ca-certificates.crt")) {
        EXPECT_TRUE(log.Contains("Using detected SSL certificates file /etc/ssl/certs/ca-certificates.crt"));
    }
    if (std::filesystem::is_directory("/etc/ssl/certs")) {
        EXPECT_TRUE(log.Contains("Using detected SSL certificates directory /etc/ssl/certs"));
    }
}

TEST_F(ComServerClientTest, OnlyHttpsIsSpoken)
{
    LogCapture log;
    SimpleComServer request("http://127.0.0.1:" + std::to_string(m_server->Port()) + "/comserver/x.php", nullptr,
                            m_server->CaFile(), "v", "s");
    std::string reply;
    EXPECT_FALSE(request.Connect(reply));
    EXPECT_TRUE(m_server->Requests().empty());
}

TEST_F(ComServerClientTest, RequestBeforeInitIsRefused)
{
    LogCapture log;
    HttpReply reply;
    SimpleComServer request(std::string("https://") + kHost + "/comserver/x.php", nullptr, "", "v", "s");
    EXPECT_FALSE(request.Request(std::vector<std::string>{}, reply));
    EXPECT_FALSE(request.Request("user", "password", reply));
    EXPECT_TRUE(log.Contains("Invalid curl handle, was it initialized?"));
}

}  // namespace

TEST(ComServerFormTest, HeaderValuesKeepNoLineBreakOrControlCharacter)
{
    // System texts go into header lines: CR alone or LF alone would end the
    // line as surely as both.
    auto WithoutBreaks = [](std::string text) {
        for (char& c : text) {
            if (static_cast<unsigned char>(c) < 0x20) c = '?';
        }
        return text;
    };
    const struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"Linux 6.1 x86_64", "Linux 6.1 x86_64"},
        {"a\rb", "a b"},
        {"a\nb", "a b"},
        {"a\r\nX-Injected: 1", "a  X-Injected: 1"},
        {"tab\there", "tab here"},
        {std::string("nul\0end", 7), "nul end"},
        {"del\x7f", "del "},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HeaderSafe(c.in), c.out) << WithoutBreaks(c.in);
    }
    for (const char* plain : {"fine", "ABC-123_x.y", "with space"}) {
        EXPECT_TRUE(IsPlainFormValue(plain)) << plain;
    }
    for (const std::string& bad : {std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3), std::string("a&b"),
                                  std::string("a=b"), std::string("a%b"), std::string("\x7f")}) {
        EXPECT_FALSE(IsPlainFormValue(bad)) << WithoutBreaks(bad);
    }
}

