#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/DisableBaseAgentCommand.h"
#include "common/RebootSystemCommand.h"
#include "common/RestartBaseAgentCommand.h"
#include "common/ShutDownSystemCommand.h"
#include "common/StopBaseAgentCommand.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// Runs every command against the recording stand-ins of tests/support/bin,
// and refuses to run at all when one is missing: a power command must never
// reach the real tool. The log is captured by swapping the default logger,
// never by editing the sink list of a logger other threads may be using.
class SystemCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path bin = fs::path(VLM_SUPPORT_DIR) / "bin";
        for (const char* tool : {"systemctl", "reboot", "shutdown"}) {
            ASSERT_EQ(::access((bin / tool).c_str(), X_OK), 0) << "stand-in missing: " << tool;
        }
        m_log = m_dir.Path() / "calls.log";
        SaveEnv("PATH");
        SaveEnv("VLM_STUB_LOG");
        SaveEnv("VLM_STUB_RC_systemctl");
        SaveEnv("VLM_STUB_OUT_systemctl");
        ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
        ::setenv("VLM_STUB_LOG", m_log.c_str(), 1);
        m_capture.emplace();
    }

    void TearDown() override {
        m_capture.reset();
        for (const auto& [name, value] : m_saved) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

    void SaveEnv(const char* name) {
        const char* v = std::getenv(name);
        m_saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }

    std::vector<std::string> Calls() const {
        std::vector<std::string> lines;
        std::ifstream in(m_log);
        for (std::string l; std::getline(in, l);) {
            lines.push_back(l);
        }
        return lines;
    }

    // Forgets what was logged and run so far.
    void StartOver() {
        m_capture.reset();
        m_capture.emplace();
        std::error_code ec;
        fs::remove(m_log, ec);
    }

    bool Logged(const std::string& text) const {
        const auto lines = m_capture->Messages();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }

    TempDir m_dir;
    fs::path m_log;
    std::optional<LogCapture> m_capture;
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

struct Case {
    std::function<std::unique_ptr<ICommand>()> make;
    const char* display;
    const char* call;  // as the stand-in records it
    bool announced;    // logs "Executing: ..."
};

const Case kCases[] = {
    {[] { return std::make_unique<RestartBaseAgentCommand>(); }, "RestartBaseAgent Command",
     "systemctl --no-block restart vlm_ferrow_daemon.service", true},
    {[] { return std::make_unique<StopBaseAgentCommand>(); }, "StopBaseAgent Command",
     "systemctl --no-block stop vlm_ferrow_daemon.service", true},
    {[] { return std::make_unique<DisableBaseAgentCommand>(); }, "DisableBaseAgent Command",
     "systemctl disable vlm_ferrow_daemon.service", true},
    {[] { return std::make_unique<RebootSystemCommand>(); }, "RebootSystem Command", "reboot", true},
    {[] { return std::make_unique<RebootSystemCommand>(1); }, "RebootSystem Command", "reboot -f", true},
    // Only the low byte of the force value counts.
    {[] { return std::make_unique<RebootSystemCommand>(0x100); }, "RebootSystem Command", "reboot", true},
    {[] { return std::make_unique<ShutDownSystemCommand>(); }, "ShutDownSystem Command", "shutdown -h now", false},
    {[] { return std::make_unique<ShutDownSystemCommand>(7); }, "ShutDownSystem Command", "systemctl -f -f poweroff",
     false},
};

}  // namespace

// The stand-ins print nothing, as the real tools do on success: exit status
// 0 must count as success.
TEST_F(SystemCommandTest, EachCommandRunsItsProgramAndSucceedsSilently) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.call);
        StartOver();

        auto cmd = c.make();
        EXPECT_EQ(cmd->ToString(), c.display);
        EXPECT_TRUE(cmd->Execute());
        EXPECT_EQ(Calls(), std::vector<std::string>{c.call});
        EXPECT_EQ(Logged(std::string("Executing: ") + c.call), c.announced);
        EXPECT_EQ(Logged("Executing:"), c.announced);
        EXPECT_TRUE(Logged("Command executed successfully"));
    }
}

TEST_F(SystemCommandTest, FailureIsTheExitStatusNotTheOutput) {
    // Fails with output on standard output: still a failure.
    ::setenv("VLM_STUB_RC_systemctl", "5", 1);
    ::setenv("VLM_STUB_OUT_systemctl", "Failed to stop unit", 1);
    StopBaseAgentCommand stop;
    EXPECT_FALSE(stop.Execute());
    EXPECT_FALSE(Logged("Command executed successfully"));
    EXPECT_TRUE(Logged("exit status 5"));
    EXPECT_EQ(Calls().size(), 1u);
}

TEST_F(SystemCommandTest, AMissingProgramIsAFailure) {
    ::setenv("PATH", m_dir.Str().c_str(), 1);  // nothing to run there
    DisableBaseAgentCommand disable;
    EXPECT_FALSE(disable.Execute());
    EXPECT_FALSE(Logged("Command executed successfully"));
}
