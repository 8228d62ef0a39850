// The remote shell on its own, with a recording stand-in for the session:
// the prompt rewriting, a real /bin/bash as the ordinary user nobody (its
// owner read from a /proc fixture), its clean environment and script
// files, and the cases where the shell's user cannot be determined.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "session/PacketType.h"
#include "session/shell/SysShell.h"
#include "tests/support/LogCapture.h"
#include "tests/support/StubTools.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;

class RecordingSink {
public:
    SessionSink Sink() {
        return {[this](PacketType type, const uint8_t* data, size_t size) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_packets.emplace_back(type, std::string(reinterpret_cast<const char*>(data), size));
                    if (type == PT_RMT_SYS_SHELL_DATA) {
                        const std::string text(reinterpret_cast<const char*>(data), size);
                        const size_t at = text.find("<data>");
                        const size_t end = text.rfind("</data>");
                        if (at != std::string::npos && end != std::string::npos && end >= at + 6) {
                            m_output += text.substr(at + 6, end - at - 6);
                        }
                    }
                    m_cond.notify_all();
                },
                [](int) { return true; }, {}, {}};
    }
    // Waits until the shell output holds `text`.
    bool WaitOutput(const std::string& text, std::chrono::milliseconds limit = 10s) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, limit, [&] { return m_output.find(text) != std::string::npos; });
    }
    // Waits for the line that starts with `prefix`; empty when none came.
    std::string WaitLine(const std::string& prefix, std::chrono::milliseconds limit = 10s) {
        std::unique_lock<std::mutex> lock(m_mutex);
        std::string line;
        m_cond.wait_for(lock, limit, [&] {
            const size_t at = m_output.find("\n" + prefix);
            const size_t end = at == std::string::npos ? at : m_output.find('\n', at + 1);
            if (end == std::string::npos) return false;
            line = m_output.substr(at + 1 + prefix.size(), end - at - 1 - prefix.size());
            return true;
        });
        return line;
    }
    // Waits until `count` packets of `type` with `payload` have come.
    bool WaitPacket(PacketType type, const std::string& payload, std::chrono::milliseconds limit = 10s,
                    size_t count = 1) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, limit, [&] {
            size_t seen = 0;
            for (const auto& [t, p] : m_packets) {
                if (t == type && p == payload) ++seen;
            }
            return seen >= count;
        });
    }
    std::string Output() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_output;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<std::pair<PacketType, std::string>> m_packets;
    std::string m_output;
};

std::string Host() {
    char name[256] = {};
    gethostname(name, sizeof(name) - 1);
    return name;
}

bool WaitUntilGone(const std::string& path) {
    for (int i = 0; i < 200; ++i) {
        if (!fs::exists(path)) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

TEST(SysShellPromptTest, RewritesCompletePromptsOnly) {
    const std::string fe = "\xFE";
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {fe + "VLM-PROMPT-BEGIN\nroot\nh\n/root\nVLM-PROMPT-END\n", "\n\nroot@h:/root$"},
        {"out\n" + fe + "VLM-PROMPT-BEGIN\nu\nh\n/d\nVLM-PROMPT-END\nnext", "out\n\n\nu@h:/d$next"},
        // A missing field or end marker leaves the text as it is.
        {fe + "VLM-PROMPT-BEGIN\nu\n\n/d\nVLM-PROMPT-END\n", fe + "VLM-PROMPT-BEGIN\nu\n\n/d\nVLM-PROMPT-END\n"},
        {fe + "VLM-PROMPT-BEGIN\nu\nh\n", fe + "VLM-PROMPT-BEGIN\nu\nh\n"},
        {"plain\n", "plain\n"},
    };
    for (const auto& c : cases) {
        std::string text = c.in;
        SysShell::RewritePrompt(text);
        EXPECT_EQ(text, c.out);
    }
}

class SysShellUserTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "a shell as another user needs root";
        }
        fs::create_directories(m_proc / "4242");
        WriteStatus("4242", "Name:\tvlmagent\nUid:\t65534\t65534\t65534\t65534\nGid:\t65534\n");
        // Scripts are written where the user can reach them.
        fs::create_directories(m_scripts);
        ::chmod(m_tmp.Path().c_str(), 0755);
        ::chmod(m_scripts.c_str(), 01777);
    }

    // A process of the fixture: its status text and its start time.
    void WriteStatus(const std::string& pid, const std::string& text, uint64_t start = kAgentStart) {
        fs::create_directories(m_proc / pid);
        std::ofstream(m_proc / pid / "status") << text;
        std::ofstream(m_proc / pid / "stat")
            << pid << " (x) S 1 " << pid << " " << pid << " 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 " << start << " 0 0\n";
    }

    static constexpr uint64_t kAgentStart = 1000;

    std::unique_ptr<SysShell> MakeShell(int agentPid, const std::string& program = "/bin/bash") {
        auto shell = MakeShellOf({}, program);
        EXPECT_TRUE(shell->Init(agentPid, false));
        return shell;
    }

    // A shell whose agent is asked from `agent` each time it opens (as the
    // session asks the sessions map).
    std::unique_ptr<SysShell> MakeShellOf(SysShell::AgentSource agent, const std::string& program = "/bin/bash") {
        auto shell = std::make_unique<SysShell>(m_sink.Sink());
        shell->SetProcRoot(m_proc);
        shell->SetScriptFolder(m_scripts);
        shell->SetUserLookup([program](uid_t uid) -> std::optional<ShellUser> {
            if (uid != kNobody) return std::nullopt;
            return ShellUser{kNobody, kNobody, "nobody", "/tmp", program};
        });
        if (agent) {
            EXPECT_TRUE(shell->Init(std::move(agent), false));
        }
        return shell;
    }

    TempFolder m_tmp;
    fs::path m_proc = m_tmp.Path() / "proc";
    fs::path m_scripts = m_tmp.Path() / "scripts";
    RecordingSink m_sink;
};

TEST_F(SysShellUserTest, OrdinaryUserGetsHerOwnShellWithACleanEnvironment) {
    auto shell = MakeShell(4242);
    shell->Open("u1");
    ASSERT_TRUE(m_sink.WaitOutput("\n\nnobody@" + Host() + ":/tmp$")) << m_sink.Output();
    // Nothing of the daemon's environment but PATH and LANG; bash adds
    // PWD, OLDPWD, SHLVL and _ itself.
    shell->SendCommand("u1", false,
                       "id -u; id -g; echo \"[$HOME $USER $LOGNAME $SHELL]\"; env | cut -d= -f1 | LC_ALL=C sort | "
                       "tr '\\n' ' '; echo\n");
    EXPECT_TRUE(m_sink.WaitOutput("65534\n65534\n[/tmp nobody nobody /bin/bash]\n"
                                  "HOME LANG LOGNAME OLDPWD PATH PWD SHELL SHLVL USER _ \n"))
        << m_sink.Output();

    // A script: owned by the user, 0700, its path quoted, gone after it ran.
    shell->SendCommand("u1", true, "stat -c 'mode=%a uid=%u' \"$0\"\necho \"at=$0\"\r\n");
    ASSERT_TRUE(m_sink.WaitOutput("mode=700 uid=65534\n")) << m_sink.Output();
    EXPECT_TRUE(m_sink.WaitOutput("Executing custom script as: '" + m_scripts.string() + "/script"));
    const std::string path = m_sink.WaitLine("at=");
    ASSERT_EQ(fs::path(path).parent_path(), m_scripts) << m_sink.Output();
    EXPECT_TRUE(WaitUntilGone(path)) << path;

    // Output bytes: a NUL is dropped without losing what follows, invalid
    // bytes become '?', and markup is escaped.
    shell->SendCommand("u1", false, "printf 'a\\000b\\377<&>\\n'\n");
    EXPECT_TRUE(m_sink.WaitOutput("ab?&lt;&amp;&gt;\n")) << m_sink.Output();
    shell->Close("u1");
    EXPECT_FALSE(shell->IsRunning());
    EXPECT_EQ(shell->GetChildPid(), 0);
}

// A shell that ends is started again with the restart form; text sent
// while it ends fails with EPIPE instead of killing the process. A login
// shell that ends at once is given up after a few tries.
TEST_F(SysShellUserTest, EndedShellRestartsButNotForEver) {
    auto shell = MakeShell(4242);
    shell->Open("r1");
    ASSERT_TRUE(m_sink.WaitOutput("\n\nnobody@" + Host() + ":/tmp$"));
    // One exit a round: input queued behind an exit goes with the shell
    // that ended, so more than one a round would restart a number of
    // times that depends on how fast the shell reads.
    for (size_t round = 1; round <= 3; ++round) {
        shell->SendCommand("r1", false, "exit\n");
        shell->SendCommand("r1", false, "echo after-exit\n");
        ASSERT_TRUE(m_sink.WaitPacket(PT_RMT_SYS_SHELL_OPEN, "<shelltype>normal</shelltype><magicid>r1</magicid>",
                                      10s, round))
            << round;
    }
    shell->SendCommand("r1", false, "echo back-$((1+1))\n");
    EXPECT_TRUE(m_sink.WaitOutput("back-2\n")) << m_sink.Output();
    shell.reset();

    LogCapture log;
    auto failing = MakeShell(4242, "/bin/false");
    failing->Open("f1");
    EXPECT_TRUE(m_sink.WaitPacket(PT_SHELL_ERROR, "<magicid>f1</magicid><error>3</error><errormsg>Error in "
                                                  "creating pipes to shell process</errormsg>"));
    for (int i = 0; i < 100 && failing->IsRunning(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(failing->IsRunning());
    EXPECT_EQ(failing->GetChildPid(), 0);
}

// Never a root shell by fall-back: without a known owner, no shell starts
// and the viewer hears of it.
TEST_F(SysShellUserTest, NoShellWhenTheUserCannotBeDetermined) {
    WriteStatus("5000", "Name:\tx\nUid:\tabc\t0\n");
    WriteStatus("5001", "Name:\tx\nUid:\t4000\t4000\t4000\t4000\n");  // no password entry
    for (int pid : {0, 5000, 5001, 5002 /* no such process */}) {
        SCOPED_TRACE(pid);
        LogCapture log;
        auto shell = MakeShell(pid);
        shell->Open("x" + std::to_string(pid));
        EXPECT_FALSE(shell->IsRunning());
        EXPECT_EQ(shell->GetChildPid(), 0);
        EXPECT_TRUE(m_sink.WaitPacket(PT_SHELL_ERROR, "<magicid>x" + std::to_string(pid) +
                                                          "</magicid><error>0</error><errormsg>Shell not running or "
                                                          "wrong shell id</errormsg>"));
        shell->SendCommand("x" + std::to_string(pid), false, "id\n");
        shell->Break("x" + std::to_string(pid));
        EXPECT_TRUE(log.Contains("Shell not running or wrong shell id: x" + std::to_string(pid)));
    }
}

// The shell runs as the owner of the agent that serves the session when it
// opens, and only while the pid still belongs to that agent: a pid reused
// by a root process never gives a root shell.
TEST_F(SysShellUserTest, TheUserIsTheLiveAgentsOwnerWhenTheShellOpens) {
    ShellAgent agent{4242, kAgentStart};
    auto shell = MakeShellOf([&agent] { return agent; });

    // The agent ended and a root process got its pid.
    WriteStatus("4242", "Name:\tsshd\nUid:\t0\t0\t0\t0\n", kAgentStart + 500);
    {
        LogCapture log;
        shell->Open("reused");
        EXPECT_FALSE(shell->IsRunning());
        EXPECT_TRUE(m_sink.WaitPacket(PT_SHELL_ERROR, "<magicid>reused</magicid><error>0</error><errormsg>Shell not "
                                                      "running or wrong shell id</errormsg>"));
        EXPECT_TRUE(log.Contains("Process 4242 is not the session's agent any more -> shell not started."));
    }
    // An agent of root (its start time matches) gives no shell either.
    agent = ShellAgent{4242, kAgentStart + 500};
    {
        LogCapture log;
        shell->Open("root");
        EXPECT_FALSE(shell->IsRunning());
        EXPECT_TRUE(log.Contains("The session's agent runs as root; without admin privileges no shell starts."));
    }
    // The session's new agent, whose name holds "Uid:" (the kernel escapes
    // a line feed in it): its owner is read from the line that starts with
    // "Uid:".
    WriteStatus("4343", "Name:\tUid:\t0\\nUid:\t0\nUmask:\t0022\nUid:\t65534\t65534\t65534\t65534\n", 3000);
    agent = ShellAgent{4343, 3000};
    shell->Open("again");
    ASSERT_TRUE(m_sink.WaitOutput("\n\nnobody@" + Host() + ":/tmp$")) << m_sink.Output();
    shell->SendCommand("again", false, "id -u\n");
    EXPECT_TRUE(m_sink.WaitOutput("65534\n")) << m_sink.Output();
    shell->Close("again");
}

// Text from the user database and the script folder reaches the shell
// quoted: a home folder and a script folder holding a single quote still
// give the intended cd and script run. A failing script's file goes too.
TEST_F(SysShellUserTest, QuotesInFolderNamesAndFailingScriptsKeepTheIntendedCommands) {
    const fs::path home = m_tmp.Path() / "it's home";
    const fs::path scripts = m_tmp.Path() / "scr'ipts";
    fs::create_directories(home);
    fs::create_directories(scripts);
    ::chmod(home.c_str(), 0755);
    ::chmod(scripts.c_str(), 01777);
    auto shell = std::make_unique<SysShell>(m_sink.Sink());
    shell->SetProcRoot(m_proc);
    shell->SetScriptFolder(scripts);
    shell->SetUserLookup([home](uid_t uid) -> std::optional<ShellUser> {
        if (uid != kNobody) return std::nullopt;
        return ShellUser{kNobody, kNobody, "nobody", home.string(), "/bin/bash"};
    });
    ASSERT_TRUE(shell->Init(4242, false));
    shell->Open("q1");
    ASSERT_TRUE(m_sink.WaitOutput("\n\nnobody@" + Host() + ":" + home.string() + "$")) << m_sink.Output();

    shell->SendCommand("q1", true, "echo \"ran-$((1+1)) at=$0\"\nexit 3\n");
    ASSERT_TRUE(m_sink.WaitOutput("ran-2 at=" + scripts.string() + "/script")) << m_sink.Output();
    const auto folderEmpty = [&] {
        for (int i = 0; i < 200; ++i) {
            if (fs::is_empty(scripts)) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    };
    EXPECT_TRUE(folderEmpty()) << "the failed script's file was left";
    shell->Close("q1");
}

}  // namespace
