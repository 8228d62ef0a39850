// vlmagent's command line and exit statuses, run as a black box.

#include <gtest/gtest.h>

#include "tests/agent/AgentBlackBox.h"
#include "tests/support/ProgramRun.h"

using namespace agent_bb;

namespace {

struct OutputCase {
    std::vector<std::string> args;
    std::string expected;  // a text the standard output must hold
    std::string absent;    // a text it must not hold ("" for none)
    int exitCode;
};

}  // namespace

TEST(AgentCommandLineTest, PrintsHelpAndVersionsAndRefusesUnknownOptions)
{
    TempDir dir;
    const std::vector<OutputCase> cases = {
        {{"--help"}, "Velmora user space application", "", 0},
        {{"--help", "--version"}, "[OPTION...]", "0.00.48\n", 0},
        {{"--version"}, "0.00.48\n", "VLM_VERSION_INFO", 0},
        {{"--version", "--version-full"}, "0.00.48\n", "VLM_VERSION_INFO", 0},
        {{"--version-full"}, "VLM_VERSION_INFO: agent version 0.00.48.5", "", 0},
        {{"--no-such-option"}, "Error during parsing commandline parameters: ", "", 1},
    };
    for (const auto& c : cases) {
        const ProgramResult r = RunProgram(AgentPath(), c.args, dir.Str());
        SCOPED_TRACE(c.args.front());
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out;
        if (!c.absent.empty()) {
            EXPECT_EQ(r.out.find(c.absent), std::string::npos) << r.out;
        }
    }
    const ProgramResult help = RunProgram(AgentPath(), {"--help"}, dir.Str());
    for (const char* option : {"--loglevel", "--logpath", "--sid", "--daemon", "--version-full"}) {
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    }
}

TEST(AgentCommandLineTest, WithoutADisplayLogsWakesTheMonitorsAndEndsWith255)
{
    Agent agent(nullptr, {}, {{"DISPLAY", ":9999"}});
    ASSERT_TRUE(agent.Process().Wait(20s));
    EXPECT_EQ(agent.Process().ExitCode(), 255);
    EXPECT_NE(agent.AllLogs().find("Error opening display."), std::string::npos);
    EXPECT_NE(agent.Calls().find("xset dpms force on"), std::string::npos) << agent.Calls();
}

TEST(AgentCommandLineTest, UnknownLevelFallsBackToInfoAndNoLevelMeansErrors)
{
    TempDir dir;
    // Without a display the agent ends at once, after its first log lines.
    const ProgramResult verbose = RunProgram(AgentPath(), {"--loglevel", "verbose", "--logpath", dir.Str()},
                                             dir.Str(), {{"DISPLAY", ":9999"}});
    EXPECT_EQ(verbose.exitCode, 255);
    EXPECT_EQ(verbose.err, "Unknown log level, falling back to info level");
    EXPECT_NE(verbose.out.find("Starting agent: "), std::string::npos) << verbose.out;

    TempDir quiet;
    const ProgramResult byDefault =
        RunProgram(AgentPath(), {"--logpath", quiet.Str()}, quiet.Str(), {{"DISPLAY", ":9999"}});
    EXPECT_EQ(byDefault.exitCode, 255);
    EXPECT_EQ(byDefault.out.find("Starting agent: "), std::string::npos) << byDefault.out;
    EXPECT_NE(byDefault.out.find("Error opening display."), std::string::npos) << byDefault.out;
}

TEST(AgentCommandLineTest, UnwritableLogPathFallsBackToAFolderInHome)
{
    TempDir home;
    TempDir cwd;
    // Not a folder at all, as a stand-in for one the agent's user cannot write.
    const std::string notAFolder = (cwd.Path() / "file").string();
    std::ofstream(notAFolder) << "x";
    const ProgramResult r = RunProgram(AgentPath(), {"--daemon", "--loglevel", "info", "--logpath", notAFolder},
                                       cwd.Str(), {{"DISPLAY", ":9999"}, {"HOME", home.Str()}});
    EXPECT_EQ(r.exitCode, 255);
    const auto own = home.Path() / ".vlmagent";
    ASSERT_TRUE(std::filesystem::is_directory(own));
    EXPECT_EQ(std::filesystem::status(own).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    std::string logs;
    for (const auto& e : std::filesystem::directory_iterator(own)) logs += ReadFile(e.path());
    EXPECT_NE(logs.find("Error opening display."), std::string::npos);
    EXPECT_TRUE(r.out.empty()) << r.out;  // --daemon: no console echo

    // A link planted in its place is never followed.
    TempDir home2;
    TempDir elsewhere;
    std::filesystem::create_directory_symlink(elsewhere.Path(), home2.Path() / ".vlmagent");
    RunProgram(AgentPath(), {"--daemon", "--logpath", notAFolder}, cwd.Str(),
               {{"DISPLAY", ":9999"}, {"HOME", home2.Str()}});
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.Path()));
}

TEST(AgentCommandLineTest, SigtermWhileWaitingForTheDaemonEndsWithZero)
{
    std::string why;
    auto server = XServer::StartXvfb(320, 240, &why);
    if (!server) GTEST_SKIP() << why;
    Agent agent(server.get());
    ASSERT_TRUE(agent.WaitLog("Trying to connect write pipe")) << agent.AllLogs();
    EXPECT_EQ(agent.Terminate(), 0);
    EXPECT_NE(agent.AllLogs().find("Stopped main agent thread."), std::string::npos);
}

TEST(AgentCommandLineTest, SigtermRightAfterStartEndsWithZero)
{
    std::string why;
    auto server = XServer::StartXvfb(320, 240, &why);
    if (!server) GTEST_SKIP() << why;
    // Signals at random moments of the start, before and during the connect.
    for (auto delay : {0ms, 5ms, 20ms, 60ms}) {
        Agent agent(server.get());
        ASSERT_TRUE(agent.WaitLog("Starting agent: "));
        std::this_thread::sleep_for(delay);
        EXPECT_EQ(agent.Terminate(), 0) << delay.count() << " ms\n" << agent.AllLogs();
    }
}
