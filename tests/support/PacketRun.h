#pragma once
// Runs one received packet through its handler on a Session, the way the
// connection's reader does, and keeps what the handler decided.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "session/PacketFactory.h"
#include "session/Session.h"

struct PacketOutcome {
    std::string reply;
    PacketType next = 0;
    bool result = false;
};

inline PacketOutcome RunPacket(Session& session, PacketType type, std::string_view payload,
                               PacketType expectedBefore) {
    auto packet = MakePacket(session, type, std::vector<uint8_t>(payload.begin(), payload.end()));
    PacketOutcome out;
    if (!packet) {
        ADD_FAILURE() << "no packet object for type " << type;
        return out;
    }
    std::vector<uint8_t> reply;
    out.next = expectedBefore;
    out.result = packet->Process(reply, out.next);
    out.reply.assign(reply.begin(), reply.end());
    return out;
}
