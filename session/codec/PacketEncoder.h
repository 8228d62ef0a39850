#pragma once
// Turns a packet type and payload into the bytes of one viewer-protocol
// frame: header, optional zlib compression, MD5 or tag, and once encryption
// is on the stream cipher over the whole packet. Used only under the owning
// Session's send mutex.

#include "session/codec/IPacketCodecOwner.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

class HmacSha256Key;
class StreamCipher;

class IPacketEncoder {
public:
    virtual ~IPacketEncoder() = default;
    virtual bool EncodePacket(uint32_t type, const uint8_t* data, size_t size, std::vector<uint8_t>& out) = 0;
    virtual void SetHmacKey(std::string_view secret, std::span<const uint8_t> salt, uint32_t rounds) = 0;
    virtual void SetCipherMode(uint32_t mode) = 0;
};

class PacketEncoder : public IPacketEncoder {
public:
    static constexpr uint32_t kDefaultZlibLevel = 4;
    // Payloads of at most this many bytes go uncompressed.
    static constexpr size_t kMaxUncompressedPayload = 32;
    static constexpr uint32_t kTypeImage = 1;
    static constexpr uint32_t kTypeAuthStage1 = 0x80000002;
    static constexpr uint32_t kTypeSessionStart = 0x80000004;
    static constexpr uint32_t kCipherModeRefuse = 4;
    static constexpr size_t kHmacKeySize = 32;

    explicit PacketEncoder(IPacketCodecOwner& owner);
    ~PacketEncoder() override;
    PacketEncoder(const PacketEncoder&) = delete;
    PacketEncoder& operator=(const PacketEncoder&) = delete;

    // Consumes a send sequence number only when it produces bytes.
    bool EncodePacket(uint32_t type, const uint8_t* data, size_t size, std::vector<uint8_t>& out) override;
    // Key := PBKDF2-HMAC-SHA256(secret, salt, rounds), 32 bytes; replaces an earlier one.
    void SetHmacKey(std::string_view secret, std::span<const uint8_t> salt, uint32_t rounds) override;
    // The same with the key already derived (kHmacKeySize bytes).
    void SetDerivedHmacKey(std::vector<uint8_t> key);
    // 0 plain; 1 to 3 enciphered; 4 refuse to send; above 4 plain.
    void SetCipherMode(uint32_t mode) override;

    bool HasCipher() const { return m_cipher != nullptr; }
    void SetCipher(std::unique_ptr<StreamCipher> cipher);
    void SetCompressionLevel(uint32_t level) { m_zlibLevel = level; }
    uint32_t GetCompressionLevel() const { return m_zlibLevel; }
    uint32_t GetSendSequence() const { return m_sendSequence; }

    // zlib at the encoder's level, byte for byte what compress2 gives.
    bool CompressPacket(const uint8_t* data, size_t size, std::vector<uint8_t>& out);

private:
    struct DeflateStream;

    std::unique_ptr<StreamCipher> m_cipher;
    uint32_t m_cipherMode = 0;
    IPacketCodecOwner& m_owner;
    std::vector<uint8_t> m_hmacKey;
    std::unique_ptr<HmacSha256Key> m_tagKey;
    uint32_t m_sendSequence = 0;
    uint32_t m_zlibLevel = kDefaultZlibLevel;
    std::unique_ptr<DeflateStream> m_deflate;
    std::vector<uint8_t> m_compressed;  // reused between packets
    std::vector<uint8_t> m_encoded;
};
