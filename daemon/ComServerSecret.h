#pragma once
// Texts that held secrets (authorization key, challenge answer, server
// password, a body with a PIN) are overwritten before they are released.

#include <string>

#include <openssl/crypto.h>

inline void WipeSecret(std::string& text)
{
    if (!text.empty()) {
        OPENSSL_cleanse(text.data(), text.size());
    }
    text.clear();
}
