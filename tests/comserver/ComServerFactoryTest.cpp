// ComServerFactory over real HTTPS against the stand-in: the page, host,
// body and header lines of every operation for the install types.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <regex>

#include "BuildSettings.h"
#include "common/SystemInfo.h"
#include "comserver/CurlEasyHandle.h"
#include "comserver/ComServerFactory.h"
#include "comserver/HttpConnection.h"
#include "comserver/ComServerKey.h"
#include "config/ConfigManager.h"
#include "tests/support/ComServerStandIn.h"
#include "tests/support/LogCapture.h"

namespace {

namespace fs = std::filesystem;
using Op = ComServerOperation;

constexpr const char* kAak = "aak-0123456789abcdef";
constexpr const char* kUniqueId = "a-b-eu-c-d-e";

std::string Host(const char* label, const char* domain)
{
    return std::string(label) + "." + domain;
}

std::string Regional(const char* label, const std::string& region)
{
    return std::string(label) + "." + region + "." + BuildSettings::VLM_COMSERVER_REGIONAL_DOMAIN;
}

const std::string kProdLegacy = Host(BuildSettings::VLM_COMSERVER_PROD_LABEL, BuildSettings::VLM_COMSERVER_LEGACY_DOMAIN);
const std::string kStageLegacy =
    Host(BuildSettings::VLM_COMSERVER_STAGE_LABEL, BuildSettings::VLM_COMSERVER_LEGACY_DOMAIN);
const std::string kProdEu = Regional(BuildSettings::VLM_COMSERVER_PROD_LABEL, "eu");
const std::string kStageEu = Regional(BuildSettings::VLM_COMSERVER_STAGE_LABEL, "eu");
const std::string kProdUs = Regional(BuildSettings::VLM_COMSERVER_PROD_LABEL, "us-2");
const std::string kStageUs = Regional(BuildSettings::VLM_COMSERVER_STAGE_LABEL, "us-2");
const std::string kCorvelRegistration =
    Host(BuildSettings::VLM_COMSERVER_CORVEL_REGISTRATION_LABEL, BuildSettings::VLM_COMSERVER_CORVEL_DOMAIN);
const std::string kCorvel = Host(BuildSettings::VLM_COMSERVER_CORVEL_LABEL, BuildSettings::VLM_COMSERVER_CORVEL_DOMAIN);

class ComServerFactoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto options = DefaultComServerOptions();
        options.key = kAak;
        options.dnsNames = {kProdLegacy, kStageLegacy, kProdEu, kStageEu, kProdUs, kStageUs, kCorvelRegistration, kCorvel,
                            "start-control.localhost"};
        m_server = std::make_unique<ComServerStandIn>(options);
        RedirectComServerConnections(m_server->ConnectTo());

        m_confDir = m_server->Dir() + "/conf";
        fs::create_directories(m_confDir);
        ConfigData config;
        config.serverUniqueId = kUniqueId;
        config.region = "eu";
        config.version = "0.00.48";
        config.language = "en";
        config.caCertFile = m_server->CaFile();
        config.secretKey = EncryptStoredKey(kAak);
        config.installType = InstallType::Ferrow;
        SetConfig(config);
    }

    void TearDown() override { RedirectComServerConnections(""); }

    void SetConfig(const ConfigData& config) { ASSERT_TRUE(ConfigManager::GetInstance().SetConfig(m_confDir, config)); }
    ConfigData Config() const { return ConfigManager::GetInstance().GetConfig(); }

    std::unique_ptr<IComServer> Create(bool auth, InstallType type, Op op, bool local = false,
                                       const std::string& pin = "", const std::string& startControl = "")
    {
        return ComServerFactory().Create(auth, &m_running, type, op, local, pin, startControl);
    }

    std::unique_ptr<ComServerStandIn> m_server;
    std::string m_confDir;
    std::atomic<bool> m_running{true};
};

// Header lines the client itself adds (Host and the body's Content-* left out).
std::vector<std::string> OurHeaders(const RecordedRequest& r)
{
    std::vector<std::string> out;
    for (const auto& line : r.HeaderLines()) {
        if (!line.starts_with("Host:") && !line.starts_with("Content-") && !line.starts_with("Authorization:")) {
            out.push_back(std::regex_replace(line, std::regex("^x-qz-local-time: [0-9]{14}$"),
                                             "x-qz-local-time: <14 digits>"));
        }
    }
    return out;
}

TEST_F(ComServerFactoryTest, EveryOperationGoesToItsPageAndHostWithItsHeaders)
{
    const std::string arch = "ktrx-agent-arch: " + GetSystemVersion();
    const std::vector<std::string> simpleHeaders = {
        "ktrx-auth: 1", "ktrx-version: 0.00.48", arch, "User-Agent: KTRX-Client",
        "x-qz-local-time: <14 digits>", "Cache-Control: no-cache"};
    const std::vector<std::string> authHeaders = {
        "ktrx-auth: 1", arch, "User-Agent: KTRX-Client", "x-qz-local-time: <14 digits>", "Cache-Control: no-cache"};

    struct Case {
        InstallType type;
        Op op;
        bool auth;
        bool local;
        std::string host;
        std::string path;
    };
    const std::vector<Case> cases = {
        {InstallType::Ferrow, Op::UpdaterCheck, false, false, kProdEu, "/comserver/updater/remote_updater_check.php"},
        {InstallType::Ferrow, Op::VerifyServer, true, false, kProdEu, "/comserver/verifyserver.php"},
        {InstallType::Ferrow, Op::DeleteServer, false, false, kProdEu, "/comserver/delete_server.php?sid=a-b-eu-c-d-e"},
        {InstallType::Ferrow, Op::SessionEnd, true, false, kProdEu, "/comserver/sessionend.php"},
        {InstallType::Ferrow, Op::UpdateIp, true, false, kProdEu, "/comserver/updateip.php"},
        {InstallType::Qor, Op::VerifyServer, true, true, kStageEu, "/comserver/verifyserver.php"},
        {InstallType::Qor, Op::DeleteServer, false, true, kStageEu, "/comserver/delete_server.php?sid=a-b-eu-c-d-e"},
        {InstallType::Corvel, Op::RegisterComputer, false, true, kCorvelRegistration, "/comserver/register_computer.php"},
        {InstallType::Corvel, Op::UpdaterCheck, false, false, kCorvel, "/comserver/updater/remote_updater_check.php"},
        {InstallType::Corvel, Op::VerifyServer, true, false, kCorvel, "/comserver/verifyserver.php"},
        {InstallType::Corvel, Op::UpdateIp, true, true, kCorvel, "/comserver/updateip.php"},
    };
    for (const auto& c : cases) {
        const std::string name = std::to_string(static_cast<int>(c.type)) + "/" + std::to_string(static_cast<int>(c.op));
        m_server->ClearRequests();
        auto request = Create(c.auth, c.type, c.op, c.local);
        ASSERT_NE(request, nullptr) << name;
        request->PrepareRequest();
        request->AddParameter("ServerUniqueID", kUniqueId);
        request->AddParameter("lang", "en");
        std::string reply;
        ASSERT_TRUE(request->Connect(reply)) << name;
        EXPECT_FALSE(reply.empty()) << name;

        const auto requests = m_server->Requests();
        ASSERT_FALSE(requests.empty()) << name;
        for (const auto& r : requests) {
            EXPECT_EQ(r.method, "POST") << name;
            EXPECT_EQ(r.host, c.host) << name;
            EXPECT_EQ(r.path, c.path) << name;
            EXPECT_EQ(r.body, "ServerUniqueID=a-b-eu-c-d-e&lang=en") << name;
            EXPECT_EQ(OurHeaders(r), c.auth ? authHeaders : simpleHeaders) << name;
        }
        if (c.auth) {
            EXPECT_EQ(requests.front().auth, "none") << name;
            EXPECT_EQ(requests.back().auth, "ok") << name;
            // Both POSTs carry the same local time: the header list is kept.
            EXPECT_EQ(requests.front().Header("x-qz-local-time"), requests.back().Header("x-qz-local-time"));
        } else {
            EXPECT_EQ(requests.size(), 1u) << name;
            EXPECT_EQ(requests.front().auth, "none") << name;
        }
    }
}

TEST_F(ComServerFactoryTest, OperationsWithoutAPageGiveNoRequest)
{
    struct Case {
        InstallType type;
        Op op;
        bool logged;
    };
    const std::vector<Case> cases = {
        {InstallType::Corvel, Op::DeleteServer, false},  {InstallType::Corvel, Op::SessionEnd, false},
        {InstallType::None, Op::VerifyServer, true},     {InstallType::Velmora, Op::RegisterComputer, true},
        {InstallType::Velmora, Op::UpdateIp, true},      {static_cast<InstallType>(9), Op::UpdaterCheck, true},
        {InstallType::Ferrow, static_cast<Op>(6), false},
    };
    for (const auto& c : cases) {
        LogCapture log;
        EXPECT_EQ(Create(false, c.type, c.op, false, "1234567"), nullptr);
        EXPECT_EQ(log.Contains("Unsupported install type."), c.logged)
            << static_cast<int>(c.type) << "/" << static_cast<int>(c.op);
    }
    EXPECT_TRUE(m_server->Requests().empty()) << "no region check either";
}

TEST_F(ComServerFactoryTest, RegistrationRegionComesFromThePinCheck)
{
    struct Case {
        const char* name;
        std::string pin;
        bool local;
        std::string startControl;
        std::optional<std::string> regionReply;  // none: the stand-in's default "eu"
        std::string configRegion;
        std::string checkHost;  // empty: no region check
        std::string registerHost;
    };
    const std::vector<Case> cases = {
        {"6-character PIN: legacy host, no check", "123456", false, "", {}, "eu", "", kProdLegacy},
        {"7-character PIN: region check first", "1234567", false, "", {}, "", kProdLegacy, kProdEu},
        {"stage check address", "1234567", true, "", "<region>us-2</region>", "", kStageLegacy, kStageUs},
        {"no region element: the configuration's region", "1234567", false, "", "<OK/>", "us-2", kProdLegacy, kProdUs},
        {"no region anywhere: legacy host", "1234567", false, "", "<OK/>", "", kProdLegacy, kProdLegacy},
        {"a region that is no host label: legacy host", "1234567", false, "", "<region>evil.example/x</region>", "eu",
         kProdLegacy, kProdLegacy},
        {"explicit legacy region", "1234567", false, "", "<region>legacy</region>", "eu", kProdLegacy, kProdLegacy},
        {"start-control address", "", false,
         "https://start-control.localhost/comserver/check_pin_region.php", {}, "", "start-control.localhost", kProdEu},
    };
    for (const auto& c : cases) {
        m_server->ClearRequests();
        if (c.regionReply) {
            m_server->SetReply("check_pin_region.php", *c.regionReply);
        } else {
            m_server->SetReply("check_pin_region.php", "<region>eu</region>");
        }
        ConfigData config = Config();
        config.region = c.configRegion;
        SetConfig(config);

        auto request = Create(false, InstallType::Ferrow, Op::RegisterComputer, c.local, c.pin, c.startControl);
        ASSERT_NE(request, nullptr) << c.name;
        auto requests = m_server->Requests();
        if (c.checkHost.empty()) {
            EXPECT_TRUE(requests.empty()) << c.name;
        } else {
            ASSERT_EQ(requests.size(), 1u) << c.name;
            EXPECT_EQ(requests[0].host, c.checkHost) << c.name;
            EXPECT_EQ(requests[0].path, "/comserver/check_pin_region.php") << c.name;
            EXPECT_EQ(requests[0].body, "pinCode=" + c.pin) << c.name;
        }
        m_server->ClearRequests();
        std::string reply;
        ASSERT_TRUE(request->Connect(reply)) << c.name << " " << dynamic_cast<HttpConnection&>(*request).GetUrl();
        requests = m_server->Requests();
        ASSERT_EQ(requests.size(), 1u) << c.name;
        EXPECT_EQ(requests[0].host, c.registerHost) << c.name;
        EXPECT_EQ(requests[0].path, "/comserver/register_computer_pin.php") << c.name;
    }
}

TEST_F(ComServerFactoryTest, ARegionFromTheUniqueIdIsCheckedToo)
{
    ConfigData config = Config();
    config.region = "EU.attacker";
    SetConfig(config);
    LogCapture log;
    auto request = Create(true, InstallType::Ferrow, Op::VerifyServer);
    ASSERT_NE(request, nullptr);
    std::string reply;
    ASSERT_TRUE(request->Connect(reply));
    EXPECT_EQ(m_server->Requests().back().host, kProdLegacy);
    EXPECT_TRUE(log.Contains("Region is not a plain host label; using the legacy ComServer host"));
}

TEST(ComServerHostTest, RegionsMustBePlainLabels)
{
    for (const std::string& good : {std::string("eu"), std::string("us-east-1"), std::string("a"), std::string("0"),
                                   std::string(63, 'a')}) {
        EXPECT_TRUE(ComServerFactory::IsUsableRegion(good)) << good;
    }
    for (const std::string& bad : {std::string(""), std::string(64, 'a'), std::string("EU"), std::string("eu.x"),
                                  std::string("eu/x"), std::string("eu x"), std::string("eu\n"),
                                  std::string("eu:1"), std::string("e_u")}) {
        EXPECT_FALSE(ComServerFactory::IsUsableRegion(bad)) << bad;
    }
}

}  // namespace
