// vlmdaemon --install as a black box against the ComServer stand-in: what it
// sends, where, and the files it leaves in the configuration folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "BuildSettings.h"
#include "comserver/ComServerKey.h"
#include "tests/support/ComServerStandIn.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/Sandbox.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

const std::string kDaemon = std::string(VLM_BIN_DIR) + "/vlmdaemon";
const std::string kLegacyPin = "482913";
const std::string kRegionalPin = "4829135";
const std::string kAak = "aak-5e1f0c2b9d";
const std::string kSk = "sk-77a1c3e0";

std::string Join(const char* a, const std::string& b) { return std::string(a) + "." + b; }

const std::string kProdLegacy =
    Join(BuildSettings::VLM_COMSERVER_PROD_LABEL, BuildSettings::VLM_COMSERVER_LEGACY_DOMAIN);
const std::string kStageLegacy =
    Join(BuildSettings::VLM_COMSERVER_STAGE_LABEL, BuildSettings::VLM_COMSERVER_LEGACY_DOMAIN);
const std::string kProdEu =
    Join(BuildSettings::VLM_COMSERVER_PROD_LABEL, std::string("eu.") + BuildSettings::VLM_COMSERVER_REGIONAL_DOMAIN);
const std::string kStageEu =
    Join(BuildSettings::VLM_COMSERVER_STAGE_LABEL, std::string("eu.") + BuildSettings::VLM_COMSERVER_REGIONAL_DOMAIN);
const std::string kCorvelRegistration =
    Join(BuildSettings::VLM_COMSERVER_CORVEL_REGISTRATION_LABEL, BuildSettings::VLM_COMSERVER_CORVEL_DOMAIN);
const std::string kStartControl = "start-control.localhost";

const std::string kRegistered = "<server_registered>true</server_registered><retcode>1</retcode>"
                                "<server_uniqueid>a-b-eu-c-d-e</server_uniqueid><sk>" + kSk + "</sk><aak>" + kAak +
                                "</aak><install_uniqueid>install-9</install_uniqueid>"
                                "<enable_default_settings_on_registration>1</enable_default_settings_on_registration>"
                                "<optimize_display>1</optimize_display>";

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string Element(const std::string& name, const std::string& value) {
    return "<" + name + ">" + value + "</" + name + ">";
}

std::string HostOnly(const std::string& hostHeader) { return hostHeader.substr(0, hostHeader.rfind(':')); }

class InstallModeTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto options = DefaultComServerOptions();
        options.dnsNames = {kProdLegacy, kStageLegacy, kProdEu, kStageEu, kCorvelRegistration, kStartControl};
        m_server = Sandbox::StartComServer(options);
        fs::create_directory(ConfDir());
    }

    fs::path ConfDir() const { return m_tmp.Path() / "conf"; }
    fs::path LogDir() const { return m_tmp.Path() / "logs"; }

    ProgramResult Install(std::vector<std::string> args, const fs::path& confDir) {
        args.insert(args.end(), {"--certfile", m_server->CaFile(), "--confdir", confDir.string(), "--logpath",
                                 LogDir().string()});
        ProgramResult r = RunProgram(kDaemon, args, m_tmp.Str());
        m_log.clear();
        if (fs::exists(LogDir())) {
            for (const auto& entry : fs::directory_iterator(LogDir())) m_log += ReadText(entry.path());
        }
        return r;
    }
    ProgramResult Install(std::vector<std::string> args) { return Install(std::move(args), ConfDir()); }

    // Nothing secret may show in the log or on the console.
    void ExpectNoSecrets(const ProgramResult& r, const std::vector<std::string>& secrets) {
        for (const std::string& secret : secrets) {
            EXPECT_FALSE(Has(m_log, secret)) << secret;
            EXPECT_FALSE(Has(r.out, secret)) << secret;
            EXPECT_FALSE(Has(r.err, secret)) << secret;
        }
    }

    std::vector<std::string> Written() const {
        std::vector<std::string> names;
        for (const char* name : {".config", ".daemon", ".sk"}) {
            if (fs::exists(ConfDir() / name)) names.push_back(name);
        }
        return names;
    }

    TempDir m_tmp;
    std::unique_ptr<ComServerStandIn> m_server;
    std::string m_log;
};

TEST_F(InstallModeTest, LegacyPinRegistersAndWritesTheThreeFiles) {
    m_server->SetReply("register_computer_pin.php", kRegistered);
    ProgramResult r = Install({"--install", "--name", "desk-7", "--pin", kLegacyPin});
    ASSERT_EQ(r.exitCode, 0) << m_log;

    // A six-character PIN goes straight to the legacy host: no region check.
    auto requests = m_server->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/comserver/register_computer_pin.php");
    EXPECT_EQ(HostOnly(requests[0].host), kProdLegacy);
    EXPECT_EQ(requests[0].body, std::string("ComputerName=desk-7&msp_id=") + BuildSettings::VLM_REGISTRATION_MSP_ID +
                                    "&is_instance=1&pincode=" + kLegacyPin);

    const std::string config = ReadText(ConfDir() / ".config");
    for (const std::string& element :
         {Element("server_uniqueid", "a-b-eu-c-d-e"), Element("server_name", "desk-7"), Element("version", "0.00.48"),
          Element("tcp_server_port", "5496"), Element("ca_cert_file", m_server->CaFile()), Element("InstallType", "1"),
          Element("install_uniqueid", "install-9"), Element("optimize_display", "1"),
          Element("user_has_admin_privileges", "1"), Element("use_local_env", "0")}) {
        EXPECT_TRUE(Has(config, element)) << element << "\n" << config;
    }
    EXPECT_EQ(ReadText(ConfDir() / ".sk"), kSk);
    const std::string stored = ReadText(ConfDir() / ".daemon");
    EXPECT_FALSE(Has(stored, kAak));
    EXPECT_EQ(DecryptStoredKey(stored), kAak);
    for (const char* name : {".config", ".daemon", ".sk"}) {
        struct stat st {};
        ASSERT_EQ(::stat((ConfDir() / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    EXPECT_TRUE(Has(m_log, "[RunInInstallMode] (INFO) - Application mode: Installer\n"));
    EXPECT_TRUE(Has(m_log, "[RunInInstallMode] (INFO) - Using computer name: desk-7\n"));
    ExpectNoSecrets(r, {kLegacyPin, kAak, kSk, stored});
}

TEST_F(InstallModeTest, RegionCheckChoosesTheRegistrationHost) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string regionReply;
        std::string checkHost;
        std::string registrationHost;
        std::string registrationBodyEnd;
    };
    const std::string pinEnd = "&pincode=" + kRegionalPin;
    const std::string keyEnd = std::string("&InstallID=") + BuildSettings::VLM_REGISTRATION_INSTALL_ID;
    const std::vector<Case> cases = {
        {"regional PIN", {"--install=ferrow", "--pin", kRegionalPin}, "<region>eu</region>", kProdLegacy, kProdEu,
         pinEnd},
        {"stage environment", {"--install", "--local", "--pin", kRegionalPin}, "<region>eu</region>", kStageLegacy,
         kStageEu, pinEnd},
        {"own region check address",
         {"--install=qor", "--pin", kRegionalPin, "--start-ctrl",
          "https://" + kStartControl + "/comserver/check_pin_region.php"},
         "<region>eu</region>", kStartControl, kProdEu, pinEnd},
        {"no region in the reply", {"--install", "--pin", kRegionalPin}, "<none/>", kProdLegacy, kProdLegacy, pinEnd},
        {"install key", {"--install"}, "<region>eu</region>", kProdLegacy, kProdEu, keyEnd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_server->ClearRequests();
        fs::remove_all(ConfDir());
        fs::create_directory(ConfDir());
        m_server->SetReply("check_pin_region.php", c.regionReply);
        m_server->SetReply("register_computer_pin.php", kRegistered);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--name", "pc"});
        ProgramResult r = Install(args);
        EXPECT_EQ(r.exitCode, 0) << m_log;
        auto requests = m_server->Requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].path, "/comserver/check_pin_region.php");
        EXPECT_EQ(HostOnly(requests[0].host), c.checkHost);
        EXPECT_EQ(requests[0].body, "pinCode=" + std::string(Has(c.registrationBodyEnd, "pincode") ? kRegionalPin : ""));
        EXPECT_EQ(requests[1].path, "/comserver/register_computer_pin.php");
        EXPECT_EQ(HostOnly(requests[1].host), c.registrationHost);
        EXPECT_TRUE(requests[1].body.ends_with(c.registrationBodyEnd)) << requests[1].body;
        EXPECT_EQ(Written(), (std::vector<std::string>{".config", ".daemon", ".sk"}));
        ExpectNoSecrets(r, {kRegionalPin, kAak, kSk});
    }
}

TEST_F(InstallModeTest, WithoutANameTheHostNameIsSentAndNoPinMeansTheInstallId) {
    m_server->SetReply("register_computer_pin.php", kRegistered);
    ProgramResult r = Install({"--install"});
    ASSERT_EQ(r.exitCode, 0) << m_log;
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    auto requests = m_server->Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().body, std::string("ComputerName=") + host + "&msp_id=" +
                                        BuildSettings::VLM_REGISTRATION_MSP_ID + "&is_instance=1&InstallID=" +
                                        BuildSettings::VLM_REGISTRATION_INSTALL_ID);
    EXPECT_FALSE(Has(m_log, "Using computer name"));
    EXPECT_TRUE(Has(ReadText(ConfDir() / ".config"), Element("server_name", host)));
}

// Install type corvel: its own registration page and host, no region check
// even with a PIN; a reply without aak leaves ".sk" and ".daemon" unwritten.
TEST_F(InstallModeTest, CorvelRegistersOnItsOwnPage) {
    m_server->SetReply("register_computer.php",
                       "<server_registered>true</server_registered><retcode>0x1</retcode>"
                       "<server_uniqueid>corvel-id-1</server_uniqueid><sk>" + kSk + "</sk>");
    ProgramResult r = Install({"--install=corvel", "--pin", kRegionalPin, "--userNoAdmin", "--name", "pc"});
    ASSERT_EQ(r.exitCode, 0) << m_log;
    auto requests = m_server->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/comserver/register_computer.php");
    EXPECT_EQ(HostOnly(requests[0].host), kCorvelRegistration);
    EXPECT_TRUE(requests[0].body.ends_with("&pincode=" + kRegionalPin));
    EXPECT_EQ(Written(), std::vector<std::string>{".config"});
    const std::string config = ReadText(ConfDir() / ".config");
    EXPECT_TRUE(Has(config, Element("server_uniqueid", "corvel-id-1")));
    EXPECT_TRUE(Has(config, Element("InstallType", "2")));
    EXPECT_TRUE(Has(config, Element("user_has_admin_privileges", "0")));
}

TEST_F(InstallModeTest, RefusedAndBrokenRepliesFailWithoutWritingAnything) {
    struct Case {
        const char* what;
        std::string mode;
        std::string reply;
        std::string logLine;  // empty: no particular line
    };
    const std::vector<Case> cases = {
        {"registered in capitals", "normal",
         "<server_registered>True</server_registered><retcode>1</retcode><server_uniqueid>x</server_uniqueid>", ""},
        {"registered as 1", "normal",
         "<server_registered>1</server_registered><retcode>1</retcode><server_uniqueid>x</server_uniqueid>", ""},
        {"wrong return code", "normal",
         "<server_registered>true</server_registered><retcode>2</retcode><aak>a</aak>",
         "[ParseRegisterResponse] (ERROR) - Server registered with invalid return code: 2\n"},
        {"missing return code", "normal", "<server_registered>true</server_registered><aak>a</aak>",
         "[ParseRegisterResponse] (ERROR) - Server registered with invalid return code: 0\n"},
        {"refusal with a reason", "normal",
         "<server_registered>false</server_registered><errormsgid>17</errormsgid><errormsg>PIN expired</errormsg>",
         "[ParseRegisterResponse] (ERROR) - Register ComServer failed with err code 17 and err message PIN expired\n"},
        {"registered without a server unique id", "normal",
         "<server_registered>true</server_registered><retcode>1</retcode><sk>s</sk><aak>a</aak>",
         "[RegisterToComServer] (ERROR) - Registration reply holds no server unique id\n"},
        {"registered with an empty server unique id", "normal",
         "<server_registered>true</server_registered><retcode>1</retcode><server_uniqueid></server_uniqueid>",
         "[RegisterToComServer] (ERROR) - Registration reply holds no server unique id\n"},
        {"garbage", "normal", "\x01\xff<<server_registered>", ""},
        {"empty reply", "empty", "", ""},
        {"server error", "500", "", ""},
        {"connection reset", "reset", "",
         "[RegisterToComServer] (ERROR) - Failed to connect to register server\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_server->SetMode(c.mode);
        m_server->SetReply("register_computer_pin.php", c.reply);
        ProgramResult r = Install({"--install", "--name", "pc", "--pin", kLegacyPin});
        EXPECT_EQ(r.exitCode, 1) << m_log;
        if (!c.logLine.empty()) {
            EXPECT_TRUE(Has(m_log, c.logLine)) << m_log;
        }
        EXPECT_TRUE(Written().empty());
        ExpectNoSecrets(r, {kLegacyPin});
        fs::remove_all(LogDir());
    }
}

TEST_F(InstallModeTest, NothingIsAskedForAnUnknownTypeOrAnUnusableFolder) {
    m_server->SetReply("register_computer_pin.php", kRegistered);
    ProgramResult unknown = Install({"--install=Ferrow", "--name", "pc"});
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_TRUE(Has(m_log, "[InstallTypeFromString] (ERROR) - Uknown install type\n")) << m_log;

    ProgramResult missing = Install({"--install", "--name", "pc"}, m_tmp.Path() / "absent");
    EXPECT_EQ(missing.exitCode, 1);
    std::ofstream(m_tmp.Path() / "plain-file") << "x";
    ProgramResult notDir = Install({"--install", "--name", "pc"}, m_tmp.Path() / "plain-file");
    EXPECT_EQ(notDir.exitCode, 1);
    EXPECT_TRUE(Has(m_log, "Not a directory")) << m_log;

    EXPECT_TRUE(m_server->Requests().empty());
    EXPECT_FALSE(fs::exists(m_tmp.Path() / ".config"));
    EXPECT_FALSE(fs::exists(m_tmp.Path() / ".daemon"));
}

// A registration whose files cannot be kept is not a success. A folder in
// place of the file makes its replacement fail even for root.
TEST_F(InstallModeTest, AFileThatCannotBeWrittenFailsTheRegistration) {
    m_server->SetReply("register_computer_pin.php", kRegistered);
    for (const char* blocked : {".sk", ".daemon", ".config"}) {
        SCOPED_TRACE(blocked);
        fs::remove_all(ConfDir());
        fs::create_directories(ConfDir() / blocked);
        ProgramResult r = Install({"--install", "--name", "pc", "--pin", kLegacyPin});
        EXPECT_EQ(r.exitCode, 1) << m_log;
        EXPECT_TRUE(Has(m_log, std::string("Failed to write ") + blocked)) << m_log;
        ExpectNoSecrets(r, {kLegacyPin, kAak, kSk});
    }
}

}  // namespace
