#include "session/codec/PacketEncoder.h"

#include "common/Digests.h"
#include "common/HmacSha256Key.h"
#include "common/Log.h"
#include "common/Random.h"
#include "common/StreamCipher.h"
#include "session/codec/PacketHeader.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <openssl/crypto.h>
#include <zlib.h>

// One deflate stream for the whole connection, reset between packets: the
// output is the same as a fresh compress2 without its set-up per packet.
struct PacketEncoder::DeflateStream {
    z_stream stream{};
    bool ready = false;
    int level = 0;

    ~DeflateStream()
    {
        if (ready) {
            deflateEnd(&stream);
        }
    }

    int Begin(int wanted)
    {
        if (ready && level == wanted) {
            return deflateReset(&stream);
        }
        if (ready) {
            deflateEnd(&stream);
            ready = false;
        }
        stream = z_stream{};
        const int rc = deflateInit(&stream, wanted);
        ready = rc == Z_OK;
        level = wanted;
        return rc;
    }
};

PacketEncoder::PacketEncoder(IPacketCodecOwner& owner)
    : m_owner(owner), m_deflate(std::make_unique<DeflateStream>())
{
}

PacketEncoder::~PacketEncoder()
{
    if (m_cipher) {
        m_cipher->Reset();
    }
    OPENSSL_cleanse(m_hmacKey.data(), m_hmacKey.size());
}

void PacketEncoder::SetHmacKey(std::string_view secret, std::span<const uint8_t> salt, uint32_t rounds)
{
    SetDerivedHmacKey(Pbkdf2(secret, salt, rounds, kHmacKeySize));
}

void PacketEncoder::SetDerivedHmacKey(std::vector<uint8_t> key)
{
    auto tagKey = std::make_unique<HmacSha256Key>(key);
    OPENSSL_cleanse(m_hmacKey.data(), m_hmacKey.size());
    m_hmacKey = std::move(key);
    m_tagKey = std::move(tagKey);
}

void PacketEncoder::SetCipherMode(uint32_t mode) { m_cipherMode = mode; }

void PacketEncoder::SetCipher(std::unique_ptr<StreamCipher> cipher)
{
    if (m_cipher) {
        m_cipher->Reset();
    }
    m_cipher = std::move(cipher);
}

bool PacketEncoder::CompressPacket(const uint8_t* data, size_t size, std::vector<uint8_t>& out)
{
    const int level = static_cast<int>(m_zlibLevel);
    out.resize(static_cast<size_t>(std::floor(0.1 * static_cast<double>(size) + static_cast<double>(size) + 32)));
    int rc = m_deflate->Begin(level);
    if (rc == Z_OK) {
        z_stream& s = m_deflate->stream;
        s.next_in = const_cast<Bytef*>(data);
        s.avail_in = static_cast<uInt>(size);
        s.next_out = out.data();
        s.avail_out = static_cast<uInt>(out.size());
        rc = deflate(&s, Z_FINISH);
        if (rc == Z_STREAM_END) {
            out.resize(s.total_out);
            return true;
        }
        // Z_OK here means the output was full, which compress2 reports so.
        if (rc == Z_OK) {
            rc = Z_BUF_ERROR;
        }
    }
    switch (rc) {
    case Z_BUF_ERROR:
        LOG_ERROR("Compress2 Z_BUF_ERROR.");
        break;
    case Z_MEM_ERROR:
        LOG_ERROR("Compress2 Z_MEM_ERROR.");
        break;
    case Z_STREAM_ERROR:
        LOG_ERROR("Compress2 Z_STREAM_ERROR. CompressionLevel = {}", m_zlibLevel);
        break;
    default:
        LOG_ERROR("Compress2 unknown error... {:#010X}", static_cast<uint32_t>(rc));
        break;
    }
    out.clear();
    return false;
}

bool PacketEncoder::EncodePacket(uint32_t type, const uint8_t* data, size_t size, std::vector<uint8_t>& out)
{
    out.clear();
    if ((data == nullptr && size > 0) || size > std::numeric_limits<uint32_t>::max()) {
        LOG_ERROR("Error encoding packet.");
        return false;
    }
    PacketHeader header;
    const uint8_t* payload = data;
    size_t payloadSize = size;
    if (size > kMaxUncompressedPayload) {
        if (!CompressPacket(data, size, m_compressed)) {
            LOG_ERROR("Compression Error: {}", true);
            LOG_ERROR("Error encoding packet.");
            return false;
        }
        payload = m_compressed.data();
        payloadSize = m_compressed.size();
        header.flags |= PacketHeader::kFlagCompressed;
    }
    if (payloadSize > std::numeric_limits<uint32_t>::max() - PacketHeader::kSize - PacketHeader::kTagSize) {
        LOG_ERROR("Error encoding packet.");
        return false;
    }
    header.type = type;
    header.payloadSize = static_cast<uint32_t>(payloadSize);
    header.originalSize = static_cast<uint32_t>(size);
    header.sequence = m_sendSequence;

    const bool tagged = !m_hmacKey.empty() && type != kTypeAuthStage1;
    const size_t payloadOffset = PacketHeader::kSize + (tagged ? PacketHeader::kTagSize : 0);
    m_encoded.resize(payloadOffset + payloadSize);
    if (payloadSize > 0) {
        std::memcpy(m_encoded.data() + payloadOffset, payload, payloadSize);
    }
    if (tagged) {
        header.flags |= PacketHeader::kFlagTagged;
        RandomBytes(header.hash.data(), header.hash.size());
    } else {
        const auto md5 = Md5(std::span<const uint8_t>(payload, payloadSize));
        if (!md5) {
            LOG_ERROR("Error encoding packet.");
            return false;
        }
        header.hash = *md5;
    }
    header.Serialize(m_encoded.data());
    header.checksum = PacketHeader::ComputeChecksum(m_encoded.data());
    header.Serialize(m_encoded.data());
    if (tagged) {
        uint8_t* tagAt = m_encoded.data() + PacketHeader::kSize;
        std::memset(tagAt, 0, PacketHeader::kTagSize);
        const auto tag = m_tagKey ? m_tagKey->Compute(m_encoded) : std::nullopt;
        if (!tag) {
            LOG_ERROR("Error encoding packet.");
            return false;
        }
        std::memcpy(tagAt, tag->data(), tag->size());
    }

    const bool passwordReplyInClear = type == kTypeSessionStart && m_owner.GetSessionStartAttempts() <= 1;
    if (!passwordReplyInClear && m_cipherMode >= 1 && m_cipherMode <= 3) {
        if (!m_cipher) {
            LOG_ERROR("Error encoding packet.");
            return false;
        }
        // The frame always has room for the cipher's tag; a cipher without
        // tags leaves those bytes zero.
        out.assign(m_encoded.size() + StreamCipher::kTagSize, 0);
        size_t written = 0;
        if (!m_cipher->EncryptData(m_encoded.data(), m_encoded.size(), out.data(), out.size(), written)) {
            out.clear();
            LOG_ERROR("Error encoding packet.");
            return false;
        }
    } else if (!passwordReplyInClear && m_cipherMode == kCipherModeRefuse) {
        LOG_ERROR("Error encoding packet.");
        return false;
    } else {
        out.assign(m_encoded.begin(), m_encoded.end());
    }

    // The number is spent only on bytes that leave, so a refused packet
    // leaves no gap the viewer would take for a lost one.
    ++m_sendSequence;
    if (type == kTypeImage) {
        m_owner.AddImageBytesInFlight(payloadSize);
    }
    return true;
}
