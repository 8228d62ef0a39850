#include "comserver/ComServerKey.h"

#include <exception>

#include <openssl/crypto.h>

#include "common/Log.h"
#include "common/StringCipher.h"

std::string DecryptStoredKey(const std::string& storedKey)
{
    try {
        auto rc4Key = SettingsRc4Key();
        StringCipher cipher(rc4Key, 0);
        OPENSSL_cleanse(rc4Key.data(), rc4Key.size());
        if (!cipher.DecryptBase64(storedKey)) {
            return {};
        }
        return cipher.GetDecryptedText();
    } catch (const std::exception& e) {
        LOG_ERROR("Caught exception: {}", e.what());
        return {};
    }
}

std::string EncryptStoredKey(const std::string& key)
{
    auto rc4Key = SettingsRc4Key();
    StringCipher cipher(rc4Key, 0);
    OPENSSL_cleanse(rc4Key.data(), rc4Key.size());
    cipher.Encrypt(key);
    return cipher.GetEncryptedBase64();
}
