#pragma once
// Common part of every received packet: the Session it belongs to and its
// decoded payload.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "session/IPacket.h"

class Session;

class PacketBase : public IPacket {
public:
    PacketBase(Session& session, std::vector<uint8_t> payload);

    Session& GetSession() const { return *m_session; }
    size_t PayloadSize() const { return m_payload.size(); }
    const uint8_t* PayloadBytes() const { return m_payload.data(); }
    std::string_view PayloadText() const;

protected:
    // Body for packet classes whose handling is not part of this build yet:
    // logs the arrival, answers nothing and leaves the expected type alone.
    bool NotHandled(std::string_view logName) const;

private:
    Session* m_session;
    std::vector<uint8_t> m_payload;
};
