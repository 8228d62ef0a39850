#pragma once
// The daemon's end of the link to one session agent (vlmagent). It follows
// the sessions map to learn which agent process serves the active session,
// connects that agent's two channels as their client, reads general
// messages and frames on two reader threads and hands them to its owner
// through callbacks, and sends the owner's general messages to the agent.
//
// It connects only once enabled (the viewer's connection is established),
// and whenever the agent is there: when the map first reports it, again
// after the link broke (a reader ended, or the agent took no data within
// the send deadline), and after another viewer's link of the same agent
// left (see AgentLinkOwners).
//
// Messages for the agent wait in a bounded queue for the writer thread, so
// the caller (the session's reader) never waits on the agent. The viewer's
// settings are coalesced there and never dropped; input that finds the
// queue full is dropped, with one log line until the agent reads again. A
// new link gets the viewer's newest settings first: the link is published
// and the settings are queued for it under the queue's lock, so a setting
// the viewer sends meanwhile follows them rather than being overwritten. Before connecting it waits until the agent
// has closed the ends of any earlier connection, so that a new link never
// meets the data or the end of an old one.
//
// Threads: the session monitor (connects and switches), "VLMd-gm_writer",
// "VLMd-gm_reader" and "VLMd-img_reader". No lock is held across a
// connect, a send's wait or a join: the link mutex guards only the pointer
// to the current link. Lock order: the sessions map's mutex or the owners'
// mutex, then the state mutex; the queue's mutex, then the link mutex.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
    // What may wait for an agent that does not read: room for the largest
    // message a channel carries (a clipboard) and then some.
    static constexpr size_t kMaxQueuedBytes = 16u << 20;
    static constexpr size_t kMaxQueuedMessages = 4096;

    // What the link asks the system about an agent process. The defaults
    // read /proc; tests stand in agents that are not processes.
    struct AgentProbe {
        // The real uid of the process, whose user owns its channels' FIFOs.
        std::function<std::optional<uid_t>(int pid)> owner;
        // False once the process is gone.
        std::function<bool(int pid)> alive;
        // True while the process has any of these paths open.
        std::function<bool(int pid, const std::vector<std::string>& paths)> holdsOpen;
        // The process's start time, to tell the agent the map names from a
        // later process with its pid; unset, nothing is compared.
        std::function<std::optional<uint64_t>(int pid)> startTime;
    };
    // Whether the process of `pid`, seen under `procRoot`, has any of the
    // paths open (its fd table; false when it cannot be read).
    static bool ProcessHoldsOpen(const std::string& procRoot, int pid, const std::vector<std::string>& paths);
    static AgentProbe SystemProbe();

    struct Timing {
        // How long one channel waits for the agent to open its end.
        std::chrono::milliseconds connectDeadline{5000};
        // Pause after a failed switch, doubled up to the maximum.
        std::chrono::milliseconds firstRetryPause{100};
        std::chrono::milliseconds maxRetryPause{5000};
        // How long a message to the agent may wait for it to read; past it
        // the link is dropped and made again.
        std::chrono::milliseconds sendDeadline{3000};
        // How long a connect waits for the agent to close the ends of an
        // earlier connection; past it, it connects all the same (a stale
        // end is then seen by the readers and the link is made again).
        std::chrono::milliseconds oldEndsWait{1000};
        // A link that breaks before it has lasted linkLasted is made again
        // only after a pause, from relinkFirstPause doubling up to
        // relinkMaxPause while the breaks go on, so that a stream of ends
        // written into the agent's channel cannot make it restart in a loop.
        std::chrono::milliseconds relinkFirstPause{500};
        std::chrono::milliseconds relinkMaxPause{2000};
        std::chrono::milliseconds linkLasted{10000};
    };
    // Told true before a reader is stopped, so that a relay waiting for the
    // viewer gives up; false once it has ended.
    using ImageWaitRelease = std::function<void(bool release)>;

    AgentComms(SessionsMap& sessionsMap, ImageCallback imageCallback, GeneralCallback generalCallback,
               PacketCallback packetCallback);
    AgentComms(SessionsMap& sessionsMap, ImageCallback imageCallback, GeneralCallback generalCallback,
               PacketCallback packetCallback, AgentProbe probe, Timing timing);
    // Stops the monitor and both readers; never waits for an agent that
    // does not come.
    ~AgentComms();
    AgentComms(const AgentComms&) = delete;
    AgentComms& operator=(const AgentComms&) = delete;

    // Lets the link connect (at most once it is the viewer's turn); until
    // then it only follows the map. Frames reach the owner only after it.
    void Enable();
    // Set before Enable.
    void SetImageWaitRelease(ImageWaitRelease release);

    // Queues one command-channel message (the type word, then the data) for
    // the writer; never waits on the agent. False when there is no connected
    // agent or the queue is full (input only; settings always have room). A
    // message the agent does not take within the send deadline breaks the
    // link, which is then made again.
    bool SendGeneralMessage(const GeneralMessage& message);
    // Keeps a viewer setting (format, quality, monitor, resume or suspend)
    // for the agents linked later without sending it now.
    void KeepViewerSetting(const GeneralMessage& message);
    // The agent answers with its monitor list (message 8). Asked before the
    // first agent is connected, the request is sent once it is.
    bool RequestMonitorInfo();
    // The view id of the session whose agent is connected; -1 while none is.
    int64_t GetActiveVid() const { return m_activeVid.load(); }
    // The pid of the agent whose channels are connected, -1 before.
    int GetConnectedPid() const;

    // The sessions map's change callback, on the guardian thread.
    void AgentChangeNotify(int agentPid);

private:
    // One connection to one agent: its two channels and their readers.
    struct Link {
        int pid = -1;
        Ipc::PipeClient commandChannel;
        Ipc::PipeClient imageChannel;
        std::atomic<bool> broken{false};
        // Destroyed before the channels they read.
        std::unique_ptr<ImgReader> imgReader;
        std::unique_ptr<GeneralReader> generalReader;
    };

    // One message on its way, for the link it was queued for.
    struct Outgoing {
        std::shared_ptr<Link> link;
        GeneralMessage message;
    };

    void SessionMonitor();
    // After a broken link: the pause before the next connect (zero after a
    // link that lasted), with one log line for each burst of breaks.
    std::chrono::milliseconds RelinkPause(int pid, std::chrono::steady_clock::time_point linkedAt);
    // Waits out a relink pause unless the link stops or another agent comes.
    void WaitRelinkPause(int pid, std::chrono::milliseconds pause);
    // Only an X11 desktop is linked; for another kind the viewer is told
    // there is none.
    void ReportNoX11(uint32_t graphics);
    void Writer();
    // Queues for `link`; a setting replaces the one of its kind still
    // queued. Called with m_sendMutex held.
    bool EnqueueLocked(const std::shared_ptr<Link>& link, const GeneralMessage& message);
    void KeepViewerSettingLocked(const GeneralMessage& message);
    bool SwitchAgent(SessionsMap::Vid vid, const SessionInfo& entry);
    std::shared_ptr<Link> ConnectToAgent(int agentPid);
    bool ConnectIpc(int agentPid, const char* prefix, Ipc::PipeClient& channel);
    // Waits, within oldEndsWait, until the agent has closed the ends of its
    // earlier connection; false when the link is stopping or the agent gone.
    bool WaitForOldEndsClosed(int agentPid);
    std::shared_ptr<Link> CurrentLink() const;
    bool SendOn(const std::shared_ptr<Link>& link, const GeneralMessage& message);
    // Takes the link away, releases a relay waiting for the viewer, closes
    // the channels and joins the readers. Never under a lock.
    void DropLink();
    void Poke();

    mutable std::mutex m_linkMutex;
    std::shared_ptr<Link> m_link;  // guarded by m_linkMutex
    ImageCallback m_imageCallback;
    GeneralCallback m_generalCallback;
    std::atomic<bool> m_running{true};
    SessionsMap& m_sessionsMap;
    SessionsMap::CallbackToken m_callbackToken = SessionsMap::kNoToken;
    // Guarded by m_stateMutex.
    int m_notifiedPid = -1;
    int m_connectedPid = -1;
    bool m_enabled = false;
    bool m_poked = false;
    ImageWaitRelease m_imageWaitRelease;
    mutable std::mutex m_stateMutex;
    std::condition_variable m_stateCond;
    std::atomic<int64_t> m_activeVid{-1};
    std::string m_activeLoginSid;  // used by the monitor thread only
    std::atomic<bool> m_monitorInfoPending{false};
    // Monitor thread only: the pause of the current burst of broken links.
    std::chrono::milliseconds m_relinkPause{0};
    // The viewer's latest settings for the agent (format, quality, monitor,
    // resume or suspend) by type, given again to every new connection: an
    // agent starts each one with its defaults, suspended. Guarded by
    // m_sendMutex, as are the queue and its counts.
    std::map<uint32_t, GeneralMessage> m_viewerSettings;
    std::mutex m_sendMutex;
    std::condition_variable m_sendCond;
    std::deque<Outgoing> m_sendQueue;
    size_t m_queuedBytes = 0;
    // Input is being dropped; logged once until some is taken again.
    bool m_dropping = false;
    PacketCallback m_packetCallback;
    AgentProbe m_probe;
    Timing m_timing;
    uint64_t m_ownerToken = 0;
    // Started last: they use every member above.
    std::thread m_writer;
    std::thread m_monitor;
};
