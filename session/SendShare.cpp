#include "session/SendShare.h"

#include <algorithm>

SendShare::SendShare(const SessionSink& sink, size_t markBytes) : m_sink(sink), m_markBytes(markBytes) {}

void SendShare::Send(PacketType type, const uint8_t* data, size_t size) {
    if (!m_sink.sendTracked) {
        m_sink.send(type, data, size);
        return;
    }
    const QueueSpan span = m_sink.sendTracked(type, data, size);
    if (span.end > span.begin) {
        m_spans.push_back(span);
    }
}

uint64_t SendShare::QueuedBytes() {
    if (!m_sink.bytesTaken) {
        return 0;
    }
    const uint64_t taken = m_sink.bytesTaken();
    while (!m_spans.empty() && m_spans.front().end <= taken) {
        m_spans.pop_front();
    }
    uint64_t queued = 0;
    for (const QueueSpan& span : m_spans) {
        queued += span.end - std::max(span.begin, taken);
    }
    return queued;
}

bool SendShare::HasRoom() {
    if (QueuedBytes() > m_markBytes) {
        return false;
    }
    return !m_sink.waitForRoom || m_sink.waitForRoom(0);
}
