#include "daemon/HelperChannel.h"

#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include "common/LittleEndian.h"
#include "common/Log.h"

namespace {
// How often destruction repeats its release of the channel while the thread
// has not yet noticed: a Disconnect reaches only a Connect already waiting.
constexpr std::chrono::milliseconds kReleaseRetry{20};
}  // namespace

HelperChannel::HelperChannel(ReadySessionCounter readySessions, std::string channel)
    : m_readySessions(std::move(readySessions)), m_channel(std::move(channel)) {
    m_thread = std::thread([this] { HelperThread(); });
}

HelperChannel::~HelperChannel() {
    m_running = false;
    std::unique_lock<std::mutex> lock(m_doneMutex);
    do {
        lock.unlock();
        m_server.Disconnect();
        lock.lock();
    } while (!m_doneChanged.wait_for(lock, kReleaseRetry, [this] { return m_done; }));
    lock.unlock();
    m_thread.join();
}

bool HelperChannel::IsServing() const {
    std::lock_guard<std::mutex> lock(m_doneMutex);
    return !m_done;
}

void HelperChannel::HelperThread() {
    try {
        ServeHelpers();
    } catch (const std::exception& e) {
        LOG_ERROR("Helper channel ends on an exception: {}", e.what());
    } catch (...) {
        LOG_ERROR("Helper channel ends on an unknown exception.");
    }
    {
        std::lock_guard<std::mutex> lock(m_doneMutex);
        m_done = true;
    }
    m_doneChanged.notify_all();
}

void HelperChannel::ServeHelpers() {
    while (m_running) {
        if (!m_server.Connect(m_channel)) {
            // At destruction the release makes Connect fail; that is no error.
            if (m_running) {
                LOG_ERROR("Error connecting to helper process.");
            }
            return;
        }
        ServeOneHelper();
    }
}

void HelperChannel::ServeOneHelper() {
    while (m_running) {
        const std::vector<uint8_t> request = m_server.Receive();
        if (request.empty()) {
            // The helper has gone: wait for the next one.
            m_server.Disconnect();
            return;
        }
        if (request.size() < kRequestSize || LoadLe32(request.data()) != kActiveSessionsRequest) {
            continue;
        }
        const int count = m_readySessions ? m_readySessions() : 0;
        LOG_INFO("Received Active Sessions request from helper -> sending {} as response.", count);
        uint8_t answer[4];
        StoreLe32(answer, static_cast<uint32_t>(count));
        if (!m_server.Send(answer, sizeof(answer))) {
            m_server.Disconnect();
            return;
        }
    }
}
