// vlmhelper as a black box: the test build of the program (trusting a key
// made at test time) against the ComServer stand-in, a stand-in for the
// daemon's end of the helper channel and the recording tool stand-ins.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <regex>

#include "tests/support/BlackBoxConfig.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/HelperChannelStandIn.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/Sandbox.h"
#include "tests/support/StubTools.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPackages.h"

namespace {

using namespace std::chrono_literals;
using Env = std::vector<std::pair<std::string, std::string>>;

const std::string kUniqueId = "a-b-eu-c-d-e";

std::string Host()
{
    return ComServerFactory::GetHost(InstallType::Ferrow, ComServerOperation::UpdaterCheck, "eu", false);
}

std::string Order(const std::string& action, const std::string& extra = "")
{
    return "<cmd><action>" + action + "</action><cmdid>5</cmdid>" + extra + "</cmd>";
}

std::string UpdateOrder(const std::string& url)
{
    return Order("APPLY_UPDATE", "<url>" + url + "</url>");
}

class HelperBlackBox : public ::testing::Test {
protected:
    void SetUp() override
    {
        const TestPackages& packages = GetTestPackages();
        m_comServer = StartType1ComServer();
        ASSERT_GT(m_comServer->Port(), 0);
        for (const char* folder : {"conf", "tmp", "bin", "logs"}) {
            std::filesystem::create_directories(m_dir.Path() / folder);
        }
        for (const char* folder : {"files", "redirects"}) {
            std::filesystem::create_directories(std::filesystem::path(m_comServer->Dir()) / folder);
        }
        for (const char* name : {"good.deb", "unsigned.deb", "foreign.deb", "tampered.deb"}) {
            std::filesystem::copy_file(packages / name, std::filesystem::path(m_comServer->Dir()) / "files" / name);
        }
        ASSERT_TRUE(WriteType1Config(Conf(), kUniqueId, "computer", m_comServer->CaFile()));
        std::ofstream(Conf() / ".platform") << "deb\n";
        const auto script = m_dir.Path() / "bin" / "vlmhelper";
        std::ofstream(script) << "#!/bin/sh\necho 0.00.49\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        m_env = {{"TMPDIR", (m_dir.Path() / "tmp").string()},
                 {"VLM_TEST_SIGNING_FINGERPRINT", packages.trustedFingerprint},
                 {"VLM_TEST_SIGNING_KEY_FILE", packages.KeyFile().string()},
                 {"VLM_TEST_PROGRAM_DIR", (m_dir.Path() / "bin").string()}};
    }

    std::filesystem::path Conf() const { return m_dir.Path() / "conf"; }

    std::vector<std::string> Args(std::vector<std::string> extra) const
    {
        std::vector<std::string> args = {"-d", Conf().string(), "--logpath", (m_dir.Path() / "logs").string() + "/"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    ProgramResult Run(const std::vector<std::string>& args)
    {
        return RunProgram(VLM_HELPER_SEAM, args, m_dir.Str(), m_env);
    }

    // The interactive menu fed with `input`; returns the exit code.
    int RunMenu(const std::string& input, std::string* output = nullptr)
    {
        DaemonProcess helper(VLM_HELPER_SEAM, Args({}), m_dir.Path(), m_env);
        EXPECT_TRUE(helper.Started());
        helper.WriteInput(input);
        helper.CloseInput();
        EXPECT_TRUE(helper.Wait(60s));
        if (output != nullptr) {
            *output = helper.Output();
        }
        return helper.ExitCode();
    }

    void SetOrders(const std::string& orders)
    {
        m_comServer->SetReply("updater_remote_updater_check.php", "<valid>1</valid><cmds>" + orders + "</cmds>");
    }

    std::vector<RecordedRequest> Gets() const
    {
        std::vector<RecordedRequest> gets;
        for (const auto& request : m_comServer->Requests()) {
            if (request.method == "GET") {
                gets.push_back(request);
            }
        }
        return gets;
    }

    TempDir m_dir;
    StubTools m_tools;
    std::unique_ptr<ComServerStandIn> m_comServer;
    Env m_env;
};

const std::string kPrivatePath = "/tmp/vlm_update_[A-Za-z0-9]{6}/";

}  // namespace

TEST_F(HelperBlackBox, CommandLineHelpVersionsAndExitCodes)
{
    HelperChannelStandIn daemon;
    ProgramResult r = Run({"--help", "--version"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("Velmora helper application"), std::string::npos);
    EXPECT_NE(r.out.find("--unregister"), std::string::npos);
    EXPECT_EQ(r.out.find("0.00.48\n"), std::string::npos);

    r = Run({"--version-full", "--version"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "0.00.48\n");

    r = Run({"--version-full"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.rfind("VLM_VERSION_INFO: agent version 0.00.48.5", 0), 0u) << r.out;

    r = Run({"--bogus"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out.rfind("Error during parsing commandline parameters: ", 0), 0u) << r.out;

    // No configuration: exit 2 before any network or channel activity,
    // and an unknown level name falls back to info with its notice.
    TempDir empty;
    r = Run({"-d", empty.Str(), "-l", "verbose", "--logpath", m_dir.Str() + "/logs/"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "Unknown log level, falling back to info level");
    EXPECT_NE(r.out.find("Exiting helper application: some of the necessary config files not found"),
              std::string::npos);
    EXPECT_EQ(daemon.Connections(), 0);
    EXPECT_TRUE(m_comServer->Requests().empty());
}

TEST_F(HelperBlackBox, Unregistration)
{
    HelperChannelStandIn daemon;
    ProgramResult r = Run(Args({"--unregister"}));
    EXPECT_EQ(r.exitCode, 0) << r.out;
    auto requests = m_comServer->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/comserver/delete_server.php?sid=" + kUniqueId);
    EXPECT_EQ(requests[0].host, Host());
    EXPECT_EQ(requests[0].body, "");
    // The reply holds nothing secret and is logged at the default level,
    // without its line breaks.
    EXPECT_NE(ReadFolderText(m_dir.Path() / "logs").find("(INFO) - Result of un-registration: <success>1</success>"),
              std::string::npos)
        << ReadFolderText(m_dir.Path() / "logs");

    struct Case {
        const char* mode;
        const char* reply;
    } refusals[] = {{"normal", "<success>0</success>"}, {"normal", "<OK/>"}, {"reset", ""}, {"500", ""}};
    for (const Case& c : refusals) {
        m_comServer->SetMode(c.mode);
        m_comServer->SetReply("delete_server.php", c.reply);
        r = Run(Args({"--unregister"}));
        EXPECT_EQ(r.exitCode, 1) << c.mode << " " << c.reply;
    }
    // The helper channel is never opened for this.
    EXPECT_EQ(daemon.Connections(), 0);
    EXPECT_TRUE(m_tools.Calls().empty());
}

TEST_F(HelperBlackBox, MenuCheckCarriesOutEveryOrderInTurn)
{
    HelperChannelStandIn daemon;
    SetOrders(UpdateOrder("https://" + Host() + "/files/good.deb") + Order("RESTART_BASE_AGENT") +
              Order("STOP_BASE_AGENT") + Order("START_BASE_AGENT") + Order("REBOOT_SYSTEM") +
              Order("SHUTDOWN_SYSTEM"));
    std::string output;
    EXPECT_EQ(RunMenu("p\nq\n", &output), 0) << output;

    const auto calls = m_tools.Calls();
    ASSERT_EQ(calls.size(), 8u) << ::testing::PrintToString(calls) << output;
    EXPECT_TRUE(std::regex_match(calls[0], std::regex("apt install -y -o Dpkg::Options::=--force-confdef -o "
                                                      "Dpkg::Options::=--force-confold .*" + kPrivatePath +
                                                      "good.deb")))
        << calls[0];
    EXPECT_EQ(calls[1], "systemctl --no-block restart vlm_ferrow_helper.service");
    EXPECT_EQ(calls[2], "systemctl --no-block restart vlm_ferrow_daemon.service");
    EXPECT_EQ(calls[3], "systemctl --no-block stop vlm_ferrow_daemon.service");
    EXPECT_EQ(calls[4], "systemctl enable vlm_ferrow_daemon.service");
    EXPECT_EQ(calls[5], "systemctl start vlm_ferrow_daemon.service");
    EXPECT_EQ(calls[6], "reboot");
    EXPECT_EQ(calls[7], "shutdown -h now");

    const auto requests = m_comServer->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/comserver/updater/remote_updater_check.php");
    EXPECT_EQ(requests[0].body, "installid=&serveruniqueid=" + kUniqueId + "&serverversion=0.00.48&P=deb&I=vq-vq");
    EXPECT_EQ(requests[1].path, "/files/good.deb");
    // The new version is recorded, the downloaded package is gone.
    EXPECT_NE(ConfigManager::ReadFile(Conf() / ".config").find("<version>0.00.49</version>"), std::string::npos);
    for (const auto& entry : std::filesystem::directory_iterator(m_dir.Path() / "tmp")) {
        EXPECT_EQ(entry.path().filename(), "vlm_noRestart.txt");
    }
    EXPECT_GE(daemon.Connections(), 1);
}

TEST_F(HelperBlackBox, SignedRpmOrderIsInstalledByTheRpmTool)
{
    if (!GetTestPackages().haveRpm) {
        GTEST_SKIP() << "rpmbuild and rpmsign are not installed";
    }
    HelperChannelStandIn daemon;
    std::filesystem::copy_file(GetTestPackages() / "good.rpm",
                               std::filesystem::path(m_comServer->Dir()) / "files" / "agent.RPM");
    SetOrders(UpdateOrder("https://" + Host() + "/files/agent.RPM"));
    std::string output;
    EXPECT_EQ(RunMenu("p\nq\n", &output), 0);
    const auto calls = m_tools.Calls();
    ASSERT_EQ(calls.size(), 2u) << ::testing::PrintToString(calls) << output;
    // This machine is no SUSE: yum, answering yes.
    EXPECT_TRUE(std::regex_match(calls[0], std::regex("yum -y install .*" + kPrivatePath + "agent.RPM"))) << calls[0];
    EXPECT_EQ(calls[1], "systemctl --no-block restart vlm_ferrow_helper.service");
}

TEST_F(HelperBlackBox, UntrustedPackagesAndUnsafeUrlsInstallNothing)
{
    HelperChannelStandIn daemon;
    const std::string base = "https://" + Host() + "/files/";
    std::ofstream(std::filesystem::path(m_comServer->Dir()) / "redirects" / "plain.deb")
        << "http://" << Host() << "/files/good.deb";
    const auto marker = m_dir.Path() / "touched";
    SetOrders(UpdateOrder(base + "unsigned.deb") + UpdateOrder(base + "foreign.deb") +
              UpdateOrder(base + "tampered.deb") + UpdateOrder("file:///tmp/good.deb") +
              UpdateOrder("http://" + Host() + "/files/good.deb") +
              UpdateOrder(base + "x$(touch%20" + marker.string() + ").deb") +
              UpdateOrder(base + "x;touch " + marker.string() + ".deb") + UpdateOrder(base + "plain.deb"));
    std::string output;
    EXPECT_EQ(RunMenu("p\nq\n", &output), 0);
    EXPECT_TRUE(m_tools.Calls().empty()) << ::testing::PrintToString(m_tools.Calls());
    EXPECT_FALSE(std::filesystem::exists(marker));
    // Only the three https packages and the redirect were fetched; the
    // redirect to plain http is refused on every attempt.
    std::set<std::string> fetched;
    for (const auto& get : Gets()) {
        fetched.insert(get.path);
    }
    EXPECT_EQ(fetched, (std::set<std::string>{"/files/unsigned.deb", "/files/foreign.deb", "/files/tampered.deb",
                                              "/files/plain.deb"}));
    EXPECT_TRUE(std::filesystem::is_empty(m_dir.Path() / "tmp"));
    EXPECT_NE(output.find("Skipping installation of"), std::string::npos);
}

TEST_F(HelperBlackBox, LinkPlantedAtTheDownloadNameIsLeftAlone)
{
    HelperChannelStandIn daemon;
    const auto victim = m_dir.Path() / "victim";
    std::ofstream(victim) << "keep me";
    std::filesystem::create_symlink(victim, m_dir.Path() / "tmp" / "good.deb");
    SetOrders(UpdateOrder("https://" + Host() + "/files/good.deb"));
    EXPECT_EQ(RunMenu("p\nq\n"), 0);
    EXPECT_EQ(ConfigManager::ReadFile(victim), "keep me");
    EXPECT_TRUE(std::filesystem::is_symlink(m_dir.Path() / "tmp" / "good.deb"));
    const auto calls = m_tools.Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_TRUE(std::regex_match(calls[0], std::regex(".*" + kPrivatePath + "good.deb"))) << calls[0];
}

TEST_F(HelperBlackBox, DaemonModeAsksTheDaemonAndEndsOnSigtermDuringTheWait)
{
    HelperChannelStandIn daemon(2);
    DaemonProcess helper(VLM_HELPER_SEAM, Args({"--daemon"}), m_dir.Path(), m_env);
    ASSERT_TRUE(helper.Started());
    ASSERT_TRUE(daemon.WaitForRequests(1, 30));
    // The answer is read and logged after the stand-in counts the request:
    // the signal must land in the wait, not before the answer is in.
    const auto logs = m_dir.Path() / "logs";
    ASSERT_TRUE(WaitUntil(
        [&] { return ReadFolderText(logs).find("Next periodic check will be performed") != std::string::npos; }, 30s));
    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(helper.Pid(), SIGTERM), 0);
    ASSERT_TRUE(helper.Wait(10s));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
    EXPECT_EQ(helper.ExitCode(), 0);
    EXPECT_TRUE(m_comServer->Requests().empty());
    const std::string text = ReadFolderText(logs);
    EXPECT_NE(text.find("Active seesions 2"), std::string::npos);
    EXPECT_NE(text.find("Next periodic check will be performed after 5 minute(s)"), std::string::npos);
    EXPECT_NE(text.find("Stop signal received, ending wait loop"), std::string::npos);
}

TEST_F(HelperBlackBox, MenuStartsAndCancelsTheCheckerAndEndOfInputQuits)
{
    HelperChannelStandIn daemon;
    DaemonProcess helper(VLM_HELPER_SEAM, Args({}), m_dir.Path(), m_env);
    ASSERT_TRUE(helper.Started());
    helper.WriteInput("s\n");
    ASSERT_TRUE(daemon.WaitForRequests(1, 30));
    // Cancelled and started again, the checker reconnects and asks again.
    helper.WriteInput("s\nc\ns\n");
    ASSERT_TRUE(daemon.WaitForRequests(2, 30));
    helper.WriteInput("x\n");
    helper.CloseInput();
    ASSERT_TRUE(helper.Wait(30s));
    EXPECT_EQ(helper.ExitCode(), 0);
    const std::string output = helper.Output();
    EXPECT_NE(output.find("Monitoring thread is already started"), std::string::npos);
    EXPECT_NE(output.find("Write q to quit"), std::string::npos);
    EXPECT_TRUE(m_comServer->Requests().empty());
}

TEST_F(HelperBlackBox, UpgradeOption)
{
    HelperChannelStandIn daemon;
    const auto mine = m_dir.Path() / "mine.deb";
    std::filesystem::copy_file(GetTestPackages() / "good.deb", mine);
    ProgramResult r = Run(Args({"--upgrade", "mine.deb"}));
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_TRUE(std::filesystem::exists(mine));
    auto calls = m_tools.Calls();
    ASSERT_EQ(calls.size(), 2u) << r.out;
    EXPECT_EQ(calls[1], "systemctl --no-block restart vlm_ferrow_helper.service");

    for (const char* name : {"unsigned.deb", "foreign.deb"}) {
        r = Run(Args({"--upgrade", (GetTestPackages() / name).string()}));
        EXPECT_EQ(r.exitCode, 1) << name;
    }
    std::ofstream(m_dir.Path() / "agent.tar") << "x";
    r = Run(Args({"--upgrade", "agent.tar"}));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("Unknown package type agent.tar, Only DEB and RPM are supported"), std::string::npos);
    EXPECT_EQ(m_tools.Calls().size(), 2u);
}

// On openSUSE and SLES /etc/os-release is a link (as on Debian); the helper
// follows it, installs with zypper, and leaves the signature to its own
// check against the trusted key, which zypper's key database lacks.
TEST_F(HelperBlackBox, UpgradeOnSuseThroughALinkedOsReleaseUsesZypperOnTheVerifiedCopy)
{
    if (!GetTestPackages().haveRpm) {
        GTEST_SKIP() << "rpmbuild and rpmsign are not installed";
    }
    ASSERT_EQ(Sandbox::WhyNotInside(), "");
    const std::filesystem::path osRelease = "/etc/os-release";
    const auto fixture = m_dir.Path() / "suse-os-release";
    std::ofstream(fixture) << "NAME=\"SLES\"\nVERSION=\"15-SP5\"\nID=\"sles\"\nID_LIKE=\"suse\"\n";
    if (!std::filesystem::is_symlink(osRelease)) {
        GTEST_SKIP() << "/etc/os-release is no link on this system (Debian 12 ships it as one)";
    }
    // The SUSE text lands on the file the link leads to.
    Sandbox::BoundFile bound(fixture, osRelease);

    HelperChannelStandIn daemon;
    const auto mine = m_dir.Path() / "mine.rpm";
    std::filesystem::copy_file(GetTestPackages() / "good.rpm", mine);
    ProgramResult r = Run(Args({"--upgrade", "mine.rpm"}));
    EXPECT_EQ(r.exitCode, 0) << r.out;
    const auto calls = m_tools.Calls();
    ASSERT_EQ(calls.size(), 2u) << ::testing::PrintToString(calls) << r.out;
    EXPECT_TRUE(std::regex_match(calls[0], std::regex("zypper --non-interactive --no-gpg-checks install .*" +
                                                      kPrivatePath + "package\\.rpm")))
        << calls[0];
    EXPECT_EQ(calls[1], "systemctl --no-block restart vlm_ferrow_helper.service");
    EXPECT_NE(r.out.find("is signed by trusted source"), std::string::npos) << r.out;
    EXPECT_TRUE(std::filesystem::exists(mine));

    // An unsigned package is not handed to zypper at all.
    r = Run(Args({"--upgrade", (GetTestPackages() / "unsigned.rpm").string()}));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(m_tools.Calls().size(), 2u);
}
