#include "session/AgentComms.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string_view>

#include <fmt/format.h>

#include "common/Log.h"
#include "common/ProcFs.h"
#include "session/GeneralReader.h"
#include "session/ImgReader.h"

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
    return probe;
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
      m_monitor([this] { SessionMonitor(); }) {
    m_callbackToken = m_sessionsMap.SetChangeCallback([this](int pid) { AgentChangeNotify(pid); });
}

AgentComms::~AgentComms() {
    // After this no notification runs or arrives.
    m_sessionsMap.ClearChangeCallback(m_callbackToken);
    m_running.store(false);
    {
        // The two differ, so the monitor leaves its wait and ends; a
        // connect in progress sees the running flag and gives up.
        std::lock_guard lock(m_stateMutex);
        m_notifiedPid = -1;
        m_connectedPid = 0;
    }
    m_stateCond.notify_all();
    if (m_monitor.joinable()) {
        m_monitor.join();
    }
    std::lock_guard lock(m_writeMutex);
    DropReaders();
}

int AgentComms::GetConnectedPid() const {
    std::lock_guard lock(m_stateMutex);
    return m_connectedPid;
}

void AgentComms::AgentChangeNotify(int agentPid) {
    {
        std::lock_guard lock(m_stateMutex);
        if (agentPid == m_notifiedPid || !m_running.load()) {
            return;
        }
        LOG_INFO("APID: {}, AAPID: {}", agentPid, m_notifiedPid);
        m_notifiedPid = agentPid;
    }
    m_stateCond.notify_all();
}

void AgentComms::SessionMonitor() {
    try {
        auto pause = m_timing.firstRetryPause;
        while (m_running.load()) {
            int pid = -1;
            {
                std::unique_lock lock(m_stateMutex);
                m_stateCond.wait(lock, [this] { return m_notifiedPid != m_connectedPid; });
                if (m_notifiedPid == -1) {
                    m_running.store(false);
                    break;
                }
                pid = m_notifiedPid;
            }
            const auto [vid, entry] = m_sessionsMap.FindByAgentPid(pid);
            if (vid != SessionsMap::kNoVid && entry.agentPid != 0 && SwitchAgent(vid, entry)) {
                std::lock_guard lock(m_stateMutex);
                m_connectedPid = entry.agentPid;
                pause = m_timing.firstRetryPause;
                continue;
            }
            // An agent that cannot be reached now will not be reached a
            // moment later either: wait, unless another pid or the end comes.
            std::unique_lock lock(m_stateMutex);
            m_stateCond.wait_for(lock, pause, [this, pid] { return m_notifiedPid != pid; });
            pause = std::min(pause * 2, m_timing.maxRetryPause);
        }
    } catch (const std::exception& e) {
        LOG_ERROR("Agent session monitor failed: {}", e.what());
    }
}

bool AgentComms::SwitchAgent(SessionsMap::Vid vid, const SessionInfo& entry) {
    LOG_INFO("Agent switch to PID: {}", entry.agentPid);
    if (!ConnectToAgent(entry.agentPid)) {
        return false;
    }
    if (entry.graphics == kGraphicsX11) {
        // A new agent after an earlier one starts suspended: it must learn
        // the monitors again and be told to capture.
        if (!m_activeLoginSid.empty()) {
            RequestMonitorInfo();
            LOG_INFO("Sending 'Resume Desktop' command.");
            SendGeneralMessage(GeneralMessage{static_cast<uint32_t>(GeneralMessageType::ResumeRemoteDesktop), {}});
        } else if (m_monitorInfoPending.exchange(false)) {
            // The viewer asked before the first agent was reached.
            RequestMonitorInfo();
        }
        m_activeVid.store(vid);
        m_activeLoginSid = entry.sid;
        LOG_DEBUG("Re-init OK (with X).");
        LOG_INFO("Agent switch ends.");
        return true;
    }
    const bool wayland = entry.graphics == kGraphicsWayland;
    if (wayland) {
        LOG_DEBUG("Wayland system detected.");
    } else {
        LOG_DEBUG("No graphics system detected.");
    }
    m_activeVid.store(vid);
    m_activeLoginSid = entry.sid;
    const std::string_view status = wayland ? kWaylandDetected : kX11NotDetected;
    if (m_packetCallback) {
        m_packetCallback(PT_CAPTURE_STATUS, reinterpret_cast<const uint8_t*>(status.data()), status.size());
    }
    LOG_DEBUG("Re-init OK (no X).");
    LOG_INFO("Agent switch ends.");
    return true;
}

bool AgentComms::ConnectToAgent(int agentPid) {
    std::lock_guard lock(m_writeMutex);
    LOG_INFO("Locked GM write.");
    DropReaders();
    LOG_INFO("Disconnected IPC channels.");
    if (!ConnectIpc(agentPid, kCommandPrefix, m_commandChannel)) {
        LOG_INFO("Not connected to general commands IPC channels");
        return false;
    }
    LOG_INFO("Connected to general commands IPC channels");
    if (!ConnectIpc(agentPid, kImagePrefix, m_imageChannel)) {
        LOG_INFO("Not connected to image IPC channels");
        // The agent would otherwise wait on a command channel nobody reads.
        m_commandChannel.Disconnect();
        return false;
    }
    LOG_INFO("Connected new IPC channels.");
    m_imgReader = std::make_unique<ImgReader>(m_imageChannel, m_imageCallback);
    m_generalReader = std::make_unique<GeneralReader>(m_commandChannel, m_generalCallback);
    LOG_INFO("Agent IPC connected.");
    return true;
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
    std::lock_guard lock(m_writeMutex);
    return SendLocked(message);
}

bool AgentComms::SendLocked(const GeneralMessage& message) {
    if (!m_generalReader) {
        return false;
    }
    return m_commandChannel.Send(GeneralMessage::Build(static_cast<GeneralMessageType>(message.type), message.data));
}

bool AgentComms::RequestMonitorInfo() {
    std::lock_guard lock(m_writeMutex);
    if (!m_generalReader && m_activeVid.load() < 0) {
        // Seen by the first switch, which makes the readers under this mutex.
        m_monitorInfoPending.store(true);
        return false;
    }
    return SendLocked(GeneralMessage{static_cast<uint32_t>(GeneralMessageType::RequestMonitorInfo), {}});
}

void AgentComms::DropReaders() {
    m_imgReader.reset();
    m_generalReader.reset();
}
