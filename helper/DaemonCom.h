#pragma once
// The helper channel "ferrow_helper": vlmhelper asks (u32 9) and vlmdaemon
// answers with its count of ready viewer sessions (signed 32 bits).

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "common/PipeClient.h"
#include "helper/IDaemonCom.h"

class DaemonCom : public IDaemonCom {
public:
    static constexpr const char kChannelName[] = "ferrow_helper";
    static constexpr std::uint32_t kActiveSessionsRequest = 9;

    bool Init() override;
    std::int32_t GetAmountOfActiveSessions() override;
    void Interrupt() override;
    void Resume() override;

private:
    Ipc::PipeClient m_client;
    std::mutex m_mutex;
    std::condition_variable m_connectEnded;
    bool m_connecting = false;
    std::atomic<bool> m_interrupted{false};
};
