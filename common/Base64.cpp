#include "common/Base64.h"

#include <array>

#include <openssl/crypto.h>

#include "common/TextUtils.h"

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '-';
constexpr std::string_view kEmptyText = "---";

constexpr std::int8_t kSkip = -1;
constexpr std::int8_t kEnd = -2;

constexpr std::array<std::int8_t, 256> MakeDecodeTable() {
    std::array<std::int8_t, 256> table{};
    for (auto& v : table) {
        v = kSkip;
    }
    for (int i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<std::int8_t>(i);
    }
    table[static_cast<unsigned char>(kPad)] = kEnd;
    return table;
}

constexpr auto kDecodeTable = MakeDecodeTable();

}  // namespace

std::string Base64Encode(std::span<const std::uint8_t> bytes) {
    const std::size_t n = bytes.size();
    if (n == 0) {
        return std::string(kEmptyText);
    }
    std::string out;
    out.reserve(4 * (n / 3 + 1));
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out.push_back(kBase64Alphabet[(v >> 18) & 0x3F]);
        out.push_back(kBase64Alphabet[(v >> 12) & 0x3F]);
        out.push_back(kBase64Alphabet[(v >> 6) & 0x3F]);
        out.push_back(kBase64Alphabet[v & 0x3F]);
    }
    if (n - i == 1) {
        const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        out.push_back(kBase64Alphabet[(v >> 18) & 0x3F]);
        out.push_back(kBase64Alphabet[(v >> 12) & 0x3F]);
        out.append(2, kPad);
    } else if (n - i == 2) {
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out.push_back(kBase64Alphabet[(v >> 18) & 0x3F]);
        out.push_back(kBase64Alphabet[(v >> 12) & 0x3F]);
        out.push_back(kBase64Alphabet[(v >> 6) & 0x3F]);
        out.push_back(kPad);
    }
    return out;
}

std::string Base64Encode(std::string_view bytes) {
    return Base64Encode(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::size_t Base64Decode(std::string_view text, std::vector<std::uint8_t>& out) {
    if (text.empty()) {
        out.clear();
        return 0;
    }
    // Every four symbols give three bytes, so the text's length is enough.
    out.resize(text.size() + 1);
    std::size_t produced = 0;
    std::uint32_t group = 0;
    int pending = 0;
    for (const char c : text) {
        const std::int8_t v = kDecodeTable[static_cast<unsigned char>(c)];
        if (v == kSkip) {
            continue;
        }
        if (v == kEnd) {
            // A '-' closes the open group: its whole bytes are kept.
            if (pending == 1) {
                out[produced++] = static_cast<std::uint8_t>(group << 2);
            } else if (pending == 2) {
                out[produced++] = static_cast<std::uint8_t>(group >> 4);
            } else if (pending == 3) {
                out[produced++] = static_cast<std::uint8_t>(group >> 10);
                out[produced++] = static_cast<std::uint8_t>(group >> 2);
            }
            pending = 0;
            break;
        }
        group = (group << 6) | static_cast<std::uint32_t>(v);
        if (++pending == 4) {
            out[produced++] = static_cast<std::uint8_t>(group >> 16);
            out[produced++] = static_cast<std::uint8_t>(group >> 8);
            out[produced++] = static_cast<std::uint8_t>(group);
            group = 0;
            pending = 0;
        }
    }
    out.resize(produced);
    return produced;
}

std::string Base64DecodeText(std::string_view text) {
    const std::string_view trimmed = Trim(text);
    if (trimmed.empty()) {
        return {};
    }
    std::vector<std::uint8_t> bytes;
    Base64Decode(trimmed, bytes);
    std::string text_out(bytes.begin(), bytes.end());
    // Decoded texts are often keys or salts.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return text_out;
}
