#pragma once
// Common part of every received packet: the Session it belongs to and its
// decoded payload.

#include <cstddef>
#include <cstdint>
#include <string>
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

// The key of the handshake's string cipher. Answer modes up to 1: the
// upper-case hexadecimal MD5 of "a:b:c" as 32 ASCII bytes. Mode 2 and above:
// PBKDF2-HMAC-SHA256 of "b:c" with `a` as salt, 1024 rounds, 256 bytes.
std::vector<uint8_t> DeriveSessionKey(int32_t answerMode, std::string_view a, std::string_view b, std::string_view c);
