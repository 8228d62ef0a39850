#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/CommandLine.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/Sandbox.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

const std::string kDaemon = std::string(VLM_BIN_DIR) + "/vlmdaemon";
const std::string kBannerPattern =
    "VLM_VERSION_INFO: agent version 0\\.00\\.48\\.5, build on "
    "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z, git commit id [0-9a-f]{40}, build type Release";

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The text of every vlmdaemon_*.log in the folder.
std::string DaemonLog(const fs::path& dir) {
    std::string all;
    if (!fs::exists(dir)) return all;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        if (name.rfind("vlmdaemon_", 0) == 0 && entry.path().extension() == ".log") all += ReadAll(entry.path());
    }
    return all;
}

// Alive and not a zombie waiting for init to reap it.
bool IsRunning(pid_t pid) {
    if (::kill(pid, 0) != 0) return false;
    std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class CommandLineTest : public ::testing::Test {
protected:
    ProgramResult Run(const std::vector<std::string>& args,
                      const std::vector<std::pair<std::string, std::string>>& env = {}) {
        return RunProgram(kDaemon, args, m_tmp.Str(), env);
    }
    TempDir m_tmp;
};

TEST_F(CommandLineTest, HelpAndVersionsPrintBeforeTheLoggerStarts) {
    struct Case {
        std::vector<std::string> args;
        std::string expectedOutPattern;
    };
    const std::string help = "Velmora daemon application\nUsage:\n  vlmdaemon \\[OPTION...\\]\n[^]*";
    const std::vector<Case> cases = {
        {{"--help"}, help},
        {{"--version", "--help"}, help},
        {{"--version"}, "0\\.00\\.48\n"},
        {{"--version-full", "--version"}, "0\\.00\\.48\n"},
        {{"--version-full"}, kBannerPattern + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        ProgramResult r = Run(c.args);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_TRUE(std::regex_match(r.out, std::regex(c.expectedOutPattern))) << r.out;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(fs::is_empty(m_tmp.Path())) << "nothing may be logged";
    }
}

TEST_F(CommandLineTest, HelpListsEveryOptionWithItsDeclaredDefault) {
    ProgramResult r = Run({"--help"});
    const std::vector<std::string> lines = {
        "  -l, --loglevel arg", "(default: info)",  "--logpath arg", "Log destination path (default: .)",
        "--certfile arg",       "--version-full",   "-d, --confdir arg", "-n, --name arg",
        "(default: testname)",  "-u, --url arg",    "--install [=arg(=ferrow)]", "--userNoAdmin",
        "--force-gateway",      "--daemon",         "-a, --auth-mode arg", "-p, --pass arg",
        "--maxbw arg",          "(default: 768)",   "--pin arg",        "--local",
        "--start-ctrl arg",
    };
    for (const auto& line : lines) EXPECT_TRUE(Contains(r.out, line)) << line;
    EXPECT_LT(r.out.find("--loglevel"), r.out.find("--logpath"));
    EXPECT_LT(r.out.find("--pin"), r.out.find("--start-ctrl"));
}

TEST_F(CommandLineTest, ParseErrorsExitWith37OnStandardOutput) {
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"}, {"--maxbw", "abc"}, {"--maxbw=-5"}, {"--loglevel"}, {"-x"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0]);
        ProgramResult r = Run(args);
        EXPECT_EQ(r.exitCode, 37);
        EXPECT_EQ(r.out.rfind("Error during parsing commandline parameters: ", 0), 0u) << r.out;
        EXPECT_EQ(r.out.back(), '\n');
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(fs::is_empty(m_tmp.Path()));
    }
}

TEST_F(CommandLineTest, UnknownLevelFallsBackToInfo) {
    ProgramResult r = Run({"--loglevel", "verbose", "--logpath", "logs"});
    EXPECT_EQ(r.err, "Unknown log level, fallbacking to info level\n");
    EXPECT_EQ(r.exitCode, 34);  // normal mode finds no configuration
    std::string log = DaemonLog(m_tmp.Path() / "logs");
    EXPECT_TRUE(Contains(log, "[main] (INFO) - Starting daemon: VLM_VERSION_INFO")) << log;
}

TEST_F(CommandLineTest, ModeDispatchAndLogLines) {
    struct Case {
        std::vector<std::string> args;
        std::string modeLine;
        bool usingDirectory;
        int exitCode;
    };
    const std::vector<Case> cases = {
        {{}, "[RunInNormalMode] (ERROR) - Exiting daemon application: some of the necessary files not found", false,
         34},
        {{"--install"}, "[RunInInstallMode] (INFO) - Application mode: Installer", false, 1},
        {{"--auth-mode", "none", "--install=corvel"}, "[RunInInstallMode]", false, 1},
        {{"-d", "conf", "--force-gateway"}, "[RunInNormalMode]", true, 34},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.modeLine);
        TempDir cwd;
        ProgramResult r = RunProgram(kDaemon, c.args, cwd.Str());
        EXPECT_EQ(r.exitCode, c.exitCode);
        // Without logpath the log goes into the working directory, named after the program.
        std::string log = DaemonLog(cwd.Path());
        std::smatch m;
        EXPECT_TRUE(std::regex_search(log, m,
                                      std::regex("^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}:[0-9]{3} "
                                                 "\\{[0-9]+\\} \\[main\\] \\(INFO\\) - Starting daemon: " +
                                                 kBannerPattern + "\n")))
            << log;
        EXPECT_TRUE(Contains(log, c.modeLine)) << log;
        EXPECT_EQ(Contains(log, "[GetConfigDir] (INFO) - Using directory: conf\n"), c.usingDirectory) << log;
        EXPECT_FALSE(Contains(log, "RunInAuthMode")) << log;
        // The console shows the bare messages.
        EXPECT_TRUE(Contains(r.out, "Starting daemon: VLM_VERSION_INFO")) << r.out;
    }
}

// Under daemon the launching process returns 0 at once; the detached child
// logs to the file only and writes its pid file. A value attached to the
// flag does not matter: the flag counts as given.
TEST_F(CommandLineTest, DaemonDetachesWithPidFileAndFileOnlyLogging) {
    // The pid file goes to the system's place, the sandbox's private /run.
    ASSERT_EQ(Sandbox::WhyNotInside(), "");
    const fs::path pidFile = Sandbox::PidFile();
    for (const std::string flag : {"--daemon", "--daemon=false"}) {
        SCOPED_TRACE(flag);
        TempDir dir;
        fs::remove(pidFile);
        // The environment cannot move it (the test switch the daemon once read).
        const fs::path planted = dir.Path() / "planted.pid";
        ProgramResult r =
            RunProgram(kDaemon, {flag, "--logpath", "logs"}, dir.Str(), {{"VLM_PID_FILE", planted.string()}});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");

        std::string pidText;
        for (int i = 0; i < 3000 && pidText.empty(); ++i) {
            pidText = ReadAll(pidFile);
            if (pidText.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_FALSE(pidText.empty());
        ASSERT_EQ(pidText.back(), '\n');
        pid_t pid = std::stoi(pidText);
        // The daemon ends on its own once its mode returns.
        for (int i = 0; i < 3000 && IsRunning(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (IsRunning(pid)) ::kill(pid, SIGKILL);
        EXPECT_FALSE(fs::exists(planted));

        std::string log = DaemonLog(dir.Path() / "logs");
        EXPECT_TRUE(Contains(log, "[main] (INFO) - Starting daemon:")) << log;
        EXPECT_TRUE(Contains(log, "{" + std::to_string(pid) + "} [RunInNormalMode] (ERROR)")) << log;
    }
}

// Options as main and the modes read them.
TEST(DaemonOptions, CountsDecideNotDefaults) {
    auto parse = [](std::vector<std::string> args) {
        args.insert(args.begin(), "vlmdaemon");
        std::vector<const char*> argv;
        for (const auto& a : args) argv.push_back(a.c_str());
        return BuildDaemonOptions().parse(static_cast<int>(argv.size()), argv.data());
    };
    {
        auto r = parse({"--install"});
        EXPECT_EQ(r.count("install"), 1u);
        EXPECT_EQ(r["install"].as<std::string>(), "ferrow");
        EXPECT_EQ(r.count("name"), 0u) << "the help's testname is not a given name";
        EXPECT_EQ(r.count("confdir"), 0u);
    }
    {
        auto r = parse({"--install=corvel", "-n", "pc1", "--maxbw", "100"});
        EXPECT_EQ(r["install"].as<std::string>(), "corvel");
        EXPECT_EQ(r["name"].as<std::string>(), "pc1");
        EXPECT_EQ(r["maxbw"].as<uint32_t>(), 100u);
    }
    {
        // A separate word after install is not its value.
        auto r = parse({"--install", "corvel"});
        EXPECT_EQ(r["install"].as<std::string>(), "ferrow");
    }
    {
        auto r = parse({"--daemon=false"});
        EXPECT_EQ(r.count("daemon"), 1u);
    }
}

TEST(DaemonOptions, PasswordIsScrubbedFromArgvInEveryForm) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {{"--pass", "secret", "-a", "pass"}, {"--pass", "******", "-a", "pass"}},
        {{"--pass=secret"}, {"--pass=******"}},
        {{"-p", "secret"}, {"-p", "******"}},
        {{"-psecret"}, {"-p******"}},
        // The value of another option is left alone, even when it reads -p.
        {{"-n", "-p", "--pass", "s"}, {"-n", "-p", "--pass", "*"}},
        {{"--name", "-psecret", "-dp"}, {"--name", "-psecret", "-dp"}},
        {{"--daemon", "-p", "x"}, {"--daemon", "-p", "*"}},
        {{"--", "-p", "x"}, {"--", "-p", "x"}},
        // The installation PIN is as secret as the password.
        {{"--install", "--pin", "1234"}, {"--install", "--pin", "****"}},
        {{"--pin=1234", "--name", "pc"}, {"--pin=****", "--name", "pc"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> storage{"vlmdaemon"};
        storage.insert(storage.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (auto& s : storage) argv.push_back(s.data());
        ScrubPasswordArgument(static_cast<int>(argv.size()), argv.data());
        std::vector<std::string> after(argv.begin() + 1, argv.end());
        EXPECT_EQ(after, c.expected) << c.args[0];
    }
}

}  // namespace
