#include "common/SecureString.h"

#include "common/Base64.h"
#include "common/Log.h"
#include "common/Rc4.h"

#include <openssl/crypto.h>
#include <zlib.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <vector>

namespace {

constexpr size_t kFieldLength = 8;
constexpr size_t kHeaderLength = 2 * kFieldLength;

// Wipes the buffers that held the secret on every way out.
struct Scratch {
    Rc4 rc4;
    std::vector<uint8_t> cipherText;
    std::string plain;
    ~Scratch() {
        rc4.Wipe();
        if (!cipherText.empty()) OPENSSL_cleanse(cipherText.data(), cipherText.size());
        if (!plain.empty()) OPENSSL_cleanse(plain.data(), plain.size());
    }
};

uint32_t Adler32(std::string_view data) {
    uLong a = adler32(0L, Z_NULL, 0);
    while (!data.empty()) {
        const size_t n = std::min<size_t>(data.size(), std::numeric_limits<uInt>::max());
        a = adler32(a, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(n));
        data.remove_prefix(n);
    }
    return static_cast<uint32_t>(a);
}

}  // namespace

std::string DecryptString(std::span<const uint8_t> key, std::string_view secureText) {
    std::string result;
    try {
        Scratch s;
        if (!s.rc4.Init(key)) {
            LOG_ERROR("Exception caught while decrypting secure string: {}", "key must be 1 to 256 bytes");
            return result;
        }
        // The stored form pads with '='; the system's decoder ends at '-'.
        std::string text(secureText);
        std::replace(text.begin(), text.end(), '=', '-');
        Base64Decode(text, s.cipherText);
        OPENSSL_cleanse(text.data(), text.size());
        if (s.cipherText.empty()) return result;

        s.plain.assign(s.cipherText.size(), '\0');
        s.rc4.Crypt(s.cipherText.data(), reinterpret_cast<uint8_t*>(s.plain.data()), s.cipherText.size());
        // substr throws for a block shorter than the fields, stoul for a field
        // without hex digits; both end up in the handler below.
        const unsigned long lengthField = std::stoul(s.plain.substr(0, kFieldLength), nullptr, 16);
        const unsigned long checksumField = std::stoul(s.plain.substr(kFieldLength, kFieldLength), nullptr, 16);
        const std::string_view payload = std::string_view(s.plain).substr(kHeaderLength);
        if (payload.size() != lengthField) {
            LOG_ERROR("Error decrypting secure string in length mismatch: {} -ne {}", payload.size(), lengthField);
            return result;
        }
        // The checksums of the secret are not written to the log.
        if (Adler32(payload) != checksumField) {
            LOG_ERROR("Error decrypting secure string in CRC mismatch");
            return result;
        }
        result.assign(payload);
    } catch (const std::exception& e) {
        OPENSSL_cleanse(result.data(), result.size());
        result.clear();
        LOG_ERROR("Exception caught while decrypting secure string: {}", e.what());
    }
    return result;
}
