#pragma once
// The authorization key that keys the ComServer challenge answers is kept
// in ".daemon" encrypted with the settings cipher, as Base64 text.

#include <string>

// The key text; empty when the stored text does not decrypt.
std::string DecryptStoredKey(const std::string& storedKey);
// The stored form of a key text (what registration writes to ".daemon").
std::string EncryptStoredKey(const std::string& key);
