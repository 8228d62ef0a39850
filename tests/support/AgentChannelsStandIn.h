#pragma once
// Stand-in for a vlmagent's end of its two channels, "ferrowcommand_<pid>"
// and "ferrowimages_<pid>", served in that order as the agent serves them.
// The pid only names the channels: tests pick numbers no real process has
// (see FakePid), so parallel runs and real agents never meet. General
// messages that arrive are queued; tests wait for them with a time limit.
// As the agent does, it serves the channels again after the daemon's side
// left, closing its old ends only after a pause (the agent's capture and
// control stop first), and greets every connection with a monitor list
// naming the connection ("conn-1", "conn-2", ...) when asked to.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/GeneralMessage.h"
#include "common/PipeServer.h"

class AgentChannelsStandIn {
public:
    using Bytes = std::vector<uint8_t>;
    static constexpr std::chrono::seconds kDefaultWait{10};

    // A channel-naming pid above the kernel's pid limit, unique to this
    // test process and `index`.
    static int FakePid(int index);

    // Starts serving at once.
    explicit AgentChannelsStandIn(int pid);
    ~AgentChannelsStandIn();  // disconnects and joins
    AgentChannelsStandIn(const AgentChannelsStandIn&) = delete;
    AgentChannelsStandIn& operator=(const AgentChannelsStandIn&) = delete;

    int Pid() const { return m_pid; }
    // Both channels connected by the daemon's side, within limit.
    bool WaitConnected(std::chrono::milliseconds limit = kDefaultWait);
    // True once the daemon's side announced its end on the command channel.
    bool WaitDisconnected(std::chrono::milliseconds limit = kDefaultWait);
    // At least n connections made, within limit.
    bool WaitConnections(int n, std::chrono::milliseconds limit = kDefaultWait);
    // Set before the daemon connects: how long the old ends stay open after
    // the daemon's side left, and whether each connection starts with a
    // monitor list (message 8) naming it.
    void SetCloseDelay(std::chrono::milliseconds delay) { m_closeDelayMs.store(delay.count()); }
    void SetGreeting(bool on) { m_greet.store(on); }
    // Ends the present connection from the agent's side (it serves again).
    void DropConnection();
    // While paused, no further command message is read: the daemon's
    // writes fill the FIFO, as with a stopped agent.
    void SetPaused(bool paused);

    // A raw message on each channel (malformed ones included).
    bool SendCommand(const Bytes& message);
    bool SendImage(const Bytes& message);

    // The next general message, within limit; empty when none came.
    std::optional<GeneralMessage> WaitMessage(std::chrono::milliseconds limit = kDefaultWait);
    // Every message received so far, in order, without waiting.
    std::vector<GeneralMessage> Received() const;
    // Those of the latest connection only, and its number (from 1; 0 before
    // the first): what the agent of that connection was told.
    std::vector<GeneralMessage> ReceivedOnLatest(int* connection = nullptr) const;

private:
    void Serve();

    int m_pid;
    Ipc::PipeServer m_command;
    Ipc::PipeServer m_images;
    std::atomic<bool> m_running{true};
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_connected = false;
    int m_connections = 0;
    std::atomic<int64_t> m_closeDelayMs{0};
    std::atomic<bool> m_greet{false};
    bool m_paused = false;
    // Held while another thread disconnects, so that the serving thread
    // does not connect again before that Disconnect is over.
    std::mutex m_dropMutex;
    bool m_disconnected = false;
    bool m_finished = false;
    std::deque<GeneralMessage> m_queue;
    std::vector<GeneralMessage> m_all;
    std::vector<GeneralMessage> m_latest;
    std::thread m_thread;
};
