#include "helper/DaemonCom.h"

#include <chrono>

#include "common/LittleEndian.h"
#include "common/Log.h"

namespace {
constexpr std::chrono::milliseconds kInterruptRetry{20};
}

bool DaemonCom::Init()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_interrupted) {
            return false;
        }
        m_connecting = true;
    }
    const bool connected = m_client.Connect(kChannelName);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connecting = false;
    }
    m_connectEnded.notify_all();
    return connected && !m_interrupted;
}

void DaemonCom::Interrupt()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_interrupted = true;
    // A Disconnect only releases a Connect that is already waiting; one that
    // is about to start would undo it, so keep releasing until it returns.
    do {
        lock.unlock();
        m_client.Disconnect();
        lock.lock();
    } while (m_connecting && !m_connectEnded.wait_for(lock, kInterruptRetry, [this] { return !m_connecting; }));
}

void DaemonCom::Resume()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_interrupted = false;
}

std::int32_t DaemonCom::GetAmountOfActiveSessions()
{
    if (m_interrupted) {
        return -1;
    }
    uint8_t request[4];
    StoreLe32(request, kActiveSessionsRequest);
    if (!m_client.Send(request, sizeof(request))) {
        LOG_ERROR("Error asking daemon for number of active sessions.");
        return -1;
    }
    const std::vector<uint8_t> answer = m_client.Receive();
    // vlmdaemon always answers with four bytes; anything shorter is no answer.
    if (answer.size() < sizeof(std::int32_t)) {
        LOG_ERROR("Error receiving number of active sessions from daemon.");
        return -1;
    }
    const auto count = static_cast<std::int32_t>(LoadLe32(answer.data()));
    LOG_INFO("Active seesions {}", count);
    return count;
}
