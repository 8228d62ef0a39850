#include "session/codec/PacketDecoder.h"

#include "common/Digests.h"
#include "common/Log.h"
#include "common/StreamCipher.h"
#include "session/codec/PacketHeader.h"

#include <cmath>
#include <cstring>

#include <zlib.h>

#include <algorithm>

// Lines about a refused packet: a peer can send refused packets as fast as
// it likes, so each connection logs only the first few.
#define LOG_REFUSAL(...)                   \
    do {                                   \
        if (TakeRefusalLogLine()) {        \
            LOG_ERROR(__VA_ARGS__);        \
        }                                  \
    } while (0)

// One inflate stream for the whole connection, reset between packets.
struct PacketDecoder::InflateStream {
    z_stream stream{};
    bool ready = false;

    ~InflateStream()
    {
        if (ready) {
            inflateEnd(&stream);
        }
    }

    int Begin()
    {
        if (ready) {
            return inflateReset(&stream);
        }
        stream = z_stream{};
        const int rc = inflateInit(&stream);
        ready = rc == Z_OK;
        return rc;
    }
};

PacketDecoder::PacketDecoder(IPacketCodecOwner& owner) : m_owner(owner), m_inflate(std::make_unique<InflateStream>())
{
}

PacketDecoder::~PacketDecoder()
{
    if (m_cipher) {
        m_cipher->Reset();
    }
}

void PacketDecoder::SetCipher(std::unique_ptr<StreamCipher> cipher, bool /*withTag*/)
{
    if (m_cipher) {
        m_cipher->Reset();
    }
    m_cipher = std::move(cipher);
}

void PacketDecoder::SetKeys(std::string_view secret, std::span<const uint8_t> salt, uint32_t rounds, bool requireTags)
{
    SetDerivedKey(Pbkdf2(secret, salt, rounds, kHmacKeySize), requireTags);
}

void PacketDecoder::SetDerivedKey(std::vector<uint8_t> key, bool requireTags)
{
    m_owner.SetHmacRequired(requireTags);
    m_owner.SetReceiveHmacKey(std::move(key));
}

void PacketDecoder::SetMaxOriginalSize(uint64_t size)
{
    m_maxOriginalSize = std::min(size, kMaxOriginalSize);
}

bool PacketDecoder::TakeRefusalLogLine()
{
    if (m_refusalLines < kLoggedRefusalLines) {
        ++m_refusalLines;
        return true;
    }
    ++m_suppressedRefusalLines;
    return false;
}

std::vector<uint8_t> PacketDecoder::ReadPacket(const std::vector<uint8_t>& frame)
{
    if (frame.size() > kMaxFrameSize) {
        LOG_REFUSAL("Frame of {} bytes is longer than the limit of {} - refused.", frame.size(), kMaxFrameSize);
        return {};
    }
    if (!m_cipher) {
        return frame;
    }
    std::vector<uint8_t> plain(frame.size());
    size_t produced = 0;
    if (!m_cipher->DecryptData(frame.data(), frame.size(), plain.data(), plain.size(), produced)) {
        return {};
    }
    plain.resize(produced);
    return plain;
}

bool PacketDecoder::DecodePacket(const uint8_t* bytes, size_t size, uint32_t& type, std::vector<uint8_t>& payload,
                                 uint32_t expectedType)
{
    if (bytes == nullptr || size < PacketHeader::kSize) {
        return false;
    }
    if (size > kMaxFrameSize) {
        LOG_REFUSAL("Packet of {} bytes is longer than the limit of {} - refused.", size, kMaxFrameSize);
        return false;
    }
    const PacketHeader header = *PacketHeader::Parse(bytes, size);
    if (expectedType != kAnyType && header.type != expectedType) {
        return false;
    }
    if (header.sequence != m_expectedSequence) {
        LOG_REFUSAL("Packet sequence number failed - {} != {}", m_expectedSequence, header.sequence);
        return false;
    }
    const uint32_t computed = PacketHeader::ComputeChecksum(bytes);
    if (header.checksum != computed) {
        LOG_REFUSAL("Packet CRC mismatch - {:#010X} != {:#010X}.", header.checksum, computed);
        return false;
    }
    const uint64_t tagSize = header.IsTagged() ? PacketHeader::kTagSize : 0;
    const uint64_t needed = PacketHeader::kSize + tagSize + static_cast<uint64_t>(header.payloadSize);
    if (size < needed) {
        LOG_REFUSAL("Stream is not long enough. Stream size: {}; Expected size: {}", size, needed);
        return false;
    }
    if (m_owner.IsHmacRequired() && !header.IsTagged()) {
        return false;
    }
    const uint8_t* sent = bytes + PacketHeader::kSize + tagSize;
    bool intact = false;
    if (header.IsTagged()) {
        const ExcludedRange tagField[] = {{PacketHeader::kSize, PacketHeader::kSize + PacketHeader::kTagSize}};
        const auto tag = HmacSha256(std::span<const uint8_t>(bytes, static_cast<size_t>(needed)),
                                    m_owner.GetReceiveHmacKey(), tagField);
        intact = tag && ConstantTimeEquals(tag->data(), bytes + PacketHeader::kSize, PacketHeader::kTagSize);
    } else {
        const auto md5 = Md5(std::span<const uint8_t>(sent, header.payloadSize));
        intact = md5 && ConstantTimeEquals(md5->data(), header.hash.data(), PacketHeader::kHashSize);
    }
    if (!intact) {
        LOG_REFUSAL("Packet hash check failed.");
        return false;
    }
    std::vector<uint8_t> result;
    if (header.IsCompressed()) {
        if (!UncompressPacket(header, sent, result)) {
            return false;
        }
    } else {
        result.assign(sent, sent + header.payloadSize);
    }
    ++m_expectedSequence;
    type = header.type;
    payload = std::move(result);
    return true;
}

bool PacketDecoder::UncompressPacket(const PacketHeader& header, const uint8_t* compressed, std::vector<uint8_t>& out)
{
    if (header.originalSize > m_maxOriginalSize) {
        LOG_REFUSAL("Original packet size of {} bytes is above the limit of {} - refused.", header.originalSize,
                    m_maxOriginalSize);
        return false;
    }
    const double original = static_cast<double>(header.originalSize);
    out.resize(static_cast<size_t>(std::floor(0.1 * original + original + 32)));
    int rc = m_inflate->Begin();
    size_t produced = 0;
    if (rc == Z_OK) {
        z_stream& s = m_inflate->stream;
        s.next_in = const_cast<Bytef*>(compressed);
        s.avail_in = header.payloadSize;
        s.next_out = out.data();
        s.avail_out = static_cast<uInt>(out.size());
        rc = inflate(&s, Z_FINISH);
        produced = s.total_out;
        // The same answers as uncompress: a stream that ends early or wants a
        // dictionary is bad data; a full output buffer is a buffer error.
        if (rc == Z_STREAM_END) {
            rc = Z_OK;
        } else if (rc == Z_NEED_DICT || (rc == Z_BUF_ERROR && s.avail_out > 0)) {
            rc = Z_DATA_ERROR;
        } else if (rc == Z_OK) {
            rc = Z_BUF_ERROR;
        }
    }
    switch (rc) {
    case Z_OK:
        break;
    case Z_DATA_ERROR:
        LOG_REFUSAL("Z_DATA_ERROR invalid or incomplete compressed data.");
        break;
    case Z_BUF_ERROR:
        LOG_REFUSAL("Z_BUF_ERROR Buffer error.");
        break;
    case Z_MEM_ERROR:
        LOG_REFUSAL("Z_MEM_ERROR Memory error.");
        break;
    default:
        LOG_REFUSAL("Unknown uncompress error - {:#010X}.", static_cast<uint32_t>(rc));
        break;
    }
    if (produced != header.originalSize) {
        LOG_REFUSAL("Compressed data invalid.");
    }
    if (rc != Z_OK || produced != header.originalSize) {
        out.clear();
        return false;
    }
    out.resize(produced);
    return true;
}
