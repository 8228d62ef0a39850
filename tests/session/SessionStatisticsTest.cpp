#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include "BuildSettings.h"
#include "comserver/CurlEasyHandle.h"
#include "comserver/ComServerFactory.h"
#include "comserver/ComServerKey.h"
#include "config/ConfigManager.h"
#include "session/handshake/ServerIdentity.h"
#include "session/SessionStatistics.h"
#include "tests/support/ComServerStandIn.h"
#include "tests/support/LogCapture.h"

namespace {

constexpr uint64_t kStart = 1'700'000'000'000'000'000ULL;

TEST(SessionStatisticsTest, PacketClassesByDirection)
{
    struct Case {
        uint32_t type;
        PacketFeature sent;
        PacketFeature received;
    };
    constexpr auto RD = PacketFeature::RemoteDesktop;
    constexpr auto F = PacketFeature::File;
    constexpr auto N = PacketFeature::None;
    std::vector<Case> cases;
    for (uint32_t t : {0x1u, 0x2u, 0x3u, 0x8u, 0x9u, 0x50u, 0x51u, 0x52u, 0x58u, 0x5Au, 0x5Cu, 0x5Du, 0x70u, 0x71u,
                       0x72u, 0x131u, 0x82000003u}) {
        cases.push_back({t, RD, RD});
    }
    for (uint32_t t : {0x4u, 0x5u, 0x6u, 0x7u, 0x10u, 0x11u, 0x12u, 0x20u, 0x21u, 0x22u, 0x30u, 0x31u, 0x32u, 0x33u,
                       0x34u, 0x35u, 0x140u, 0x141u}) {
        cases.push_back({t, F, F});
    }
    // Tunnel data and query: remote desktop when sent, nowhere when received.
    cases.push_back({0x102, RD, N});
    cases.push_back({0x104, RD, N});
    for (uint32_t t : {0x0u, 0x36u, 0x2Fu, 0x53u, 0x100u, 0x103u, 0x112u, 0x130u, 0x142u, 0x82000002u, 0xFFFFFFFFu}) {
        cases.push_back({t, N, N});
    }
    for (const auto& c : cases) {
        EXPECT_EQ(FeatureOfPacket(c.type, PacketDirection::Sent), c.sent) << std::hex << c.type;
        EXPECT_EQ(FeatureOfPacket(c.type, PacketDirection::Received), c.received) << std::hex << c.type;
    }
}

TEST(SessionStatisticsTest, ReportBodyForAScriptedSession)
{
    SessionStatistics stats(kStart);
    stats.SetSessionMode(0);
    stats.SetConnMode(0);
    stats.SetRequestId("req-42");
    stats.AddSent(0x1, 1000);           // image: remote desktop
    stats.AddSent(0x102, 50);           // tunnel data sent: remote desktop
    stats.AddReceived(0x102, 70);       // tunnel data received: nowhere
    stats.AddReceived(0x2, 28);         // control: remote desktop
    stats.AddSent(0x21, 4096);          // download transfer: file transfer in mode 0
    stats.AddReceived(0x11, 2048);      // upload transfer
    stats.AddReceived(0x20, 10);        // download request
    stats.AddSent(0x112, 999);          // shell data: no feature
    stats.AddTotalBytesSent(6000);
    stats.AddTotalBytesSent(145);

    EXPECT_EQ(stats.BuildQuery("a-b-eu-c-d-e", "100200300", "en", kStart + 1'800'000'000'000ULL),
              "ServerUniqueID=a-b-eu-c-d-e&ServerID=100200300&RequestID=req-42&sessiontime=0.5"
              "&TotalBytesSent=6145&TotalBytesReceived=0&RemoteDesktopBytesSent=1050"
              "&RemoteDesktopBytesReceived=28&FileTransferBytesSent=4096&FileTransferBytesReceived=2058"
              "&FileShareBytesSent=0&FileShareBytesReceived=0&SessionMode=0&ConnMode=0&ConnDelay=0&lang=en");
}

TEST(SessionStatisticsTest, FileBytesFollowTheSessionMode)
{
    struct Case {
        uint32_t mode;
        uint64_t transferSent, transferReceived, shareSent, shareReceived;
    };
    const std::vector<Case> cases = {
        {0, 100, 10, 0, 0},
        {1, 100, 10, 0, 0},
        {2, 0, 0, 100, 10},
        {3, 0, 0, 0, 0},
        {5, 0, 0, 0, 0},
        {SessionStatistics::kSessionModeUnset, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SessionStatistics stats(kStart);
        stats.SetSessionMode(c.mode);
        stats.AddSent(0x6, 100);
        stats.AddReceived(0x140, 10);
        EXPECT_EQ(stats.GetFileTransferBytesSent(), c.transferSent) << c.mode;
        EXPECT_EQ(stats.GetFileTransferBytesReceived(), c.transferReceived) << c.mode;
        EXPECT_EQ(stats.GetFileShareBytesSent(), c.shareSent) << c.mode;
        EXPECT_EQ(stats.GetFileShareBytesReceived(), c.shareReceived) << c.mode;
    }
}

TEST(SessionStatisticsTest, AViewerGoneBeforeAuthenticationReportsUnsetModeAndNoFeatures)
{
    SessionStatistics stats(kStart);
    stats.AddSent(0x7, 100);  // no session mode yet: counted nowhere
    stats.AddTotalBytesSent(64);
    // 36 ms is 1e-05 hours; fmt writes the shortest text that reads back.
    EXPECT_EQ(stats.BuildQuery("uid", "", "de", kStart + 36'000'000ULL),
              "ServerUniqueID=uid&ServerID=&RequestID=&sessiontime=1e-05&TotalBytesSent=64&TotalBytesReceived=0"
              "&RemoteDesktopBytesSent=0&RemoteDesktopBytesReceived=0&FileTransferBytesSent=0"
              "&FileTransferBytesReceived=0&FileShareBytesSent=0&FileShareBytesReceived=0"
              "&SessionMode=4294967295&ConnMode=0&ConnDelay=0&lang=de");
}

TEST(SessionStatisticsTest, ARequestIdThatCouldAddFieldsIsRefused)
{
    SessionStatistics stats(kStart);
    stats.SetRequestId("good-1");
    for (const char* bad : {"x&ServerID=1", "a=b", "50%", "line\r\n"}) {
        LogCapture log;
        stats.SetRequestId(bad);
        EXPECT_EQ(stats.GetRequestId(), "good-1") << bad;
        EXPECT_TRUE(log.Contains("Refusing the viewer's request id: it holds '&', '=', '%' or a control character"));
    }
}

TEST(SessionStatisticsTest, CountersAddUpAcrossThreadsAndACopyIsASnapshot)
{
    SessionStatistics stats(kStart);
    stats.SetSessionMode(1);
    constexpr int kRounds = 20000;
    std::vector<std::thread> threads;
    threads.emplace_back([&] { for (int i = 0; i < kRounds; ++i) stats.AddSent(0x1, 3); });
    threads.emplace_back([&] { for (int i = 0; i < kRounds; ++i) stats.AddReceived(0x2, 5); });
    threads.emplace_back([&] { for (int i = 0; i < kRounds; ++i) stats.AddTotalBytesSent(7); });
    threads.emplace_back([&] { for (int i = 0; i < kRounds; ++i) stats.AddSent(0x21, 11); });
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(stats.GetRemoteDesktopBytesSent(), 3u * kRounds);
    EXPECT_EQ(stats.GetRemoteDesktopBytesReceived(), 5u * kRounds);
    EXPECT_EQ(stats.GetTotalBytesSent(), 7u * kRounds);
    EXPECT_EQ(stats.GetFileTransferBytesSent(), 11u * kRounds);

    SessionStatistics copy(stats);
    stats.AddTotalBytesSent(1);
    EXPECT_EQ(copy.GetTotalBytesSent(), 7u * kRounds);
    EXPECT_EQ(copy.GetStartTime(), kStart);
    EXPECT_EQ(copy.GetSessionMode(), 1u);
}

class SessionStatisticsReportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto options = DefaultComServerOptions();
        options.key = kAak;
        m_host = std::string(BuildSettings::VLM_COMSERVER_PROD_LABEL) + ".eu." +
                 BuildSettings::VLM_COMSERVER_REGIONAL_DOMAIN;
        options.dnsNames = {m_host};
        m_server = std::make_unique<ComServerStandIn>(options);
        RedirectComServerConnections(m_server->ConnectTo());
        const std::string dir = m_server->Dir() + "/conf";
        std::filesystem::create_directories(dir);
        ConfigData config;
        config.serverUniqueId = "a-b-eu-c-d-e";
        config.region = "eu";
        config.language = "fr";
        config.caCertFile = m_server->CaFile();
        config.secretKey = EncryptStoredKey(kAak);
        config.installType = InstallType::Ferrow;
        ASSERT_TRUE(ConfigManager::GetInstance().SetConfig(dir, config));
        ServerIdentity::GetInstance().SetServerId("100200300");
    }
    void TearDown() override { RedirectComServerConnections(""); }

    static constexpr const char* kAak = "aak-for-statistics";
    std::string m_host;
    std::unique_ptr<ComServerStandIn> m_server;
};

TEST_F(SessionStatisticsReportTest, SentAsTheSessionEndReport)
{
    SessionStatistics stats;
    stats.SetSessionMode(2);
    stats.SetRequestId("req-7");
    stats.AddSent(0x21, 300);
    stats.AddReceived(0x1, 40);
    stats.AddTotalBytesSent(512);
    SessionStatistics copy(stats);

    LogCapture log;
    ComServerFactory factory;
    SendSessionStatistics(copy, factory);
    EXPECT_TRUE(log.Contains("Sending statistics..."));
    EXPECT_TRUE(log.Contains("Statistics sent..."));

    const auto requests = m_server->Requests();
    ASSERT_FALSE(requests.empty());
    const auto& last = requests.back();
    EXPECT_EQ(last.auth, "ok");
    EXPECT_EQ(last.host, m_host);
    EXPECT_EQ(last.path, "/comserver/sessionend.php");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        last.body, m,
        std::regex("ServerUniqueID=a-b-eu-c-d-e&ServerID=100200300&RequestID=req-7&sessiontime=([0-9.e+-]+)"
                   "&TotalBytesSent=512&TotalBytesReceived=0&RemoteDesktopBytesSent=0"
                   "&RemoteDesktopBytesReceived=40&FileTransferBytesSent=0&FileTransferBytesReceived=0"
                   "&FileShareBytesSent=300&FileShareBytesReceived=0&SessionMode=2&ConnMode=0&ConnDelay=0"
                   "&lang=fr")))
        << last.body;
    const double hours = std::stod(m[1].str());
    EXPECT_GE(hours, 0.0);
    EXPECT_LT(hours, 60.0 / 3600.0);
}

TEST_F(SessionStatisticsReportTest, NothingIsSentWhereTheInstallTypeHasNoSessionEndPage)
{
    ConfigData config = ConfigManager::GetInstance().GetConfig();
    config.installType = InstallType::Corvel;
    ASSERT_TRUE(ConfigManager::GetInstance().SetConfig(m_server->Dir() + "/conf", config));
    LogCapture log;
    ComServerFactory factory;
    SendSessionStatistics(SessionStatistics(), factory);
    EXPECT_FALSE(log.Contains("Sending statistics..."));
    EXPECT_TRUE(m_server->Requests().empty());
}

TEST(SessionStatisticsQueryTest, EmptyWithoutALoadedConfiguration)
{
    if (ConfigManager::GetInstance().IsLoaded()) {
        GTEST_SKIP() << "a configuration was loaded earlier in this process";
    }
    EXPECT_EQ(SessionStatistics().BuildQuery(), "");
}

}  // namespace
