#pragma once
// The remote shell of one viewer session: a login shell as a child process
// whose input, output and error are pipes of the daemon. The session's
// reader queues command lines, scripts and breaks; the shell's own thread
// ("VLMd-Shell") writes them to the shell, reads its output, rewrites the
// prompt it asks the shell to print after each command into one line, and
// sends the output to the viewer.
//
// The shell thread waits in poll on the shell's pipes and a wake-up of its
// queue. It reads the shell's output only while the viewer's send queue
// has room, so a command that prints without end stalls in its own pipe
// instead of growing the daemon.
//
// A command's start is told by a marker the shell prints from a one-shot
// DEBUG trap, never by a signal, so shells of several sessions cannot get
// in each other's way.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/UniqueFd.h"
#include "session/SendShare.h"
#include "session/SessionSink.h"
#include "session/shell/ShellProcess.h"
#include "session/shell/ShellPrompt.h"
#include "session/shell/ShellText.h"

struct CommandElement {
    enum Kind : uint32_t { kText = 0, kScript = 1, kBreak = 2 };
    uint32_t kind = kText;
    std::string text;
};

class SysShell {
public:
    using UserLookup = ShellProcess::UserLookup;
    // Asked each time a shell opens, so that the shell runs as the owner of
    // the agent that serves the session then.
    using AgentSource = ShellProcess::AgentSource;

    static constexpr size_t kReadSize = 2047;
    static constexpr int kPromptWaitMs = ShellPrompt::kPromptWaitMs;
    static constexpr int kIdleWaitMs = 1000;
    // Wait between looks at the viewer's queue while it is full.
    static constexpr int kRoomWaitMs = 20;
    // Most of the viewer's text not yet taken by the shell.
    static constexpr size_t kMaxPendingInput = 1024u * 1024u;
    // A shell that ends this many times within the window is not started
    // again (a login shell that refuses to run would otherwise loop).
    static constexpr int kMaxQuickRestarts = 5;
    static constexpr std::chrono::seconds kQuickRestartWindow{10};

    static constexpr std::string_view kPromptBegin = ShellPrompt::kPromptBegin;
    static constexpr std::string_view kPromptEnd = ShellPrompt::kPromptEnd;
    static constexpr std::string_view kCommandMarker = ShellPrompt::kCommandMarker;
    static constexpr char kMarkerByte = ShellPrompt::kMarkerByte;

    explicit SysShell(SessionSink sink);
    // Stops the shell thread, which ends the shell and its processes.
    ~SysShell();
    SysShell(const SysShell&) = delete;
    SysShell& operator=(const SysShell&) = delete;

    // Called by the session's Init: where the agent whose owner the shell
    // runs as is found, unless `adminPrivileges` makes it a root shell.
    bool Init(AgentSource agent, bool adminPrivileges);
    // As above, always the agent `agentPid` as it runs now (0: none).
    bool Init(int agentPid, bool adminPrivileges);

    void Open(const std::string& id);
    void SendCommand(const std::string& id, bool isScript, const std::string& text);
    void Break(const std::string& id);
    void Close(const std::string& id);
    void SendError(std::string_view code, std::string_view text);
    // Ends the shell whatever its id (the session's connection has ended).
    void Stop();

    bool IsRunning() const { return m_running; }
    pid_t GetChildPid() const { return m_process.Pid(); }

    // Seams for tests.
    void SetProcRoot(std::filesystem::path root) { m_procRoot = std::move(root); }
    void SetUserLookup(UserLookup lookup) { m_userLookup = std::move(lookup); }
    void SetScriptFolder(std::filesystem::path folder) { m_scriptFolder = std::move(folder); }

    // The prompt command and its one-shot trap, as queued after each command.
    static std::string PromptCommand();
    // Rewrites every complete prompt in `text` into "\n\nuser@host:dir$".
    static void RewritePrompt(std::string& text);

private:
    using Clock = std::chrono::steady_clock;

    bool SetUserParameters();
    bool InitShell();
    void Execute();
    void StopChild();
    void RestartShell();
    void TerminateChildren();
    void Queue(CommandElement element);
    void QueuePrompt();
    void Wake();
    void TakeQueued();
    void FlushInput();
    void ReadOutput();
    void HandleOutput(std::string_view bytes, bool waitedEnough);
    void SendOutput(const std::string& text);
    void SendPacketText(uint32_t type, const std::string& text);
    std::string WriteScript(const std::string& script);

    SessionSink m_sink;
    // The shell's output; the shell thread stops reading while it is full.
    SendShare m_share{m_sink};
    bool m_initialized = false;
    bool m_adminPrivileges = true;
    AgentSource m_agent;

    std::string m_magicId;
    ShellUser m_user;
    std::atomic<bool> m_promptPending{false};
    std::thread m_thread;
    std::atomic<bool> m_running{false};

    std::mutex m_queueMutex;
    std::deque<CommandElement> m_queue;
    UniqueFd m_wake;  // eventfd

    // Shell thread only.
    ShellProcess m_process;
    std::string m_pendingInput;
    ShellPrompt m_prompt;
    ShellOutputDecoder m_decoder;
    std::deque<Clock::time_point> m_restarts;

    std::filesystem::path m_procRoot = "/proc";
    std::filesystem::path m_scriptFolder = "/var/tmp";
    UserLookup m_userLookup;
};
