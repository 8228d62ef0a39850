#pragma once
// Stored secure strings: standard Base64 ('=' padding) of RC4 over
// "%08X length" "%08X Adler-32" payload. The key is built by the caller.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// The payload, or an empty string when anything fails. Never throws.
std::string DecryptString(std::span<const uint8_t> key, std::string_view secureText);
