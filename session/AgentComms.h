#pragma once
// The daemon's end of the link to one session agent (vlmagent). It follows
// the sessions map to learn which agent process serves the active session,
// connects that agent's two channels as their client, reads general
// messages and frames on two reader threads and hands them to its owner
// through callbacks, and sends the owner's general messages to the agent.
//
// Threads: the session monitor (connects and switches), "VLMd-gm_reader"
// and "VLMd-img_reader". Lock order: the owner's agent mutex, then the
// write mutex; the sessions map's mutex, then the state mutex.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/GeneralMessage.h"
#include "common/PipeClient.h"
#include "session/PacketType.h"
#include "session/SessionInfo.h"
#include "session/SessionsMap.h"

class GeneralReader;
class ImgReader;

class AgentComms {
public:
    using ImageCallback = std::function<void(uint8_t* frame, size_t size)>;
    using GeneralCallback = std::function<void(const GeneralMessage&)>;
    using PacketCallback = std::function<void(PacketType type, const uint8_t* data, size_t size)>;

    static constexpr char kCommandPrefix[] = "ferrowcommand_";
    static constexpr char kImagePrefix[] = "ferrowimages_";
    static constexpr char kWaylandDetected[] = "<WAYLAND_DETECTED/>";
    static constexpr char kX11NotDetected[] = "<X11_NOT_DETECTED/>";

    // What the link asks the system about an agent process. The defaults
    // read /proc; tests stand in agents that are not processes.
    struct AgentProbe {
        // The real uid of the process, whose user owns its channels' FIFOs.
        std::function<std::optional<uid_t>(int pid)> owner;
        // False once the process is gone.
        std::function<bool(int pid)> alive;
    };
    static AgentProbe SystemProbe();

    struct Timing {
        // How long one channel waits for the agent to open its end.
        std::chrono::milliseconds connectDeadline{5000};
        // Pause after a failed switch, doubled up to the maximum.
        std::chrono::milliseconds firstRetryPause{100};
        std::chrono::milliseconds maxRetryPause{5000};
    };

    AgentComms(SessionsMap& sessionsMap, ImageCallback imageCallback, GeneralCallback generalCallback,
               PacketCallback packetCallback);
    AgentComms(SessionsMap& sessionsMap, ImageCallback imageCallback, GeneralCallback generalCallback,
               PacketCallback packetCallback, AgentProbe probe, Timing timing);
    // Stops the monitor and both readers; never waits for an agent that
    // does not come.
    ~AgentComms();
    AgentComms(const AgentComms&) = delete;
    AgentComms& operator=(const AgentComms&) = delete;

    // One command-channel message: the type word, then the data. False when
    // there is no connected agent or the send fails.
    bool SendGeneralMessage(const GeneralMessage& message);
    // The agent answers with its monitor list (message 8). Asked before the
    // first agent is connected, the request is sent once it is.
    bool RequestMonitorInfo();
    // The view id of the session whose agent is connected; -1 before the
    // first switch.
    int64_t GetActiveVid() const { return m_activeVid.load(); }
    // The pid of the agent whose channels are connected, -1 before.
    int GetConnectedPid() const;

    // The sessions map's change callback, on the guardian thread.
    void AgentChangeNotify(int agentPid);

private:
    void SessionMonitor();
    bool SwitchAgent(SessionsMap::Vid vid, const SessionInfo& entry);
    bool ConnectToAgent(int agentPid);
    bool ConnectIpc(int agentPid, const char* prefix, Ipc::PipeClient& channel);
    bool SendLocked(const GeneralMessage& message);  // under the write mutex
    // Destroys the image reader, then the general reader; under the write mutex.
    void DropReaders();

    std::mutex m_writeMutex;
    Ipc::PipeClient m_imageChannel;
    Ipc::PipeClient m_commandChannel;
    std::unique_ptr<ImgReader> m_imgReader;
    std::unique_ptr<GeneralReader> m_generalReader;
    ImageCallback m_imageCallback;
    GeneralCallback m_generalCallback;
    std::atomic<bool> m_running{true};
    SessionsMap& m_sessionsMap;
    SessionsMap::CallbackToken m_callbackToken = SessionsMap::kNoToken;
    int m_notifiedPid = -1;
    int m_connectedPid = -1;
    mutable std::mutex m_stateMutex;
    std::condition_variable m_stateCond;
    std::atomic<int64_t> m_activeVid{-1};
    std::string m_activeLoginSid;  // used by the monitor thread only
    std::atomic<bool> m_monitorInfoPending{false};
    PacketCallback m_packetCallback;
    AgentProbe m_probe;
    Timing m_timing;
    // Started last: it uses every member above.
    std::thread m_monitor;
};
