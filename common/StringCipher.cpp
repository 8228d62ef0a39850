#include "common/StringCipher.h"

#include "BuildSettings.h"
#include "common/Base64.h"
#include "common/Digests.h"
#include "common/Random.h"
#include "common/StreamCipher.h"
#include "common/TextUtils.h"

#include <openssl/crypto.h>

#include <cstring>
#include <stdexcept>

namespace {

// Mode 0 block: count, checksum, units.
constexpr size_t kRc4HeaderSize = 8;
constexpr size_t kRc4ChecksumOffset = 4;
constexpr size_t kMinBlockSize = 8;
// Mode 1 block: tag, IV, count, text.
constexpr size_t kTagSize = 32;
constexpr size_t kIvOffset = 32;
constexpr size_t kIvSize = 16;
constexpr size_t kCountOffset = 48;
constexpr size_t kSealedHeaderSize = 52;
// The largest text whose mode-0 count and block size fit their fields.
constexpr size_t kMaxRc4TextLength = (UINT32_MAX - kRc4HeaderSize) / 2 - 1;

uint32_t ReadLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void WriteLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Wipes a buffer that held plaintext or key material, then frees it.
void Shred(std::vector<uint8_t>& buffer) {
    if (!buffer.empty()) OPENSSL_cleanse(buffer.data(), buffer.size());
    buffer.clear();
}

void Shred(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

// Shreds a working buffer on every way out of a scope, exceptions included.
class ShredGuard {
public:
    explicit ShredGuard(std::vector<uint8_t>& buffer) : m_buffer(buffer) {}
    ~ShredGuard() { Shred(m_buffer); }
    ShredGuard(const ShredGuard&) = delete;
    ShredGuard& operator=(const ShredGuard&) = delete;

private:
    std::vector<uint8_t>& m_buffer;
};

}  // namespace

StringCipher::StringCipher(std::span<const uint8_t> key, int mode) : m_mode(mode) {
    if (mode == 0) {
        if (!m_rc4.Init(key)) throw std::invalid_argument("RC4 key must be 1 to 256 bytes");
    } else if (mode == 1) {
        const auto digest = Sha256(key);
        if (!digest) throw std::runtime_error("SHA-256 of the string cipher key failed");
        m_aesKey = *digest;
        m_aesKeySet = true;
    } else {
        throw std::invalid_argument("string cipher mode must be 0 or 1");
    }
}

StringCipher::StringCipher(Rc4 keyed) : m_rc4(std::move(keyed)), m_mode(0) {}

StringCipher::~StringCipher() {
    OPENSSL_cleanse(m_aesKey.data(), m_aesKey.size());
    Shred(m_decrypted);
    Shred(m_encrypted);
}

void StringCipher::ClearEncrypted() {
    Shred(m_encrypted);
}

void StringCipher::Encrypt(std::string_view text) {
    ClearEncrypted();
    std::vector<uint8_t> plain;
    ShredGuard plainGuard(plain);
    try {
        if (m_mode == 0) {
            if (text.size() > kMaxRc4TextLength) throw std::length_error("text too long for the string cipher");
            const uint32_t count = static_cast<uint32_t>(text.size() + 1);
            plain.assign(kRc4HeaderSize + 2 * static_cast<size_t>(count), 0);
            WriteLe32(plain.data(), count);
            for (size_t i = 0; i < text.size(); ++i) plain[kRc4HeaderSize + 2 * i] = static_cast<uint8_t>(text[i]);
            WriteLe32(plain.data() + kRc4ChecksumOffset, Checksum(plain));
            m_encrypted.resize(plain.size());
            // A fresh copy of the keyed state per block keeps the object
            // usable for more than one call.
            Rc4 rc4 = m_rc4;
            if (!rc4.Crypt(plain.data(), m_encrypted.data(), plain.size()))
                throw std::runtime_error("RC4 state is not keyed");
        } else {
            if (!m_aesKeySet) throw std::runtime_error("string cipher key is not set");
            if (text.size() > UINT32_MAX) throw std::length_error("text too long for the string cipher");
            plain.assign(text.begin(), text.end());
            m_encrypted.assign(kSealedHeaderSize + text.size(), 0);
            RandomBytesInRange(m_encrypted.data() + kIvOffset, kIvSize, 0, 255);
            WriteLe32(m_encrypted.data() + kCountOffset, static_cast<uint32_t>(text.size()));
            StreamCipher ctr(m_encrypted.data() + kIvOffset, m_aesKey.data(), m_aesKey.size(), false);
            if (!ctr.Transform(plain.data(), plain.size(), m_encrypted.data() + kSealedHeaderSize))
                throw std::runtime_error("string cipher encryption failed");
            const auto tag = HmacSha256(std::span<const uint8_t>(m_encrypted).subspan(kIvOffset), m_aesKey);
            if (!tag) throw std::runtime_error("string cipher tag failed");
            std::memcpy(m_encrypted.data(), tag->data(), kTagSize);
        }
    } catch (...) {
        ClearEncrypted();
        throw;
    }
}

std::string StringCipher::GetEncryptedBase64() const {
    return Base64Encode(m_encrypted);
}

bool StringCipher::Decrypt(std::span<const uint8_t> block) {
    ClearEncrypted();
    if (block.size() < kMinBlockSize) return false;
    if (m_mode == 1 && m_aesKeySet) return DecryptSealedBlock(block);
    return DecryptRc4Block(block);
}

bool StringCipher::DecryptSealedBlock(std::span<const uint8_t> block) {
    if (block.size() < kSealedHeaderSize) return false;
    const auto tag = HmacSha256(block.subspan(kIvOffset), m_aesKey);
    // A tag that cannot be computed counts as a mismatch.
    if (!tag || !ConstantTimeEquals(tag->data(), block.data(), kTagSize)) return false;
    const uint32_t count = ReadLe32(block.data() + kCountOffset);
    if (count != block.size() - kSealedHeaderSize) return false;
    std::vector<uint8_t> work(count, 0);
    ShredGuard workGuard(work);
    StreamCipher ctr(block.data() + kIvOffset, m_aesKey.data(), m_aesKey.size(), false);
    if (!ctr.Transform(block.data() + kSealedHeaderSize, count, work.data())) return false;
    Shred(m_decrypted);
    m_decrypted.assign(work.begin(), work.end());
    return true;
}

bool StringCipher::DecryptRc4Block(std::span<const uint8_t> block) {
    std::vector<uint8_t> work(block.size(), 0);
    ShredGuard workGuard(work);
    Rc4 rc4 = m_rc4;
    if (!rc4.Crypt(block.data(), work.data(), block.size())) return false;
    const uint32_t count = ReadLe32(work.data());
    // In 64 bits: a count of 2^31 or more must not wrap to a small size.
    if (count < 1 || 2 * static_cast<uint64_t>(count) + kRc4HeaderSize != block.size()) return false;
    const ExcludedRange checksumField[] = {{kRc4ChecksumOffset, kRc4HeaderSize}};
    if (RangeChecksum(work, checksumField) != ReadLe32(work.data() + kRc4ChecksumOffset)) return false;
    Shred(m_decrypted);
    m_decrypted.resize(count - 1);
    for (size_t i = 0; i + 1 < count; ++i) m_decrypted[i] = static_cast<char>(work[kRc4HeaderSize + 2 * i]);
    return true;
}

bool StringCipher::DecryptBase64(std::string_view text) {
    std::vector<uint8_t> block;
    ShredGuard blockGuard(block);
    Base64Decode(text, block);
    return Decrypt(block);
}

std::array<uint8_t, 16> SettingsKeyDigest() {
    const auto digest = Md5(AsBytes(BuildSettings::VLM_SETTINGS_KEY_TEXT_FIRST));
    if (!digest) throw std::runtime_error("MD5 of the settings text failed");
    return *digest;
}

std::array<uint8_t, 32> DeriveSettingsKey(std::span<const uint8_t> key) {
    const auto mac = HmacSha256(AsBytes(BuildSettings::VLM_SETTINGS_KEY_TEXT_SECOND), key);
    if (!mac) throw std::runtime_error("HMAC of the settings text failed");
    return *mac;
}

std::array<uint8_t, 32> SettingsRc4Key() {
    auto digest = SettingsKeyDigest();
    std::string hex = ToHex(digest);
    const auto key = DeriveSettingsKey(AsBytes(hex));
    OPENSSL_cleanse(digest.data(), digest.size());
    OPENSSL_cleanse(hex.data(), hex.size());
    return key;
}
