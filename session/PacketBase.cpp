#include "session/PacketBase.h"

#include <utility>

#include "common/Log.h"

PacketBase::PacketBase(Session& session, std::vector<uint8_t> payload)
    : m_session(&session), m_payload(std::move(payload)) {}

std::string_view PacketBase::PayloadText() const {
    return {reinterpret_cast<const char*>(m_payload.data()), m_payload.size()};
}

bool PacketBase::NotHandled(std::string_view logName) const {
    LOG_INFO("Received {} packet ({} bytes); no handler in this build -> ignored.", logName, m_payload.size());
    return false;
}
