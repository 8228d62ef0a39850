#pragma once
// One producer's part of the viewer's send queue. A producer that reads
// without end (a tunnel, a shell's output) sends its data through here and
// stops reading while more than its mark of it waits to be sent, so that
// replies, open answers and KeepAlives queued after it wait at most for the
// marks of the busy producers, never for megabytes of bulk data. Used by
// the producer's own thread only.

#include <cstddef>
#include <cstdint>
#include <deque>

#include "session/SessionSink.h"

class SendShare {
public:
    // Small enough that a reply behind a full share goes out within a
    // fraction of a second at the default rate cap, large enough to keep a
    // fast link busy.
    static constexpr size_t kDefaultMarkBytes = 256u * 1024u;

    explicit SendShare(const SessionSink& sink, size_t markBytes = kDefaultMarkBytes);

    // Sends one packet and counts its frame as this producer's until the
    // writer has taken it.
    void Send(PacketType type, const uint8_t* data, size_t size);
    // True while at most the mark of this producer's data is queued and the
    // queue as a whole has room (the sink's own mark).
    bool HasRoom();
    // This producer's bytes still queued.
    uint64_t QueuedBytes();

private:
    const SessionSink& m_sink;
    const size_t m_markBytes;
    std::deque<QueueSpan> m_spans;
};
