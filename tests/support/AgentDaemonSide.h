#pragma once
// The daemon's side of a vlmagent's two channels, for black-box tests: the
// client end of "ferrowcommand_<pid>" and "ferrowimages_<pid>", connected
// in that order as vlmdaemon does. Messages and frames that arrive are
// queued by reader threads; tests wait for them with a time limit.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/GeneralMessage.h"
#include "common/PipeClient.h"

class AgentDaemonSide {
public:
    using Bytes = std::vector<uint8_t>;
    static constexpr std::chrono::seconds kDefaultWait{20};

    explicit AgentDaemonSide(pid_t agentPid);
    ~AgentDaemonSide();  // disconnects and joins the readers
    AgentDaemonSide(const AgentDaemonSide&) = delete;
    AgentDaemonSide& operator=(const AgentDaemonSide&) = delete;

    // Both channels, within limit.
    bool Connect(std::chrono::milliseconds limit = kDefaultWait);
    // Announces the end on both channels, as a daemon that leaves does.
    void Disconnect();

    bool Send(GeneralMessageType type, const Bytes& data = {});
    // A raw pipe message on the command channel (malformed ones included).
    bool SendRaw(const Bytes& message);

    // The next general message of the type (others are kept), within limit.
    std::optional<GeneralMessage> WaitMessage(GeneralMessageType type,
                                              std::chrono::milliseconds limit = kDefaultWait);
    // The next frame (header and payload), within limit.
    std::optional<Bytes> WaitFrame(std::chrono::milliseconds limit = kDefaultWait);
    // Frames until one satisfies match (it is returned), within limit.
    std::optional<Bytes> WaitFrameWhere(const std::function<bool(const Bytes&)>& match,
                                        std::chrono::milliseconds limit = kDefaultWait);
    size_t FramesReceived() const;
    // While paused the images channel is not read, so the agent's frames
    // back up in the FIFO as behind a slow daemon.
    void PauseFrames(bool paused);

private:
    void ReadLoop(Ipc::PipeClient& channel, std::deque<Bytes>& queue);
    void JoinReaders();

    pid_t m_agentPid;
    Ipc::PipeClient m_general;
    Ipc::PipeClient m_images;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Bytes> m_messages;
    std::deque<Bytes> m_frames;
    size_t m_frameCount = 0;
    bool m_framesPaused = false;
    std::thread m_generalReader;
    std::thread m_imagesReader;
};
