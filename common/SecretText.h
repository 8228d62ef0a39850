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

// Wipes a secret text when it goes out of scope.
struct SecretText {
    std::string text;
    SecretText() = default;
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    ~SecretText() { WipeSecret(text); }
};
