#include "helper/DaemonCom.h"

#include "common/LittleEndian.h"
#include "common/Log.h"

bool DaemonCom::Init()
{
    return m_client.Connect(kChannelName);
}

void DaemonCom::Interrupt()
{
    m_client.Disconnect();
}

std::int32_t DaemonCom::GetAmountOfActiveSessions()
{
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
