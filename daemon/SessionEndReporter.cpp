#include "daemon/SessionEndReporter.h"

#include <exception>
#include <memory>
#include <utility>

#include "common/Log.h"
#include "common/SystemInfo.h"
#include "comserver/ComServerFactory.h"
#include "config/ConfigManager.h"

SessionEndReporter::SessionEndReporter(IComServerFactory* factory) : m_factory(factory) {}

SessionEndReporter::~SessionEndReporter() {
    Stop();
}

void SessionEndReporter::Submit(std::string query) {
    std::lock_guard lock(m_mutex);
    if (m_stopping) {
        LOG_WARNING("Session-end report dropped: the daemon is stopping");
        return;
    }
    if (m_queue.size() >= kMaxQueued) {
        LOG_WARNING("Session-end report dropped: {} reports are already waiting", m_queue.size());
        return;
    }
    m_queue.push_back(std::move(query));
    if (m_idleSenders == 0 && m_senders.size() < kMaxInFlight) {
        m_senders.emplace_back(&SessionEndReporter::Sender, this);
    } else {
        m_wake.notify_one();
    }
}

size_t SessionEndReporter::Pending() const {
    std::lock_guard lock(m_mutex);
    return m_queue.size() + m_inFlight;
}

void SessionEndReporter::Stop(std::chrono::milliseconds grace) {
    std::vector<std::thread> senders;
    {
        std::unique_lock lock(m_mutex);
        m_stopping = true;
        m_wake.notify_all();
        if (!m_idle.wait_for(lock, grace, [this] { return m_queue.empty() && m_inFlight == 0; })) {
            LOG_WARNING("Stopping: {} session-end reports not sent in time are dropped", m_queue.size() + m_inFlight);
            m_queue.clear();
        }
        // The requests in flight watch this flag and give up soon.
        m_keepRunning = false;
        senders.swap(m_senders);
    }
    m_wake.notify_all();
    for (auto& sender : senders) {
        if (sender.joinable()) sender.join();
    }
}

void SessionEndReporter::Sender() {
    SetThreadName("VLMd-Report");
    std::unique_lock lock(m_mutex);
    for (;;) {
        ++m_idleSenders;
        m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
        --m_idleSenders;
        if (m_queue.empty()) {
            return;  // stopping with nothing left
        }
        std::string query = std::move(m_queue.front());
        m_queue.pop_front();
        ++m_inFlight;
        lock.unlock();
        Send(query);
        lock.lock();
        --m_inFlight;
        if (m_queue.empty() && m_inFlight == 0) m_idle.notify_all();
    }
}

void SessionEndReporter::Send(const std::string& query) {
    try {
        const ConfigData& config = ConfigManager::GetInstance().GetConfig();
        ComServerFactory defaultFactory;
        IComServerFactory& factory = m_factory != nullptr ? *m_factory : defaultFactory;
        const std::unique_ptr<IComServer> request = factory.Create(
            true, &m_keepRunning, config.installType, ComServerOperation::SessionEnd, config.useLocalEnv, "", "");
        if (!request) {
            return;
        }
        request->AddRawParameter(query);
        LOG_INFO("Sending statistics...");
        std::string reply;
        if (request->Connect(reply)) {
            LOG_INFO("Statistics sent...");
        } else {
            LOG_WARNING("Session-end report could not be sent");
        }
    } catch (const std::exception& e) {
        LOG_ERROR("Could not send the session statistics: {}", e.what());
    }
}
