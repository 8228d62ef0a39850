#include "session/shell/SysShell.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>

#include "common/Log.h"
#include "common/ProcFs.h"
#include "common/TextUtils.h"
#include "common/SystemInfo.h"
#include "common/TagText.h"
#include "session/PacketType.h"

namespace {

// Single-quoted for the shell.
std::string ShellQuote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    out.push_back('\'');
    return out;
}

}  // namespace

SysShell::SysShell(SessionSink sink)
    : m_sink(std::move(sink)), m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), m_userLookup(&ShellProcess::LookUpPasswd) {}

SysShell::~SysShell() {
    Stop();
}

void SysShell::Stop() {
    m_running = false;
    Wake();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

bool SysShell::Init(AgentSource agent, bool adminPrivileges) {
    if (!m_sink.send || !m_wake.Valid()) {
        return false;
    }
    m_adminPrivileges = adminPrivileges;
    m_agent = std::move(agent);
    m_initialized = true;
    return true;
}

bool SysShell::Init(int agentPid, bool adminPrivileges) {
    const ShellAgent agent{agentPid, ProcFs::ReadStartTime(agentPid, m_procRoot).value_or(0)};
    return Init([agent] { return agent; }, adminPrivileges);
}

void SysShell::Open(const std::string& id) {
    // An earlier shell ends first; its thread sees the cleared flag.
    m_running = false;
    Wake();
    if (m_thread.joinable()) {
        m_thread.join();
    }
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_queue.clear();
    }
    m_magicId = id;
    m_promptPending = false;
    if (!m_initialized || !SetUserParameters()) {
        SendError("0", "Shell not running or wrong shell id");
        return;
    }
    m_running = true;
    m_thread = std::thread(&SysShell::Execute, this);
    Queue({CommandElement::kText, "cd " + ShellQuote(m_user.home) + "\n"});
    QueuePrompt();
}

bool SysShell::SetUserParameters() {
    auto user = ShellProcess::ResolveUser(m_adminPrivileges, m_agent, m_procRoot, m_userLookup);
    if (!user) {
        return false;
    }
    m_user = std::move(*user);
    return true;
}

bool SysShell::InitShell() {
    if (!m_process.Start(m_user)) {
        SendError("3", "Error in creating pipes to shell process");
        return false;
    }
    m_pendingInput.clear();
    m_prompt.Reset();
    m_decoder = ShellOutputDecoder();
    LOG_INFO("Shell process {} started as user id {}.", m_process.Pid(), m_user.uid);
    return true;
}

void SysShell::StopChild() {
    m_process.Stop();
}

void SysShell::RestartShell() {
    StopChild();
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_queue.clear();
    }
    const auto now = Clock::now();
    m_restarts.push_back(now);
    while (!m_restarts.empty() && now - m_restarts.front() > kQuickRestartWindow) {
        m_restarts.pop_front();
    }
    if (static_cast<int>(m_restarts.size()) > kMaxQuickRestarts) {
        LOG_ERROR("Shell ended {} times within {} s -> not started again.", m_restarts.size(),
                  kQuickRestartWindow.count());
        SendError("3", "Error in creating pipes to shell process");
        m_running = false;
        return;
    }
    if (!InitShell()) {
        m_running = false;
        return;
    }
    SendPacketText(PT_RMT_SYS_SHELL_OPEN,
                   "<shelltype>normal</shelltype><magicid>" + m_magicId + "</magicid>");
    m_promptPending = false;
    Queue({CommandElement::kText, "cd " + ShellQuote(m_user.home) + "\n"});
    QueuePrompt();
}

void SysShell::Execute() {
    try {
        LOG_INFO("Starting Shell thread with id={}", GetThreadId());
        SetThreadName("VLMd-Shell");
        // A write into the input of a shell that has just ended must fail
        // with EPIPE, not raise SIGPIPE; the child gets a clean mask.
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
        if (!InitShell()) {
            m_running = false;
        }
        while (m_running) {
            TakeQueued();
            FlushInput();
            if (!m_running) {
                break;
            }
            // Replies to the viewer must not wait behind a shell printing
            // without end: its output is read only while its share has room.
            const bool room = m_share.HasRoom();
            const int timeout = m_prompt.WaitLeftMs(room ? kIdleWaitMs : kRoomWaitMs);
            pollfd fds[3] = {
                {m_process.Output(), static_cast<short>(room ? POLLIN : 0), 0},
                {m_process.Input(), static_cast<short>(m_pendingInput.empty() ? 0 : POLLOUT), 0},
                {m_wake.Get(), POLLIN, 0},
            };
            if (::poll(fds, 3, timeout) < 0 && errno != EINTR) {
                LOG_ERROR("Error while waiting for the shell: {}", errno);
                break;
            }
            if (fds[2].revents & POLLIN) {
                uint64_t count = 0;
                [[maybe_unused]] const ssize_t n = ::read(m_wake.Get(), &count, sizeof(count));
            }
            if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                ReadOutput();
            }
            if (m_prompt.WaitedEnough()) {
                HandleOutput({}, true);
            }
        }
    } catch (const std::exception& e) {
        LOG_ERROR("Shell thread failed: {}", e.what());
    }
    m_running = false;
    StopChild();
    LOG_INFO("Shell thread ended.");
}

void SysShell::Queue(CommandElement element) {
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_queue.push_back(std::move(element));
    }
    Wake();
}

void SysShell::QueuePrompt() {
    Queue({CommandElement::kText, PromptCommand()});
}

void SysShell::Wake() {
    if (m_wake.Valid()) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_wake.Get(), &one, sizeof(one));
    }
}

void SysShell::TakeQueued() {
    std::deque<CommandElement> taken;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        taken.swap(m_queue);
    }
    for (auto& element : taken) {
        if (element.kind == CommandElement::kBreak) {
            TerminateChildren();
            continue;
        }
        if (m_pendingInput.size() + element.text.size() > kMaxPendingInput) {
            LOG_ERROR("The shell takes no more input; {} bytes dropped.", element.text.size());
            continue;
        }
        m_pendingInput += element.text;
    }
}

void SysShell::FlushInput() {
    while (!m_pendingInput.empty() && m_process.Input() >= 0) {
        const ssize_t n = ::write(m_process.Input(), m_pendingInput.data(), m_pendingInput.size());
        if (n > 0) {
            m_pendingInput.erase(0, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        // The shell has gone; the end of its output restarts it.
        const int error = n < 0 ? errno : 0;
        if (error == EPIPE) {
            // Takes the blocked SIGPIPE this write left pending.
            sigset_t pipeSignal;
            sigemptyset(&pipeSignal);
            sigaddset(&pipeSignal, SIGPIPE);
            const timespec none{0, 0};
            while (sigtimedwait(&pipeSignal, nullptr, &none) < 0 && errno == EINTR) {
            }
        }
        LOG_ERROR("Error while writing to the shell: {}", error);
        m_pendingInput.clear();
        return;
    }
}

void SysShell::ReadOutput() {
    char buffer[kReadSize];
    const ssize_t n = ::read(m_process.Output(), buffer, sizeof(buffer));
    if (n > 0) {
        HandleOutput(std::string_view(buffer, static_cast<size_t>(n)), false);
        return;
    }
    if (n == 0) {
        if (m_prompt.Holding()) {
            HandleOutput({}, true);
        }
        RestartShell();
        return;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        LOG_ERROR("Error while reading stdout/err from shell pipe: {}", errno);
    }
}

void SysShell::HandleOutput(std::string_view bytes, bool waitedEnough) {
    size_t markers = 0;
    const std::optional<std::string> text = m_prompt.Take(bytes, waitedEnough, markers);
    // A command has started: the prompt that ends it is queued behind it.
    if (markers > 0 && m_promptPending.exchange(false)) {
        QueuePrompt();
    }
    if (!text || text->empty()) {
        return;
    }
    SendOutput(m_decoder.Decode(*text));
}

std::string SysShell::PromptCommand() {
    return ShellPrompt::Command();
}

void SysShell::RewritePrompt(std::string& text) {
    ShellPrompt::Rewrite(text);
}

void SysShell::SendOutput(const std::string& text) {
    if (text.empty()) {
        return;
    }
    // Called on the shell thread only, the one user of m_share.
    const std::string payload = "<magicid>" + m_magicId + "</magicid><data>" + XmlEscape(text) + "</data>";
    m_share.Send(PT_RMT_SYS_SHELL_DATA, reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
}

void SysShell::SendPacketText(uint32_t type, const std::string& text) {
    m_sink.send(type, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void SysShell::SendError(std::string_view code, std::string_view text) {
    SendPacketText(PT_SHELL_ERROR,
                   fmt::format("<magicid>{}</magicid><error>{}</error><errormsg>{}</errormsg>", m_magicId, code, text));
}

void SysShell::TerminateChildren() {
    m_process.TerminateChildren();
}

std::string SysShell::WriteScript(const std::string& script) {
    std::string path = (m_scriptFolder / "scriptXXXXXX").string();
    UniqueFd fd(::mkostemp(path.data(), O_CLOEXEC | O_NOFOLLOW));
    if (!fd.Valid()) {
        return {};
    }
    struct stat info{};
    const bool ok = ::fstat(fd.Get(), &info) == 0 && S_ISREG(info.st_mode) && ::fchmod(fd.Get(), 0700) == 0 &&
                    ::fchown(fd.Get(), m_user.uid, m_user.gid) == 0 && WriteAll(fd.Get(), script);
    if (!ok) {
        ::unlink(path.c_str());
        return {};
    }
    return path;
}

void SysShell::SendCommand(const std::string& id, bool isScript, const std::string& text) {
    if (id != m_magicId || !m_running) {
        LOG_ERROR("Shell not running or wrong shell id: {}", LogSafe(id));
        SendError("0", "Shell not running or wrong shell id");
        return;
    }
    std::string line = text;
    std::erase(line, '\r');
    // The echo is sent before the line is queued: the shell thread sends
    // the command's output as soon as bash answers, and the viewer shows
    // the line before what it printed.
    const auto sendEcho = [this](std::string echo) {
        std::erase(echo, '\n');
        SendPacketText(PT_RMT_SYS_SHELL_DATA,
                       "<magicid>" + m_magicId + "</magicid><data>" + XmlEscape(echo) + "\n</data>");
    };
    if (!isScript) {
        // Set before the line is queued: the shell thread may send it, and
        // meet the marker its first command prints, before this thread
        // goes on; a flag set after that would leave the line without the
        // prompt that ends it.
        m_promptPending = true;
        sendEcho(line);
        Queue({CommandElement::kText, line});
        return;
    }
    const std::string path = WriteScript(line);
    if (path.empty()) {
        LOG_ERROR("Cannot save the script file: {}", LogSafe(m_scriptFolder.string()));
        SendError("1", "Cannot save script file");
        return;
    }
    // The file goes whatever the script's exit status, which is then
    // given back to the shell as its last status.
    const std::string quoted = ShellQuote(path);
    const std::string command =
        quoted + "; vlm_script_status=$?; rm -f -- " + quoted + "; (exit $vlm_script_status)\n";
    sendEcho("Executing custom script as: " + command);
    Queue({CommandElement::kScript, command});
    QueuePrompt();
}

void SysShell::Break(const std::string& id) {
    if (id == m_magicId && m_running && m_process.Pid() > 0) {
        Queue({CommandElement::kBreak, {}});
        return;
    }
    LOG_ERROR("Shell not running or wrong shell id: {}", LogSafe(id));
}

void SysShell::Close(const std::string& id) {
    if (id == m_magicId && m_running) {
        m_running = false;
        LOG_INFO("Stopped shell with id: {}", LogSafe(id));
        Wake();
        if (m_thread.joinable()) {
            m_thread.join();
        }
        return;
    }
    LOG_ERROR("Shell not running or wrong shell id: {}", LogSafe(id));
}
