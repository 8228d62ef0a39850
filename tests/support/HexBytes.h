#pragma once
// Hex text to bytes and back, for writing expected byte strings in tests.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Pairs of hex digits; white space between pairs is skipped.
std::vector<uint8_t> FromHex(std::string_view hex);
std::string ToHexLower(std::span<const uint8_t> bytes);
