#include "AgentDaemonSide.h"

#include <fmt/format.h>

#include <csignal>


AgentDaemonSide::AgentDaemonSide(pid_t agentPid) : m_agentPid(agentPid)
{
    // As vlmdaemon does: a write to a channel the agent has left fails
    // instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
}

AgentDaemonSide::~AgentDaemonSide()
{
    PauseFrames(false);
    Disconnect();
    JoinReaders();
}

void AgentDaemonSide::JoinReaders()
{
    if (m_generalReader.joinable()) m_generalReader.join();
    if (m_imagesReader.joinable()) m_imagesReader.join();
}

bool AgentDaemonSide::Connect(std::chrono::milliseconds limit)
{
    JoinReaders();
    {
        std::lock_guard lock(m_mutex);
        m_messages.clear();
        m_frames.clear();
    }
    // Connect blocks until the agent has its ends open; a watchdog releases it.
    std::mutex doneMutex;
    std::condition_variable doneChanged;
    bool done = false;
    bool ok = false;
    std::thread connector([&] {
        const bool r = m_general.Connect(fmt::format("ferrowcommand_{}", m_agentPid)) &&
                       m_images.Connect(fmt::format("ferrowimages_{}", m_agentPid));
        std::lock_guard lock(doneMutex);
        ok = r;
        done = true;
        doneChanged.notify_all();
    });
    {
        std::unique_lock lock(doneMutex);
        if (!doneChanged.wait_for(lock, limit, [&] { return done; })) {
            lock.unlock();
            m_general.Disconnect();
            m_images.Disconnect();
        }
    }
    connector.join();
    if (!ok) return false;
    m_generalReader = std::thread([this] { ReadLoop(m_general, m_messages); });
    m_imagesReader = std::thread([this] { ReadLoop(m_images, m_frames); });
    return true;
}

void AgentDaemonSide::Disconnect()
{
    m_general.Disconnect();
    m_images.Disconnect();
}

void AgentDaemonSide::ReadLoop(Ipc::PipeClient& channel, std::deque<Bytes>& queue)
{
    for (;;) {
        if (&queue == &m_frames) {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [&] { return !m_framesPaused; });
        }
        Bytes message = channel.Receive();
        std::lock_guard lock(m_mutex);
        if (message.empty()) return;
        if (&queue == &m_frames) ++m_frameCount;
        queue.push_back(std::move(message));
        m_changed.notify_all();
    }
}

bool AgentDaemonSide::Send(GeneralMessageType type, const Bytes& data)
{
    return m_general.Send(GeneralMessage::Build(type, data));
}

bool AgentDaemonSide::SendRaw(const Bytes& message) { return m_general.Send(message); }

std::optional<GeneralMessage> AgentDaemonSide::WaitMessage(GeneralMessageType type, std::chrono::milliseconds limit)
{
    std::unique_lock lock(m_mutex);
    std::optional<GeneralMessage> found;
    m_changed.wait_for(lock, limit, [&] {
        for (auto it = m_messages.begin(); it != m_messages.end(); ++it) {
            auto parsed = GeneralMessage::Parse(*it);
            if (parsed && parsed->type == static_cast<uint32_t>(type)) {
                found = std::move(parsed);
                m_messages.erase(it);
                return true;
            }
        }
        return false;
    });
    return found;
}

std::optional<AgentDaemonSide::Bytes> AgentDaemonSide::WaitFrame(std::chrono::milliseconds limit)
{
    return WaitFrameWhere([](const Bytes&) { return true; }, limit);
}

std::optional<AgentDaemonSide::Bytes> AgentDaemonSide::WaitFrameWhere(const std::function<bool(const Bytes&)>& match,
                                                                      std::chrono::milliseconds limit)
{
    std::unique_lock lock(m_mutex);
    std::optional<Bytes> found;
    m_changed.wait_for(lock, limit, [&] {
        while (!m_frames.empty()) {
            Bytes frame = std::move(m_frames.front());
            m_frames.pop_front();
            if (match(frame)) {
                found = std::move(frame);
                return true;
            }
        }
        return false;
    });
    return found;
}

size_t AgentDaemonSide::FramesReceived() const
{
    std::lock_guard lock(m_mutex);
    return m_frameCount;
}

void AgentDaemonSide::PauseFrames(bool paused)
{
    std::lock_guard lock(m_mutex);
    m_framesPaused = paused;
    m_changed.notify_all();
}

