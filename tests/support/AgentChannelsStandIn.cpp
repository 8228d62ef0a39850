#include "AgentChannelsStandIn.h"

#include <unistd.h>

#include <string>

namespace {
// Above the largest pid_max Linux allows (2^22), so no process has it.
constexpr int kFakePidBase = 1 << 22;
constexpr int kFakePidsPerProcess = 16;
}  // namespace

int AgentChannelsStandIn::FakePid(int index) {
    // Pids of live test processes are distinct, so their fake pids are too.
    return kFakePidBase + static_cast<int>(getpid()) * kFakePidsPerProcess + index % kFakePidsPerProcess;
}

AgentChannelsStandIn::AgentChannelsStandIn(int pid) : m_pid(pid), m_thread([this] { Serve(); }) {}

AgentChannelsStandIn::~AgentChannelsStandIn() {
    {
        std::lock_guard lock(m_mutex);
        m_running.store(false);
    }
    m_changed.notify_all();
    // A Disconnect that lands before the thread reaches its Connect does not
    // stop that Connect: repeat until the thread has ended.
    for (;;) {
        m_command.Disconnect();
        m_images.Disconnect();
        std::unique_lock lock(m_mutex);
        if (m_changed.wait_for(lock, std::chrono::milliseconds(20), [this] { return m_finished; })) {
            break;
        }
    }
    m_thread.join();
    // The daemon's side makes the FIFOs it opens first; none may stay behind.
    for (const char* channel : {"ferrowcommand_", "ferrowimages_"}) {
        for (const char* direction : {"1", "2"}) {
            const std::string path = std::string(Ipc::kPipePathPrefix) + channel + std::to_string(m_pid) + direction;
            ::unlink(path.c_str());
        }
    }
}

void AgentChannelsStandIn::Serve() {
    struct Finished {
        AgentChannelsStandIn& self;
        ~Finished() {
            std::lock_guard lock(self.m_mutex);
            self.m_finished = true;
            self.m_changed.notify_all();
        }
    } finished{*this};
    while (m_running.load()) {
        if (!m_command.Connect("ferrowcommand_" + std::to_string(m_pid)) || !m_running.load() ||
            !m_images.Connect("ferrowimages_" + std::to_string(m_pid))) {
            return;
        }
        int connection = 0;
        {
            std::lock_guard lock(m_mutex);
            m_connected = true;
            connection = ++m_connections;
            m_latest.clear();
        }
        m_changed.notify_all();
        if (m_greet.load()) {
            const std::string name = "conn-" + std::to_string(connection);
            m_command.Send(GeneralMessage::Build(GeneralMessageType::MonitorInfo, Bytes(name.begin(), name.end())));
        }
        while (m_running.load()) {
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [this] { return !m_paused || !m_running.load(); });
            }
            const Bytes message = m_command.Receive();
            if (message.empty()) {
                break;
            }
            if (auto parsed = GeneralMessage::Parse(message)) {
                std::lock_guard lock(m_mutex);
                m_queue.push_back(*parsed);
                m_all.push_back(*parsed);
                m_latest.push_back(*parsed);
            }
            m_changed.notify_all();
        }
        {
            std::lock_guard lock(m_mutex);
            m_disconnected = true;
        }
        m_changed.notify_all();
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait_for(lock, std::chrono::milliseconds(m_closeDelayMs.load()),
                               [this] { return !m_running.load(); });
        }
        std::lock_guard drop(m_dropMutex);
        m_command.Disconnect();
        m_images.Disconnect();
    }
}

bool AgentChannelsStandIn::WaitConnected(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [this] { return m_connected; });
}

void AgentChannelsStandIn::DropConnection() {
    std::lock_guard lock(m_dropMutex);
    m_command.Disconnect();
}

void AgentChannelsStandIn::SetPaused(bool paused) {
    {
        std::lock_guard lock(m_mutex);
        m_paused = paused;
    }
    m_changed.notify_all();
}

bool AgentChannelsStandIn::WaitConnections(int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [this, n] { return m_connections >= n; });
}

bool AgentChannelsStandIn::WaitDisconnected(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [this] { return m_disconnected; });
}

bool AgentChannelsStandIn::SendCommand(const Bytes& message) { return m_command.Send(message); }

bool AgentChannelsStandIn::SendImage(const Bytes& message) { return m_images.Send(message); }

std::optional<GeneralMessage> AgentChannelsStandIn::WaitMessage(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    if (!m_changed.wait_for(lock, limit, [this] { return !m_queue.empty(); })) {
        return std::nullopt;
    }
    GeneralMessage message = std::move(m_queue.front());
    m_queue.pop_front();
    return message;
}

std::vector<GeneralMessage> AgentChannelsStandIn::Received() const {
    std::lock_guard lock(m_mutex);
    return m_all;
}

std::vector<GeneralMessage> AgentChannelsStandIn::ReceivedOnLatest(int* connection) const {
    std::lock_guard lock(m_mutex);
    if (connection != nullptr) {
        *connection = m_connections;
    }
    return m_latest;
}
