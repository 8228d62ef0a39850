#pragma once
// The size zlib at level 1 (compress2) would give some bytes, found only as
// far as a decision needs it: "is it at most N bytes?" compresses until the
// output passes N and no further. Asking with growing bounds continues the
// same stream. The compressed bytes themselves are never kept.

#include <zlib.h>

#include <array>
#include <cstdint>
#include <span>

class DeflateEstimate {
public:
    static constexpr int kLevel = 1;

    // room: the most compress2 would have been given; a larger size counts
    // as not fitting, as compress2 then fails.
    DeflateEstimate(std::span<const uint8_t> input, uint64_t room);
    ~DeflateEstimate();
    DeflateEstimate(const DeflateEstimate&) = delete;
    DeflateEstimate& operator=(const DeflateEstimate&) = delete;

    // Whether the whole compressed size is at most bound and at most the
    // room. False too when zlib fails.
    bool FitsIn(uint64_t bound);
    // The compressed size once the stream has ended; 0 before.
    uint64_t Size() const { return m_finished ? m_stream.total_out : 0; }

private:
    static constexpr size_t kChunk = 32768;

    z_stream m_stream{};
    uint64_t m_room;
    bool m_ok = false;
    bool m_finished = false;
    std::array<uint8_t, kChunk> m_chunk{};
};
