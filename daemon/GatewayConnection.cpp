#include "daemon/GatewayConnection.h"

#include <fmt/format.h>

#include "common/Log.h"
#include "common/Random.h"
#include "common/TextUtils.h"

namespace {

bool StartsWith(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::string WithoutControlCharacters(std::string_view text) {
    return PrintablePeerText(text);
}

bool IsAnnounceableServerId(std::string_view serverId) {
    if (serverId.empty()) {
        return false;
    }
    for (char c : serverId) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) {
            return false;
        }
    }
    return true;
}

void GatewayConnection::SetServerId(const std::string& serverId) {
    std::lock_guard lock(m_serverIdMutex);
    m_serverId = serverId;
}

std::string GatewayConnection::ServerId() const {
    std::lock_guard lock(m_serverIdMutex);
    return m_serverId;
}

void GatewayConnection::Restart() {
    m_state = kAnnounce;
    m_retryCounter = 0;
}

void GatewayConnection::LogLineSummary() {
    if (const uint64_t n = m_lineLog.TakeSummary(LogBudget::Clock::now())) {
        LOG_INFO("{} more lines from the gateway were not logged.", n);
    }
}

uint32_t GatewayConnection::Process(const std::string& received, std::string& outLine) {
    m_lineLogged = m_lineLog.Allow(LogBudget::Clock::now());
    LogLineSummary();
    if (m_lineLogged) {
        LOG_INFO("Process gateway packet and m_state {}", m_state.load());
    }
    uint32_t action = kGiveUp;
    outLine.clear();

    switch (m_state.load()) {
        case kAnnounce: {
            const std::string serverId = ServerId();
            // The id comes from the ComServer's reply and goes into our own
            // protocol lines: a blank or line break in it would add words or
            // whole lines to what we announce.
            if (!IsAnnounceableServerId(serverId)) {
                LOG_ERROR("Server id is empty or holds blanks or control characters; not announcing to the gateway");
                break;
            }
            m_sessionName = fmt::format("{}{}{}", GatewayProtocol::kSessionPrefix, serverId,
                                        RandomString(GatewayProtocol::kSessionRandomLength));
            m_announcedServerId = serverId;
            outLine = GatewayProtocol::kPing;
            m_state = kPingSent;
            action = kSendAndReceive;
            break;
        }
        case kPingSent:
            if (m_lineLogged) LOG_INFO("Response to ping: {}", WithoutControlCharacters(received));
            if (StartsWith(received, GatewayProtocol::kOk)) {
                m_state = kOpenSent;
                // The id checked above, not whatever a verification set since.
                outLine = fmt::format("SOPEN {} {}\r\n", m_announcedServerId, m_sessionName);
                action = kSendAndReceive;
                m_retryCounter = 0;
            } else if (++m_retryCounter <= kMaxRetries) {
                outLine = GatewayProtocol::kPing;
                action = kSendAndReceive;
            }
            break;
        case kOpenSent:
            if (StartsWith(received, GatewayProtocol::kWait)) {
                m_retryCounter = 0;
                m_state = kWaitingForViewer;
                action = kWaitForLine;
            } else if (++m_retryCounter <= kMaxRetries) {
                if (m_lineLogged) LOG_INFO("Unexpected answer to SOPEN: {}", WithoutControlCharacters(received));
                outLine = GatewayProtocol::kPing;
                m_state = kPingSent;
                action = kSendAndReceive;
            }
            break;
        case kWaitingForViewer:
            if (StartsWith(received, GatewayProtocol::kWait)) {
                if (m_lineLogged) LOG_INFO("In waiting: {}", WithoutControlCharacters(received));
                action = kWaitForLine;
            } else if (StartsWith(received, GatewayProtocol::kConnected)) {
                m_state = kAnnounce;
                LOG_INFO("Connected successfully to Gateway...");
                action = kHandOver;
            } else if (!received.empty()) {
                if (m_lineLogged) LOG_INFO("Unexpected line while waiting for a viewer: {}", WithoutControlCharacters(received));
            }
            break;
        default:
            break;
    }
    m_action = action;
    return action;
}
