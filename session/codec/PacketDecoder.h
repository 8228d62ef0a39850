#pragma once
// Turns the bytes of one received viewer-protocol frame back into a packet
// type and payload, checking order, header checksum, length, MD5 or tag and
// compression. Used only by the connection's reader thread.

#include "session/codec/IPacketCodecOwner.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

class StreamCipher;
struct PacketHeader;

class PacketDecoder {
public:
    static constexpr uint32_t kAnyType = 0xFFFFFFFF;
    // A peer decides these sizes; nothing larger is taken in or allocated.
    static constexpr uint64_t kMaxFrameSize = 64ull * 1024 * 1024;
    static constexpr uint64_t kMaxOriginalSize = 64ull * 1024 * 1024;
    // Until the viewer has authenticated, a compressed packet may declare at
    // most this original size (inflating it costs the daemon, not the peer).
    static constexpr uint64_t kMaxPreAuthOriginalSize = 64 * 1024;
    // Log lines about refused packets per connection; later ones are only
    // counted, for one summary line when the connection ends.
    static constexpr uint64_t kLoggedRefusalLines = 8;
    static constexpr size_t kHmacKeySize = 32;
    static constexpr size_t kCipherTagSize = 32;

    explicit PacketDecoder(IPacketCodecOwner& owner);
    ~PacketDecoder();
    PacketDecoder(const PacketDecoder&) = delete;
    PacketDecoder& operator=(const PacketDecoder&) = delete;

    bool HasCipher() const { return m_cipher != nullptr; }
    // A frame is deciphered whole, with or without tags: a viewer whose
    // cipher carries no tags sends bare ciphertext, and deciphering less
    // would leave the last bytes of its packet unread. withTag is kept for
    // the callers; the cipher itself knows whether it checks a tag.
    void SetCipher(std::unique_ptr<StreamCipher> cipher, bool withTag = true);
    // Stores the tag requirement, then the receive key PBKDF2(secret, salt,
    // rounds), 32 bytes, in the owner.
    void SetKeys(std::string_view secret, std::span<const uint8_t> salt, uint32_t rounds, bool requireTags);
    // The same with the key already derived (kHmacKeySize bytes).
    void SetDerivedKey(std::vector<uint8_t> key, bool requireTags);

    // The deciphered frame, or the frame itself before encryption is on;
    // empty when the cipher refuses it or it is too long.
    std::vector<uint8_t> ReadPacket(const std::vector<uint8_t>& frame);
    // False for a refused packet, which leaves the expected sequence where it was.
    bool DecodePacket(const uint8_t* bytes, size_t size, uint32_t& type, std::vector<uint8_t>& payload,
                      uint32_t expectedType);
    bool UncompressPacket(const PacketHeader& header, const uint8_t* compressed, std::vector<uint8_t>& out);

    uint32_t GetExpectedSequence() const { return m_expectedSequence; }

    // The largest original size a compressed packet may declare (at most
    // kMaxOriginalSize).
    void SetMaxOriginalSize(uint64_t size);
    uint64_t GetMaxOriginalSize() const { return m_maxOriginalSize; }
    // True while this connection may still log a line about a refused
    // packet; every call counts, and the ones past the budget are counted
    // as suppressed.
    bool TakeRefusalLogLine();
    uint64_t GetSuppressedRefusalLines() const { return m_suppressedRefusalLines; }

private:
    struct InflateStream;

    std::unique_ptr<StreamCipher> m_cipher;
    uint32_t m_expectedSequence = 0;
    IPacketCodecOwner& m_owner;
    std::unique_ptr<InflateStream> m_inflate;
    uint64_t m_maxOriginalSize = kMaxOriginalSize;
    uint64_t m_refusalLines = 0;
    uint64_t m_suppressedRefusalLines = 0;
};
