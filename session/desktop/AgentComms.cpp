#include "session/desktop/AgentComms.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

#include "common/Log.h"
#include "common/ProcFs.h"
#include "common/PipeChannel.h"
#include "common/SystemInfo.h"
#include "session/desktop/AgentLinkOwners.h"
#include "session/desktop/GeneralReader.h"
#include "session/desktop/ImgReader.h"

namespace {

// How often the wait for an agent's old channel ends looks again.
constexpr std::chrono::milliseconds kOldEndsPoll{10};

// The kind of viewer setting a message is (resume and suspend are one), or
// nothing for input.
std::optional<uint32_t> SettingKind(uint32_t type) {
    switch (static_cast<GeneralMessageType>(type)) {
        case GeneralMessageType::ResumeRemoteDesktop:
        case GeneralMessageType::SuspendRemoteDesktop:
            return static_cast<uint32_t>(GeneralMessageType::ResumeRemoteDesktop);
        case GeneralMessageType::ImageFormat:
        case GeneralMessageType::ImageQuality:
        case GeneralMessageType::SwitchMonitor:
            return type;
        default:
            return std::nullopt;
    }
}

}  // namespace

AgentComms::AgentProbe AgentComms::SystemProbe() {
    AgentProbe probe;
    probe.owner = [](int pid) -> std::optional<uid_t> {
        const std::string status =
            ProcFs::ReadStringFromProc(std::filesystem::path(ProcFs::kDefaultRoot) / std::to_string(pid) / "status");
        const std::string_view uid = ProcFs::GetStatusValue(status, "Uid:");
        uid_t value = 0;
        const auto [end, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), value);
        if (uid.empty() || ec != std::errc() || end != uid.data() + uid.size()) {
            return std::nullopt;
        }
        return value;
    };
    // EPERM still tells that the process exists.
    probe.alive = [](int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); };
    probe.holdsOpen = [](int pid, const std::vector<std::string>& paths) {
        return ProcessHoldsOpen(ProcFs::kDefaultRoot, pid, paths);
    };
    probe.startTime = [](int pid) { return ProcFs::ReadStartTime(pid); };
    return probe;
}

bool AgentComms::ProcessHoldsOpen(const std::string& procRoot, int pid, const std::vector<std::string>& paths) {
    std::error_code ec;
    std::filesystem::directory_iterator it(std::filesystem::path(procRoot) / std::to_string(pid) / "fd", ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::error_code linkError;
        const auto target = std::filesystem::read_symlink(it->path(), linkError);
        if (!linkError && std::find(paths.begin(), paths.end(), target.string()) != paths.end()) {
            return true;
        }
    }
    return false;
}

AgentComms::AgentComms(SessionsMap& sessionsMap, ImageCallback imageCallback, GeneralCallback generalCallback,
                       PacketCallback packetCallback)
    : AgentComms(sessionsMap, std::move(imageCallback), std::move(generalCallback), std::move(packetCallback),
                 SystemProbe(), Timing{}) {}

AgentComms::AgentComms(SessionsMap& sessionsMap, ImageCallback imageCallback, GeneralCallback generalCallback,
                       PacketCallback packetCallback, AgentProbe probe, Timing timing)
    : m_imageCallback(std::move(imageCallback)),
      m_generalCallback(std::move(generalCallback)),
      m_sessionsMap(sessionsMap),
      m_packetCallback(std::move(packetCallback)),
      m_probe(std::move(probe)),
      m_timing(timing),
      m_ownerToken(AgentLinkOwners::Instance().Register([this] { Poke(); })),
      m_writer([this] { Writer(); }),
      m_monitor([this] { SessionMonitor(); }) {
    m_callbackToken = m_sessionsMap.SetChangeCallback([this](int pid) { AgentChangeNotify(pid); });
}

AgentComms::~AgentComms() {
    // After this no notification runs or arrives.
    m_sessionsMap.ClearChangeCallback(m_callbackToken);
    m_running.store(false);
    Poke();
    if (m_monitor.joinable()) {
        m_monitor.join();
    }
    // Disconnecting ends a send the writer may be waiting in.
    DropLink();
    {
        std::lock_guard lock(m_sendMutex);
        m_sendQueue.clear();
    }
    m_sendCond.notify_all();
    if (m_writer.joinable()) {
        m_writer.join();
    }
    // Only now may another link of the same agent connect.
    AgentLinkOwners::Instance().Unregister(m_ownerToken);
}

int AgentComms::GetConnectedPid() const {
    std::lock_guard lock(m_stateMutex);
    return m_connectedPid;
}

void AgentComms::Poke() {
    {
        std::lock_guard lock(m_stateMutex);
        m_poked = true;
    }
    m_stateCond.notify_all();
}

void AgentComms::Enable() {
    // The viewer wants the monitor list of whatever agent comes first.
    m_monitorInfoPending.store(true);
    {
        std::lock_guard lock(m_stateMutex);
        m_enabled = true;
        m_poked = true;
    }
    m_stateCond.notify_all();
}

void AgentComms::SetImageWaitRelease(ImageWaitRelease release) {
    std::lock_guard lock(m_stateMutex);
    m_imageWaitRelease = std::move(release);
}

void AgentComms::AgentChangeNotify(int agentPid) {
    {
        std::lock_guard lock(m_stateMutex);
        if (agentPid == m_notifiedPid || !m_running.load()) {
            return;
        }
        LOG_INFO("APID: {}, AAPID: {}", agentPid, m_notifiedPid);
        m_notifiedPid = agentPid;
        m_poked = true;
    }
    m_stateCond.notify_all();
}

std::shared_ptr<AgentComms::Link> AgentComms::CurrentLink() const {
    std::lock_guard lock(m_linkMutex);
    return m_link;
}

void AgentComms::SessionMonitor() {
    auto& owners = AgentLinkOwners::Instance();
    try {
        auto pause = m_timing.firstRetryPause;
        bool retrying = false;
        auto linkedAt = std::chrono::steady_clock::now();
        while (m_running.load()) {
            int target = -1;
            bool enabled = false;
            {
                std::unique_lock lock(m_stateMutex);
                if (retrying) {
                    // An agent that cannot be reached now will not be reached
                    // a moment later either: wait, unless something changes.
                    if (!m_stateCond.wait_for(lock, pause, [this] { return m_poked; })) {
                        pause = std::min(pause * 2, m_timing.maxRetryPause);
                    }
                } else {
                    m_stateCond.wait(lock, [this] { return m_poked; });
                }
                m_poked = false;
                target = m_notifiedPid;
                enabled = m_enabled;
            }
            if (!m_running.load()) {
                break;
            }
            owners.Want(m_ownerToken, enabled ? std::max(target, 0) : 0);
            const auto link = CurrentLink();
            if (link && (link->broken.load() || link->pid != target || owners.ShouldYield(m_ownerToken))) {
                const bool broke = link->broken.load() && link->pid == target;
                if (!broke && link->pid == target) {
                    LOG_INFO("A newer viewer takes the desktop of agent {}.", link->pid);
                }
                const auto relinkPause = broke ? RelinkPause(link->pid, linkedAt) : std::chrono::milliseconds{0};
                DropLink();
                owners.Release(m_ownerToken);
                if (relinkPause.count() > 0) {
                    WaitRelinkPause(link->pid, relinkPause);
                    continue;  // the agent may have changed meanwhile
                }
            }
            retrying = false;
            if (CurrentLink() || !enabled || target <= 0) {
                continue;
            }
            if (!owners.TryHold(m_ownerToken)) {
                continue;  // woken when the holder leaves
            }
            const auto [vid, entry] = m_sessionsMap.FindByAgentPid(target);
            if (vid != SessionsMap::kNoVid && entry.agentPid != 0 && entry.graphics != kGraphicsX11) {
                ReportNoX11(entry.graphics);
                owners.Release(m_ownerToken);
                continue;
            }
            // The pid may have gone to another process since the map was made.
            const bool sameProcess = entry.agentStart == 0 || !m_probe.startTime ||
                                     m_probe.startTime(entry.agentPid) == entry.agentStart;
            if (vid != SessionsMap::kNoVid && entry.agentPid != 0 && sameProcess && SwitchAgent(vid, entry)) {
                std::lock_guard lock(m_stateMutex);
                m_connectedPid = entry.agentPid;
                pause = m_timing.firstRetryPause;
                linkedAt = std::chrono::steady_clock::now();
                continue;
            }
            owners.Release(m_ownerToken);
            retrying = true;
        }
    } catch (const std::exception& e) {
        LOG_ERROR("Agent session monitor failed: {}", e.what());
    }
}

bool AgentComms::SwitchAgent(SessionsMap::Vid vid, const SessionInfo& entry) {
    if (entry.graphics != kGraphicsX11) {
        return false;  // the monitor reports it instead
    }
    LOG_INFO("Agent switch to PID: {}", entry.agentPid);
    auto link = ConnectToAgent(entry.agentPid);
    if (!link) {
        return false;
    }
    if (entry.graphics == kGraphicsX11) {
        // Published and given the settings in one step: whatever the viewer
        // sends from now on is queued after them.
        std::lock_guard sendLock(m_sendMutex);
        {
            std::lock_guard lock(m_linkMutex);
            m_link = link;
        }
        const bool asked = m_monitorInfoPending.exchange(false);
        const bool later = !m_activeLoginSid.empty();
        constexpr auto kDesktopState = static_cast<uint32_t>(GeneralMessageType::ResumeRemoteDesktop);
        for (const auto& [type, message] : m_viewerSettings) {
            if (type != kDesktopState) {
                EnqueueLocked(link, message);
            }
        }
        // A new agent after an earlier one must learn the monitors again;
        // the viewer may also have asked before the first agent was reached.
        if (later || asked) {
            EnqueueLocked(link, GeneralMessage{static_cast<uint32_t>(GeneralMessageType::RequestMonitorInfo), {}});
        }
        // Every connection starts suspended: the viewer's own resume or
        // suspend holds; a later agent of a viewer that never said is told
        // to capture, as the earlier one was.
        if (const auto state = m_viewerSettings.find(kDesktopState); state != m_viewerSettings.end()) {
            EnqueueLocked(link, state->second);
        } else if (later) {
            LOG_INFO("Sending 'Resume Desktop' command.");
            EnqueueLocked(link, GeneralMessage{kDesktopState, {}});
        }
        m_activeVid.store(vid);
        m_activeLoginSid = entry.sid;
        LOG_DEBUG("Re-init OK (with X).");
        LOG_INFO("Agent switch ends.");
        return true;
    }
    return false;
}

void AgentComms::ReportNoX11(uint32_t graphics) {
    const bool wayland = graphics == kGraphicsWayland;
    if (wayland) {
        LOG_DEBUG("Wayland system detected.");
    } else {
        LOG_DEBUG("No graphics system detected.");
    }
    const std::string_view status = wayland ? kWaylandDetected : kX11NotDetected;
    if (m_packetCallback) {
        m_packetCallback(PT_CAPTURE_STATUS, reinterpret_cast<const uint8_t*>(status.data()), status.size());
    }
    LOG_DEBUG("Not linked (no X).");
}

std::chrono::milliseconds AgentComms::RelinkPause(int pid, std::chrono::steady_clock::time_point linkedAt) {
    if (std::chrono::steady_clock::now() - linkedAt >= m_timing.linkLasted) {
        m_relinkPause = std::chrono::milliseconds{0};
    }
    if (m_relinkPause.count() == 0) {
        // The first break of a burst: made again at once, as an agent that
        // restarted its channels expects.
        LOG_INFO("Link to agent {} broke; connecting again.", pid);
        m_relinkPause = m_timing.relinkFirstPause;
        return std::chrono::milliseconds{0};
    }
    const auto pause = m_relinkPause;
    if (pause == m_timing.relinkFirstPause) {
        LOG_WARNING("Link to agent {} breaks again soon after it was made; it is made again after pauses of up "
                    "to {} ms.",
                    pid, m_timing.relinkMaxPause.count());
    }
    m_relinkPause = std::min(m_relinkPause * 2, m_timing.relinkMaxPause);
    return pause;
}

void AgentComms::WaitRelinkPause(int pid, std::chrono::milliseconds pause) {
    std::unique_lock lock(m_stateMutex);
    m_stateCond.wait_for(lock, pause, [this, pid] { return !m_running.load() || m_notifiedPid != pid; });
    // Whatever poked meanwhile is looked at by the next turn.
    m_poked = true;
}

bool AgentComms::WaitForOldEndsClosed(int agentPid) {
    if (!m_probe.holdsOpen) {
        return true;
    }
    // The agent's write ends: while one is open, a reader opened now would
    // get what the agent still sends to the old connection, then its end.
    const std::vector<std::string> paths{
        fmt::format("{}{}{}2", Ipc::kPipePathPrefix, kCommandPrefix, agentPid),
        fmt::format("{}{}{}2", Ipc::kPipePathPrefix, kImagePrefix, agentPid)};
    const auto deadline = std::chrono::steady_clock::now() + m_timing.oldEndsWait;
    while (m_probe.holdsOpen(agentPid, paths)) {
        if (!m_running.load() || !m_probe.alive(agentPid)) {
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            LOG_INFO("Agent {} still holds channel ends; connecting all the same.", agentPid);
            return true;
        }
        std::this_thread::sleep_for(kOldEndsPoll);
    }
    return true;
}

std::shared_ptr<AgentComms::Link> AgentComms::ConnectToAgent(int agentPid) {
    if (!WaitForOldEndsClosed(agentPid)) {
        return nullptr;
    }
    auto link = std::make_shared<Link>();
    link->pid = agentPid;
    if (!ConnectIpc(agentPid, kCommandPrefix, link->commandChannel)) {
        LOG_INFO("Not connected to general commands IPC channels");
        return nullptr;
    }
    LOG_INFO("Connected to general commands IPC channels");
    if (!ConnectIpc(agentPid, kImagePrefix, link->imageChannel)) {
        LOG_INFO("Not connected to image IPC channels");
        // The agent would otherwise wait on a command channel nobody reads.
        link->commandChannel.Disconnect();
        return nullptr;
    }
    LOG_INFO("Connected new IPC channels.");
    link->commandChannel.SetSendTimeout(m_timing.sendDeadline);
    Link* raw = link.get();
    const auto ended = [this, raw] {
        raw->broken.store(true);
        Poke();
    };
    link->imgReader = std::make_unique<ImgReader>(link->imageChannel, m_imageCallback, ended);
    link->generalReader = std::make_unique<GeneralReader>(link->commandChannel, m_generalCallback, ended);
    LOG_INFO("Agent IPC connected.");
    return link;
}

bool AgentComms::ConnectIpc(int agentPid, const char* prefix, Ipc::PipeClient& channel) {
    const std::string name = fmt::format("{}{}", prefix, agentPid);
    LOG_INFO("Connecting to Agent-Daemon channel {}.", name);
    // The FIFOs are the agent's, made by its user; anything else there is
    // refused by the channel.
    const std::optional<uid_t> owner = m_probe.owner(agentPid);
    if (!owner) {
        LOG_ERROR("Agent process {} is gone; channel {} not connected.", agentPid, name);
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + m_timing.connectDeadline;
    return channel.Connect(name, *owner, [this, agentPid, deadline] {
        return m_running.load() && std::chrono::steady_clock::now() < deadline && m_probe.alive(agentPid);
    });
}

bool AgentComms::SendGeneralMessage(const GeneralMessage& message) {
    std::lock_guard lock(m_sendMutex);
    KeepViewerSettingLocked(message);
    return EnqueueLocked(CurrentLink(), message);
}

void AgentComms::KeepViewerSetting(const GeneralMessage& message) {
    std::lock_guard lock(m_sendMutex);
    KeepViewerSettingLocked(message);
}

void AgentComms::KeepViewerSettingLocked(const GeneralMessage& message) {
    if (const auto kind = SettingKind(message.type)) {
        m_viewerSettings[*kind] = message;
    }
}

bool AgentComms::EnqueueLocked(const std::shared_ptr<Link>& link, const GeneralMessage& message) {
    if (!link || link->broken.load() || !m_running.load()) {
        return false;
    }
    const size_t size = message.data.size();
    if (const auto kind = SettingKind(message.type)) {
        // Only the newest of a kind counts, so settings need no room of
        // their own and are never dropped.
        for (auto it = m_sendQueue.begin(); it != m_sendQueue.end(); ++it) {
            if (it->link == link && SettingKind(it->message.type) == kind) {
                m_queuedBytes -= it->message.data.size();
                m_sendQueue.erase(it);
                break;
            }
        }
    } else if (m_sendQueue.size() >= kMaxQueuedMessages ||
               (!m_sendQueue.empty() && m_queuedBytes + size > kMaxQueuedBytes)) {
        if (!m_dropping) {
            LOG_WARNING("Agent {} does not take its messages; input for it is dropped until it does.", link->pid);
            m_dropping = true;
        }
        return false;
    }
    m_sendQueue.push_back(Outgoing{link, message});
    m_queuedBytes += size;
    m_sendCond.notify_one();
    return true;
}

void AgentComms::Writer() {
    SetThreadName("VLMd-gm_writer");
    std::unique_lock lock(m_sendMutex);
    for (;;) {
        m_sendCond.wait(lock, [this] { return !m_running.load() || !m_sendQueue.empty(); });
        if (!m_running.load()) {
            return;
        }
        Outgoing next = std::move(m_sendQueue.front());
        m_sendQueue.pop_front();
        m_queuedBytes -= next.message.data.size();
        if (m_sendQueue.empty()) {
            m_dropping = false;  // the agent has taken all that was left
        }
        lock.unlock();
        try {
            SendOn(next.link, next.message);
        } catch (const std::exception& e) {
            LOG_ERROR("Message {} to agent {} failed: {}", next.message.type, next.link->pid, e.what());
        }
        next.link.reset();
        lock.lock();
    }
}

bool AgentComms::SendOn(const std::shared_ptr<Link>& link, const GeneralMessage& message) {
    if (!link || link->broken.load()) {
        return false;
    }
    if (link->commandChannel.Send(
            GeneralMessage::Build(static_cast<GeneralMessageType>(message.type), message.data))) {
        return true;
    }
    LOG_ERROR("Message {} not delivered to agent {}; the link is made again.", message.type, link->pid);
    link->broken.store(true);
    Poke();
    return false;
}

bool AgentComms::RequestMonitorInfo() {
    std::lock_guard lock(m_sendMutex);
    const auto link = CurrentLink();
    if (!link) {
        // Sent by the next switch.
        m_monitorInfoPending.store(true);
        return false;
    }
    return EnqueueLocked(link, GeneralMessage{static_cast<uint32_t>(GeneralMessageType::RequestMonitorInfo), {}});
}

void AgentComms::DropLink() {
    std::shared_ptr<Link> link;
    {
        std::lock_guard lock(m_linkMutex);
        link = std::move(m_link);
    }
    ImageWaitRelease release;
    {
        std::lock_guard lock(m_stateMutex);
        m_connectedPid = -1;
        release = m_imageWaitRelease;
    }
    m_activeVid.store(-1);
    if (!link) {
        return;
    }
    link->broken.store(true);
    if (release) {
        release(true);
    }
    // Disconnecting wakes both readers; the image reader may be in a relay
    // that the release above has ended.
    link->imageChannel.Disconnect();
    link->commandChannel.Disconnect();
    link->imgReader.reset();
    link->generalReader.reset();
    if (release) {
        release(false);
    }
    LOG_INFO("Disconnected IPC channels.");
}
