#pragma once
// The viewer's side of the frame and packet format, written independently of
// the daemon's codec so that tests check the bytes on the wire rather than
// the codec against itself. Only the plain form (MD5 integrity, no tag, no
// cipher) is built; received packets may also be zlib-compressed.
//
// Header only: the test programs that use it link zlib through vlm_session.

#include <openssl/evp.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

inline constexpr size_t kViewerHeaderSize = 40;
inline constexpr uint32_t kViewerFlagCompressed = 0x1;
inline constexpr uint32_t kViewerFlagTagged = 0x80000000u;

inline uint32_t ViewerGetLe32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

inline void ViewerPutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// The protocol's checksum: the reflected CRC-32 table driven from the top
// byte, bytes sign-extended into the low end, four zero bytes appended, no
// final inversion.
inline uint32_t ViewerChecksum(std::span<const uint8_t> data) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            t[i] = c;
        }
        return t;
    }();
    uint32_t r = 0xFFFFFFFFu;
    auto feed = [&](uint8_t b) {
        const auto extended = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(b)));
        r = ((r << 8) | extended) ^ table[r >> 24];
    };
    for (uint8_t b : data) {
        feed(b);
    }
    for (int i = 0; i < 4; ++i) {
        feed(0);
    }
    return r;
}

inline std::array<uint8_t, 16> ViewerMd5(std::span<const uint8_t> data) {
    std::array<uint8_t, 16> out{};
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_md5(), nullptr);
    return out;
}

// One packet in the plain form, uncompressed.
inline std::vector<uint8_t> EncodeViewerPacket(uint32_t type, uint32_t sequence, std::span<const uint8_t> payload) {
    std::vector<uint8_t> out(kViewerHeaderSize + payload.size(), 0);
    ViewerPutLe32(&out[0], type);
    ViewerPutLe32(&out[4], static_cast<uint32_t>(payload.size()));
    ViewerPutLe32(&out[8], static_cast<uint32_t>(payload.size()));
    ViewerPutLe32(&out[12], sequence);
    ViewerPutLe32(&out[16], 0);
    const auto md5 = ViewerMd5(payload);
    std::memcpy(&out[20], md5.data(), md5.size());
    ViewerPutLe32(&out[36], ViewerChecksum(std::span<const uint8_t>(out.data(), kViewerHeaderSize)));
    if (!payload.empty()) {
        std::memcpy(&out[kViewerHeaderSize], payload.data(), payload.size());
    }
    return out;
}

inline std::vector<uint8_t> EncodeViewerPacket(uint32_t type, uint32_t sequence, std::string_view text) {
    return EncodeViewerPacket(type, sequence,
                        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The big-endian length word followed by the bytes.
inline std::vector<uint8_t> ViewerFrame(std::span<const uint8_t> encoded) {
    const auto n = static_cast<uint32_t>(encoded.size());
    std::vector<uint8_t> out{static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                             static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    out.insert(out.end(), encoded.begin(), encoded.end());
    return out;
}

struct ViewerPacket {
    uint32_t type = 0;
    uint32_t sequence = 0;
    uint32_t flags = 0;
    std::vector<uint8_t> payload;

    std::string_view Text() const {
        return {reinterpret_cast<const char*>(payload.data()), payload.size()};
    }
};

// Checks header checksum and MD5 and inflates a compressed payload; none
// when any check fails. Tagged packets are not checked beyond the header.
inline std::optional<ViewerPacket> DecodeViewerPacket(std::span<const uint8_t> bytes) {
    if (bytes.size() < kViewerHeaderSize) {
        return std::nullopt;
    }
    std::array<uint8_t, kViewerHeaderSize> header{};
    std::memcpy(header.data(), bytes.data(), kViewerHeaderSize);
    const uint32_t checksum = ViewerGetLe32(&header[36]);
    ViewerPutLe32(&header[36], 0);
    if (ViewerChecksum(header) != checksum) {
        return std::nullopt;
    }
    ViewerPacket p;
    p.type = ViewerGetLe32(&header[0]);
    const uint32_t sentSize = ViewerGetLe32(&header[4]);
    const uint32_t originalSize = ViewerGetLe32(&header[8]);
    p.sequence = ViewerGetLe32(&header[12]);
    p.flags = ViewerGetLe32(&header[16]);
    const size_t tagSize = (p.flags & kViewerFlagTagged) ? 32 : 0;
    if (bytes.size() < kViewerHeaderSize + tagSize + uint64_t{sentSize}) {
        return std::nullopt;
    }
    const auto sent = bytes.subspan(kViewerHeaderSize + tagSize, sentSize);
    if (tagSize == 0) {
        const auto md5 = ViewerMd5(sent);
        if (std::memcmp(md5.data(), &header[20], md5.size()) != 0) {
            return std::nullopt;
        }
    }
    if (p.flags & kViewerFlagCompressed) {
        p.payload.resize(originalSize);
        uLongf produced = originalSize;
        if (uncompress(p.payload.data(), &produced, sent.data(), sent.size()) != Z_OK || produced != originalSize) {
            return std::nullopt;
        }
    } else {
        p.payload.assign(sent.begin(), sent.end());
    }
    return p;
}

// Cuts every whole frame off the front of `stream` and decodes it; a frame
// that does not decode yields a packet of type 0xFFFFFFFF.
inline std::vector<ViewerPacket> TakeViewerPackets(std::vector<uint8_t>& stream) {
    std::vector<ViewerPacket> out;
    size_t pos = 0;
    while (stream.size() - pos >= 4) {
        const uint32_t n = (uint32_t{stream[pos]} << 24) | (uint32_t{stream[pos + 1]} << 16) |
                           (uint32_t{stream[pos + 2]} << 8) | uint32_t{stream[pos + 3]};
        if (stream.size() - pos - 4 < n) {
            break;
        }
        auto decoded = DecodeViewerPacket(std::span<const uint8_t>(stream.data() + pos + 4, n));
        out.push_back(decoded ? std::move(*decoded) : ViewerPacket{0xFFFFFFFFu, 0, 0, {}});
        pos += 4 + n;
    }
    stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(pos));
    return out;
}
