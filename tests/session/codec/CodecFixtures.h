/*
 * Builds packets byte by byte for the decoder tests. A Frame collects a FrameSpec through chained
 * calls, and BuildFrame lays it out as a 40-byte header, an optional 32-byte tag and the payload.
 * The order of its steps matters: fields and MD5 come first, then the header checksum that covers
 * them, and last the HMAC over the sealed frame.
 */
#pragma once
// Frames of the viewer protocol built by hand with OpenSSL and zlib
// directly, so the codec is checked against the wire layout, not itself.

#include "common/Digests.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

namespace codec_fixture {

// The vector must already reach at + 4 bytes, as nothing is grown or checked here. 0x80000001 is
// stored as 01 00 00 80.
inline void PutLe32(std::vector<uint8_t>& v, size_t at, uint32_t x)
{
    for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}

inline uint32_t GetLe32(const std::vector<uint8_t>& v, size_t at)
{
    // The top byte is cast before its shift because a uint8_t is promoted to int, and 0x80 << 24
    // does not fit in one.
    return v[at] | v[at + 1] << 8 | v[at + 2] << 16 | static_cast<uint32_t>(v[at + 3]) << 24;
}

inline std::vector<uint8_t> Md5Of(const uint8_t* p, size_t n)
{
    std::vector<uint8_t> out(16);
    unsigned len = 0;
    EVP_Digest(p, n, out.data(), &len, EVP_md5(), nullptr);
    return out;
}

inline std::vector<uint8_t> DeriveKey(const std::string& secret, const std::vector<uint8_t>& salt, int rounds)
{
    std::vector<uint8_t> key(32);
    PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()), salt.data(), static_cast<int>(salt.size()),
                      rounds < 1 ? 1 : rounds, EVP_sha256(), 32, key.data());
    return key;
}

inline std::vector<uint8_t> Compress(const std::vector<uint8_t>& data, int level)
{
    uLongf len = compressBound(data.size());
    std::vector<uint8_t> out(len);
    compress2(out.data(), &len, data.data(), data.size(), level);
    out.resize(len);
    return out;
}

inline std::vector<uint8_t> Text(const std::string& s) { return {s.begin(), s.end()}; }

// The checksum covers the first 40 bytes except its own field at 36 to 39, so a frame sealed
// before can be sealed again. Call it after the last change to the header.
inline void SealHeader(std::vector<uint8_t>& frame)
{
    const ExcludedRange own[] = {{36, 40}};
    PutLe32(frame, 36, RangeChecksum(std::span<const uint8_t>(frame.data(), 40), own));
}

struct FrameSpec {
    uint32_t type = 7;
    uint32_t sequence = 0;
    std::vector<uint8_t> payload;  // as sent
    uint32_t originalSize = 0xFFFFFFFF;  // default: the payload's size
    // This sets the header flag and compresses nothing: the payload must already be a zlib stream,
    // with originalSize giving its inflated length.
    bool compressed = false;
    std::vector<uint8_t> tagKey;  // non-empty: the tagged form
};

// Header, (tag), payload as a peer sends it before encryption.
inline std::vector<uint8_t> BuildFrame(const FrameSpec& s);

// Frame(type, sequence, payload).Original(n).Compressed().Tagged(key).Build()
struct Frame {
    FrameSpec spec;
    Frame(uint32_t type, uint32_t sequence, std::vector<uint8_t> payload)
    {
        spec.type = type;
        spec.sequence = sequence;
        spec.payload = std::move(payload);
    }
    Frame& Original(uint32_t n) { spec.originalSize = n; return *this; }
    Frame& Compressed() { spec.compressed = true; return *this; }
    Frame& Tagged(std::vector<uint8_t> key) { spec.tagKey = std::move(key); return *this; }
    std::vector<uint8_t> Build() const { return BuildFrame(spec); }
};

inline std::vector<uint8_t> BuildFrame(const FrameSpec& s)
{
    const bool tagged = !s.tagKey.empty();
    const size_t offset = 40 + (tagged ? 32 : 0);
    std::vector<uint8_t> f(offset + s.payload.size(), 0);
    PutLe32(f, 0, s.type);
    PutLe32(f, 4, static_cast<uint32_t>(s.payload.size()));
    PutLe32(f, 8, s.originalSize == 0xFFFFFFFF ? static_cast<uint32_t>(s.payload.size()) : s.originalSize);
    PutLe32(f, 12, s.sequence);
    PutLe32(f, 16, (s.compressed ? 1u : 0u) | (tagged ? 0x80000000u : 0u));
    std::copy(s.payload.begin(), s.payload.end(), f.begin() + static_cast<long>(offset));
    if (tagged) {
        for (int i = 0; i < 16; ++i) f[20 + i] = static_cast<uint8_t>(0xA0 + i);
    } else {
        const auto md5 = Md5Of(s.payload.data(), s.payload.size());
        std::copy(md5.begin(), md5.end(), f.begin() + 20);
    }
    SealHeader(f);
    if (tagged) {
        unsigned len = 0;
        // The tag is computed over the whole frame while its 32 bytes at offset 40 are still zero,
        // then written there. The header checksum stays valid, as it ends at byte 39.
        HMAC(EVP_sha256(), s.tagKey.data(), static_cast<int>(s.tagKey.size()), f.data(), f.size(), f.data() + 40, &len);
    }
    return f;
}

}  // namespace codec_fixture
