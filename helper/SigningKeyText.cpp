#include "helper/SigningKeyText.h"

#include <cctype>

#include <openssl/evp.h>

namespace {

constexpr size_t kFingerprintDigits = 40;
constexpr size_t kArmorLineLength = 64;
constexpr uint32_t kCrc24Init = 0xB704CE;
constexpr uint32_t kCrc24Poly = 0x1864CFB;

uint32_t Crc24(const std::vector<uint8_t>& data)
{
    uint32_t crc = kCrc24Init;
    for (uint8_t byte : data) {
        crc ^= static_cast<uint32_t>(byte) << 16;
        for (int i = 0; i < 8; ++i) {
            crc <<= 1;
            if (crc & 0x1000000) {
                crc ^= kCrc24Poly;
            }
        }
    }
    return crc & 0xFFFFFF;
}

std::string EncodeBase64(const uint8_t* data, size_t size)
{
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

}  // namespace

bool TrustedSigningKey::IsUsable() const
{
    return IsFullFingerprint(fingerprint) && !publicKey.empty();
}

bool IsFullFingerprint(std::string_view text)
{
    if (text.size() != kFingerprintDigits) {
        return false;
    }
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

std::optional<std::vector<uint8_t>> DecodeStandardBase64(std::string_view text)
{
    std::string clean;
    for (char c : text) {
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t') {
            clean.push_back(c);
        }
    }
    if (clean.empty() || clean.size() % 4 != 0) {
        return std::nullopt;
    }
    std::vector<uint8_t> out(clean.size() / 4 * 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(clean.data()),
                                  static_cast<int>(clean.size()));
    if (n < 0) {
        return std::nullopt;
    }
    size_t padding = 0;
    if (clean.back() == '=') {
        ++padding;
        if (clean[clean.size() - 2] == '=') {
            ++padding;
        }
    }
    out.resize(static_cast<size_t>(n) - padding);
    return out;
}

TrustedSigningKey MakeTrustedSigningKey(std::string_view fingerprint, std::string_view base64Key)
{
    TrustedSigningKey key;
    if (!IsFullFingerprint(fingerprint)) {
        return key;
    }
    key.fingerprint = std::string(fingerprint);
    for (char& c : key.fingerprint) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (auto bytes = DecodeStandardBase64(base64Key)) {
        key.publicKey = std::move(*bytes);
    }
    return key;
}

std::string ArmorPublicKey(const std::vector<uint8_t>& key)
{
    std::string text = "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n";
    const std::string body = EncodeBase64(key.data(), key.size());
    for (size_t i = 0; i < body.size(); i += kArmorLineLength) {
        text += body.substr(i, kArmorLineLength);
        text += '\n';
    }
    const uint32_t crc = Crc24(key);
    const uint8_t crcBytes[3] = {static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 8),
                                 static_cast<uint8_t>(crc)};
    text += "=" + EncodeBase64(crcBytes, sizeof(crcBytes)) + "\n";
    text += "-----END PGP PUBLIC KEY BLOCK-----\n";
    return text;
}
