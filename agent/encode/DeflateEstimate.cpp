#include "agent/encode/DeflateEstimate.h"

#include <algorithm>

DeflateEstimate::DeflateEstimate(std::span<const uint8_t> input, uint64_t room) : m_room(room)
{
    // The parameters of compress2 at this level.
    m_ok = deflateInit(&m_stream, kLevel) == Z_OK;
    // zlib takes a non-const pointer but does not write through it.
    m_stream.next_in = const_cast<Bytef*>(input.data());
    m_stream.avail_in = static_cast<uInt>(input.size());
    if (input.size() != m_stream.avail_in) m_ok = false;
}

DeflateEstimate::~DeflateEstimate()
{
    if (m_stream.state != nullptr) deflateEnd(&m_stream);
}

bool DeflateEstimate::FitsIn(uint64_t bound)
{
    bound = std::min(bound, m_room);
    // One byte beyond the bound is enough to tell "more" from "ended".
    while (m_ok && !m_finished && m_stream.total_out <= bound) {
        m_stream.next_out = m_chunk.data();
        m_stream.avail_out = static_cast<uInt>(std::min<uint64_t>(kChunk, bound + 1 - m_stream.total_out));
        const int result = deflate(&m_stream, Z_FINISH);
        if (result == Z_STREAM_END) {
            m_finished = true;
        } else if (result != Z_OK && result != Z_BUF_ERROR) {
            m_ok = false;
        }
    }
    return m_finished && m_stream.total_out <= bound;
}
