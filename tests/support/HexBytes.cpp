/*
 * Converts between hex text and bytes; malformed input throws std::invalid_argument instead of
 * giving a partial result.
 */
#include "tests/support/HexBytes.h"

#include <cctype>
#include <stdexcept>

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not a hex digit");
}

}  // namespace

std::vector<uint8_t> FromHex(std::string_view hex) {
    std::vector<uint8_t> out;
    size_t i = 0;
    while (i < hex.size()) {
        // The cast matters because isspace is undefined for negative char values.
        if (std::isspace(static_cast<unsigned char>(hex[i]))) {
            ++i;
            continue;
        }
        if (i + 1 >= hex.size()) throw std::invalid_argument("odd number of hex digits");
        // "4f" gives 4 * 16 + 15 = 79. White space inside a pair reaches HexValue and throws.
        out.push_back(static_cast<uint8_t>(HexValue(hex[i]) * 16 + HexValue(hex[i + 1])));
        i += 2;
    }
    return out;
}

std::string ToHexLower(std::span<const uint8_t> bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}
