#pragma once
// What the shell and the tunnels need of their session: a way to send a
// packet to the viewer, and a way to hold back while the viewer is slow.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "session/PacketType.h"

struct SessionSink {
    // Sends one packet; callable from any thread.
    std::function<void(PacketType type, const uint8_t* data, size_t size)> send;
    // Waits at most `maxWaitMs` for room in the viewer's send queue; true
    // when there is room. Producers that read without end (a shell printing
    // for ever, a tunnel) call it before every packet, so the daemon's
    // memory stays bounded however slowly the viewer reads.
    std::function<bool(int maxWaitMs)> waitForRoom;
};
