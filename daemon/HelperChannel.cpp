#include "daemon/HelperChannel.h"

#include <algorithm>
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
    {
        // Under the lock, so that a retry pause cannot miss it.
        std::lock_guard<std::mutex> lock(m_doneMutex);
        m_running = false;
    }
    m_doneChanged.notify_all();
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
    auto pause = kFirstRetryPause;
    while (m_running) {
        if (!m_server.Connect(m_channel)) {
            // At destruction the release makes Connect fail; that is no error.
            if (!m_running) {
                return;
            }
            // Updates depend on this channel: it is tried again, however
            // long it takes (an entry at its name that the channel could
            // not replace, a full /tmp).
            if (pause == kFirstRetryPause) {
                LOG_ERROR("Error connecting to helper process; trying again.");
            }
            if (!PauseBeforeRetry(pause)) {
                return;
            }
            pause = std::min(pause * 2, kLastRetryPause);
            continue;
        }
        pause = kFirstRetryPause;
        ServeOneHelper();
    }
}

bool HelperChannel::PauseBeforeRetry(std::chrono::milliseconds pause) {
    std::unique_lock<std::mutex> lock(m_doneMutex);
    return !m_doneChanged.wait_for(lock, pause, [this] { return !m_running; });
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
