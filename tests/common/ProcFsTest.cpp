#include "common/ProcFs.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

// One process folder of a fixture /proc.
struct FakeProcess {
    std::string name;
    std::string status;
    std::string environ;
    std::string cmdline;
    std::string exe;  // target of the "exe" link; none when empty
};

void Lay(const fs::path& root, const std::vector<FakeProcess>& processes) {
    for (const auto& p : processes) {
        const fs::path dir = root / p.name;
        fs::create_directories(dir);
        std::ofstream(dir / "status", std::ios::binary) << p.status;
        std::ofstream(dir / "environ", std::ios::binary) << p.environ;
        std::ofstream(dir / "cmdline", std::ios::binary) << p.cmdline;
        if (!p.exe.empty()) {
            fs::create_symlink(p.exe, dir / "exe");
        }
    }
}

std::string Status(const std::string& uids) {
    return "Name:\tXorg\nUmask:\t0022\nState:\tS (sleeping)\nUid:\t" + uids + "\nGid:\t1000\t1000\t1000\t1000\n";
}

const std::string kGoodEnviron =
    "LANG=C\0XDG_SESSION_ID=c2\0DISPLAY=:1\0XAUTHORITY=/run/user/1000/gdm/Xauthority\0"s;

TEST(ProcFsTest, FieldAndEntryValuesMatchOnlyWholeNames) {
    EXPECT_EQ(ProcFs::GetStatusValue(Status("1000\t1000\t1000\t1000"), "Uid:"), "1000");
    EXPECT_EQ(ProcFs::GetStatusValue(Status("1001\t1000\t1000\t1000"), "Uid:"), "1001") << "the real uid counts";
    // A field whose name ends in "Uid:" is not the Uid line.
    EXPECT_EQ(ProcFs::GetStatusValue("NSUid:\t7\nUid:\t1000\t0\t0\t0\n", "Uid:"), "1000");
    EXPECT_EQ(ProcFs::GetStatusValue("Name:\tx\n", "Uid:"), "");
    EXPECT_EQ(ProcFs::GetStatusValue("Uid:\t\nGid:\t5\n", "Uid:"), "") << "no digit on the Uid line";

    const std::string env = "WAYLAND_DISPLAY=wayland-0\0DISPLAY=\0XAUTHORITY=/x\0A=XDG_SESSION_ID=c9\0"s;
    EXPECT_EQ(ProcFs::GetEntryValue(env, "DISPLAY=", true), "") << "empty value, next entry not taken";
    EXPECT_EQ(ProcFs::GetEntryValue(env, "XDG_SESSION_ID=", false), "") << "inside another entry";
    EXPECT_EQ(ProcFs::GetEntryValue(env, "XAUTHORITY=", true), "XAUTHORITY=/x");
    EXPECT_EQ(ProcFs::GetEntryValue(env, "XAUTHORITY=", false), "/x");
    EXPECT_EQ(ProcFs::GetEntryValue("DISPLAY=:0"s, "DISPLAY=", false), ":0") << "last entry without NUL";

    EXPECT_EQ(ProcFs::GetArgumentAfter("./vlmagent\0--daemon\0--sid\0c2\0--logpath\0/l\0"s, "--sid"), "c2");
    EXPECT_EQ(ProcFs::GetArgumentAfter("./vlmagent\0--sid\0"s, "--sid"), "");
    EXPECT_EQ(ProcFs::GetArgumentAfter("./vlmagent\0--sidecar\0c2\0"s, "--sid"), "");
}

TEST(ProcFsTest, SessionDisplayComesFromTheSessionsOwnProcess) {
    TempDir root;
    Lay(root.Path(),
        {
            // Wrong real uid (effective 1000 does not count).
            {"100", Status("1001\t1000\t1000\t1000"), kGoodEnviron, "", ""},
            // Another session whose id begins like the query's.
            {"150", Status("1000\t1000\t1000\t1000"),
             "XDG_SESSION_ID=c22\0DISPLAY=:5\0XAUTHORITY=/five\0"s, "", ""},
            // Display without X authority.
            {"200", Status("1000\t1000\t1000\t1000"), "XDG_SESSION_ID=c2\0DISPLAY=:1\0"s, "", ""},
            // Only a Wayland display.
            {"300", Status("1000\t1000\t1000\t1000"),
             "WAYLAND_DISPLAY=wayland-0\0XDG_SESSION_ID=c2\0XAUTHORITY=/x\0"s, "", ""},
            // Not a process folder, though it would match.
            {"self", Status("1000\t1000\t1000\t1000"), "XDG_SESSION_ID=c2\0DISPLAY=:9\0XAUTHORITY=/nine\0"s, "",
             ""},
            {"400", Status("1000\t1000\t1000\t1000"), kGoodEnviron, "", ""},
        });
    std::ofstream(root.Path() / "500") << "a file, not a folder";

    std::string display = "stale";
    std::string xauthority = "stale";
    ProcFs::FindSessionDisplay({"c2", "1000"}, display, xauthority, root.Path());
    EXPECT_EQ(display, "DISPLAY=:1");
    EXPECT_EQ(xauthority, "XAUTHORITY=/run/user/1000/gdm/Xauthority");

    fs::remove_all(root.Path() / "400");
    ProcFs::FindSessionDisplay({"c2", "1000"}, display, xauthority, root.Path());
    EXPECT_EQ(display, "") << "only the process without X authority is left";
    EXPECT_EQ(xauthority, "");

    ProcFs::FindSessionDisplay({"c2", "1000"}, display, xauthority, root.Path() / "missing");
    EXPECT_EQ(display, "");
}

TEST(ProcFsTest, AgentsAreFoundByExecutableAndSessionArgument) {
    TempDir root;
    const std::string agent = "/opt/vlm/bin/vlmagent";
    const std::string agentCmd = "./vlmagent\0--daemon\0--sid\0c2\0--logpath\0/var/log\0--loglevel\0info\0"s;
    Lay(root.Path(), {
                         {"10", Status("1000\t1000\t1000\t1000"), "", agentCmd, agent},
                         {"11", Status("1000\t1000\t1000\t1000"), "", "./vlmagent\0--sid\0"s, agent},
                         {"12", Status("1000\t1000\t1000\t1000"), "", agentCmd, "/home/u/vlmagent"},
                         {"13", Status("65534\t65534\t65534\t65534"), "", "vlmagent\0--sid\0gdm-1\0"s, agent},
                         // Replaced on disk after it started.
                         {"14", Status("1000\t1000\t1000\t1000"), "", agentCmd, agent + " (deleted)"},
                         {"self", Status("0\t0\t0\t0"), "", agentCmd, agent},
                     });
    const auto agents = ProcFs::FindAgentProcesses(agent, root.Path());
    const std::map<int, ProcFs::AgentProcess> expected = {{10, {"c2", 1000}}, {13, {"gdm-1", 65534}}};
    EXPECT_EQ(agents, expected);
    EXPECT_TRUE(ProcFs::FindAgentProcesses(agent, root.Path() / "missing").empty());
}

TEST(ProcFsTest, RealProcessesAreReadFromProc) {
    // This program's own folder: its uid and the agent beside it.
    std::string display;
    std::string xauthority;
    ProcFs::FindSessionDisplay({"no-such-session", std::to_string(getuid())}, display, xauthority);
    EXPECT_EQ(display, "");
    const fs::path self = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(ProcFs::DefaultAgentExecutable(), self.parent_path() / "vlmagent");
    EXPECT_FALSE(ProcFs::ReadStringFromProc("/proc/self/status").empty());
    EXPECT_EQ(ProcFs::ReadWholeFile("/proc/self/no-such-file"), std::nullopt);
}

// The start time is counted from the last ")": the name may hold ") S 1".
TEST(ProcFsTest, StartTimeIsField22WhateverTheName) {
    TempDir root;
    auto write = [&](const std::string& pid, const std::string& text) {
        fs::create_directories(root.Path() / pid);
        std::ofstream(root.Path() / pid / "stat") << text;
    };
    write("10", "10 (a) S 1 0 0 0 0 -1 0 0 0 0 0 0 0 0 20 0 1 0 777 0 0\n");
    write("11", "11 (x) S 1 2 3) S 1 0 0 0 0 -1 0 0 0 0 0 0 0 0 20 0 1 0 888 0 0\n");
    write("12", "12 (short) S 1 0\n");
    write("13", "13 (bad) S 1 0 0 0 0 -1 0 0 0 0 0 0 0 0 20 0 1 0 12x 0 0\n");
    EXPECT_EQ(ProcFs::ReadStartTime(10, root.Path()), 777u);
    EXPECT_EQ(ProcFs::ReadStartTime(11, root.Path()), 888u);
    for (int pid : {12, 13, 14, 0, -1}) {
        EXPECT_EQ(ProcFs::ReadStartTime(pid, root.Path()), std::nullopt) << pid;
    }
    // A real process: this one, and it does not change.
    const auto self = ProcFs::ReadStartTime(getpid());
    ASSERT_TRUE(self.has_value());
    EXPECT_EQ(ProcFs::ReadStartTime(getpid()), self);
}

}  // namespace
