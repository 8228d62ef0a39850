#pragma once
// Shared pieces of the vlmagent black-box suites: the agent run as a child
// against a real X server, with its log folder, the tool stand-ins' call
// log, and the daemon side of its channels.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/TagText.h"
#include "tests/support/AgentDaemonSide.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/XServer.h"

namespace agent_bb {

using namespace std::chrono_literals;

inline bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

inline std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The value of the first element of the name ("" when there is none).
inline std::string Tag(std::string_view text, std::string_view name)
{
    std::string value;
    FindTag(text, name, value);
    return value;
}

// One input record that moves the pointer to the normalised position.
inline std::vector<uint8_t> MoveRecord(uint32_t sequence, uint16_t x, uint16_t y)
{
    ControlCommand move;
    move.sequence = sequence;
    move.type = static_cast<uint8_t>(ControlCommandType::Mouse);
    move.flags = 0x0001;
    move.value = uint32_t{y} << 16 | x;
    move.checksum = move.ComputeChecksum();
    const auto bytes = move.Serialize();
    return {bytes.begin(), bytes.end()};
}

inline std::vector<uint8_t> ImageRequestBytes(uint32_t width, uint32_t height, uint8_t format)
{
    ImageRequest r;
    r.width = width;
    r.height = height;
    r.formatId = format;
    r.checksum = r.ComputeChecksum();
    const auto bytes = r.Serialize();
    return {bytes.begin(), bytes.end()};
}

inline std::string AgentPath() { return std::string(VLM_BIN_DIR) + "/vlmagent"; }

// One vlmagent with its own log folder and stand-in call log.
class Agent {
public:
    explicit Agent(const XServer* server, std::vector<std::string> extraArgs = {},
                   std::vector<std::pair<std::string, std::string>> env = {})
    {
        std::vector<std::string> args = {"--daemon", "--sid", "7", "--loglevel", "trace", "--logpath",
                                         m_dir.Str()};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        env.emplace_back("VLM_STUB_LOG", (m_dir.Path() / "calls").string());
        if (server != nullptr) {
            for (auto& e : server->Env()) env.push_back(e);
        }
        m_process = std::make_unique<DaemonProcess>(AgentPath(), args, m_dir.Path(), env);
    }
    ~Agent()
    {
        if (m_process && m_process->Started()) {
            kill(m_process->Pid(), SIGTERM);
            m_process->Wait(10s);
        }
    }
    pid_t Pid() const { return m_process->Pid(); }
    DaemonProcess& Process() { return *m_process; }
    std::string AllLogs() const
    {
        std::string text;
        for (const auto& entry : std::filesystem::directory_iterator(m_dir.Path())) {
            if (entry.path().extension() == ".log") text += ReadFile(entry.path());
        }
        return text;
    }
    bool WaitLog(const std::string& text, std::chrono::milliseconds limit = 20s) const
    {
        return WaitFor([&] { return AllLogs().find(text) != std::string::npos; }, limit);
    }
    size_t CountLog(const std::string& text) const
    {
        const std::string all = AllLogs();
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }
    std::string Calls() const { return ReadFile(m_dir.Path() / "calls"); }
    // SIGTERM, then the exit code (-1 when it did not end in time).
    int Terminate()
    {
        kill(m_process->Pid(), SIGTERM);
        return m_process->Wait(10s) ? m_process->ExitCode() : -1;
    }
    const TempDir& Dir() const { return m_dir; }

private:
    TempDir m_dir;
    std::unique_ptr<DaemonProcess> m_process;
};

// An Xvfb and an agent connected to a daemon side.
class ConnectedAgent : public ::testing::Test {
protected:
    void StartOn(std::unique_ptr<XServer> server)
    {
        m_server = std::move(server);
        ASSERT_TRUE(m_server);
        m_agent = std::make_unique<Agent>(m_server.get());
        m_daemon = std::make_unique<AgentDaemonSide>(m_agent->Pid());
        ASSERT_TRUE(m_daemon->Connect()) << m_agent->AllLogs();
        // This side's opens can end before the agent's last one: a test that
        // left at once would leave the agent opening a FIFO nobody reads.
        ASSERT_TRUE(m_agent->WaitLog("Connected to IPC channels")) << m_agent->AllLogs();
    }
    void StartXvfb(unsigned width = 800, unsigned height = 600, unsigned depth = 24,
                   const std::vector<std::string>& extraArgs = {})
    {
        std::string why;
        auto server = XServer::StartXvfbAtDepth(width, height, depth, &why, extraArgs);
        if (!server) GTEST_SKIP() << why;
        StartOn(std::move(server));
    }
    void TearDown() override
    {
        m_daemon.reset();
        m_agent.reset();
        m_server.reset();
    }

    std::unique_ptr<XServer> m_server;
    std::unique_ptr<Agent> m_agent;
    std::unique_ptr<AgentDaemonSide> m_daemon;
};

}  // namespace agent_bb
