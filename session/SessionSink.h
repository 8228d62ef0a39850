#pragma once
// What the shell and the tunnels need of their session: a way to send a
// packet to the viewer, and a way to hold back while the viewer is slow.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "session/PacketType.h"

// The place of one packet's frame in the viewer's send queue, counted in
// bytes pushed since the queue began: [begin, end). Empty when nothing was
// queued.
struct QueueSpan {
    uint64_t begin = 0;
    uint64_t end = 0;
};

struct SessionSink {
    // Sends one packet; callable from any thread.
    std::function<void(PacketType type, const uint8_t* data, size_t size)> send;
    // Waits at most `maxWaitMs` for room in the viewer's send queue; true
    // when there is room. Producers that read without end (a shell printing
    // for ever, a tunnel) call it before every packet, so the daemon's
    // memory stays bounded however slowly the viewer reads.
    std::function<bool(int maxWaitMs)> waitForRoom;
    // For producers of bulk data (SendShare): sends one packet and tells
    // where its frame lies in the queue, and how far the writer has taken
    // the queue. Optional; without them a producer keeps to waitForRoom.
    std::function<QueueSpan(PacketType type, const uint8_t* data, size_t size)> sendTracked;
    std::function<uint64_t()> bytesTaken;
};
