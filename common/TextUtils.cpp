#include "common/TextUtils.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>


namespace {

// isspace of the POSIX locale, independent of the process's locale.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

template <typename Pred>
std::string_view TrimLeftIf(std::string_view text, Pred pred) {
    std::size_t i = 0;
    while (i < text.size() && pred(text[i])) {
        ++i;
    }
    return text.substr(i);
}

template <typename Pred>
std::string_view TrimRightIf(std::string_view text, Pred pred) {
    std::size_t n = text.size();
    while (n > 0 && pred(text[n - 1])) {
        --n;
    }
    return text.substr(0, n);
}

// Windows-1251 bytes 0x80 to 0xBF; 0 where the byte has no character.
// 0xC0 to 0xFF are U+0410 to U+044F in order.
constexpr std::array<std::uint16_t, 64> kCp1251High = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x0000, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,
};

// Base letter of the accented Latin letters U+0100 to U+01F0; '.' where the
// code point is not listed.
constexpr std::uint32_t kLatinFirst = 0x0100;
constexpr std::string_view kLatinBase =
    "AaAaAaCcCcCcCcDd"  // U+0100
    "DdEeEeEeEeEeGgGg"  // U+0110
    "GgGgHhHhIiIiIiIi"  // U+0120
    "I...JjKk.LlLlLl."  // U+0130
    ".LlNnNnNn...OoOo"  // U+0140
    "Oo..RrRrRrSsSsSs"  // U+0150
    "SsTtTtTtUuUuUuUu"  // U+0160
    "UuUuWwYyYZzZzZz."  // U+0170
    "b..............."  // U+0180
    ".......I..l....O"  // U+0190
    "Oo.........t..TU"  // U+01A0
    "u..............."  // U+01B0
    ".............AaI"  // U+01C0
    "iOoUuUuUuUuUu.Aa"  // U+01D0
    "....GgGgKkOoOo.."  // U+01E0
    "j";                // U+01F0

constexpr std::uint32_t kFullwidthFirst = 0xFF01;
constexpr std::uint32_t kFullwidthLast = 0xFF5E;
constexpr std::uint32_t kFullwidthOffset = 0xFEE0;

struct SymbolRange {
    std::uint16_t first;
    std::uint16_t last;
    std::uint8_t byte;
};

// Look-alike bytes of box drawing, arrows and other symbols.
constexpr SymbolRange kSymbols[] = {
    {0x203C, 0x203C, 0x21},
    {0x251C, 0x251C, 0x2B}, {0x2524, 0x2524, 0x2B}, {0x2534, 0x2534, 0x2B}, {0x253C, 0x253C, 0x2B},
    {0x256A, 0x256C, 0x2B}, {0x2640, 0x2640, 0x2B},
    {0x2194, 0x2194, 0x2D}, {0x2500, 0x2500, 0x2D}, {0x250C, 0x250C, 0x2D}, {0x2518, 0x2518, 0x2D},
    {0x2552, 0x2552, 0x2D}, {0x255B, 0x255D, 0x2D}, {0x2580, 0x2580, 0x2D}, {0x2584, 0x2584, 0x2D},
    {0x2588, 0x2588, 0x2D}, {0x2591, 0x2593, 0x2D}, {0x25AC, 0x25AC, 0x2D},
    {0x25CB, 0x25CB, 0x30}, {0x25D9, 0x25D9, 0x30}, {0x263C, 0x263C, 0x30},
    {0x2190, 0x2190, 0x3C}, {0x25C4, 0x25C4, 0x3C},
    {0x2550, 0x2550, 0x3D},
    {0x2192, 0x2192, 0x3E}, {0x25BA, 0x25BA, 0x3E}, {0x2642, 0x2642, 0x3E},
    {0x221F, 0x221F, 0x4C}, {0x2514, 0x2514, 0x4C}, {0x2558, 0x255A, 0x4C},
    {0x263A, 0x263B, 0x4F},
    {0x252C, 0x252C, 0x54}, {0x2564, 0x2566, 0x54},
    {0x2191, 0x2191, 0x5E}, {0x25B2, 0x25B2, 0x5E},
    {0x266A, 0x266B, 0x64},
    {0x2193, 0x2193, 0x76}, {0x221A, 0x221A, 0x76},
    {0x2219, 0x2219, 0x95}, {0x25D8, 0x25D8, 0x95},
    {0x25BC, 0x25BC, 0xA1},
    {0x2195, 0x2195, 0xA6}, {0x21A8, 0x21A8, 0xA6}, {0x2302, 0x2302, 0xA6}, {0x2502, 0x2502, 0xA6},
    {0x2551, 0x2551, 0xA6}, {0x255E, 0x2563, 0xA6}, {0x2567, 0x2569, 0xA6}, {0x258C, 0x258C, 0xA6},
    {0x2590, 0x2590, 0xA6}, {0x25A0, 0x25A0, 0xA6}, {0x2660, 0x2660, 0xA6}, {0x2663, 0x2663, 0xA6},
    {0x2665, 0x2666, 0xA6},
    {0x2510, 0x2510, 0xAC}, {0x2555, 0x2557, 0xAC},
    {0x2553, 0x2554, 0xE3},
};

constexpr std::uint32_t kMaxCodePoint = 0x10FFFF;
constexpr std::uint32_t kSurrogateFirst = 0xD800;
constexpr std::uint32_t kSurrogateLast = 0xDFFF;
constexpr std::uint32_t kSurrogateBase = 0x10000;

[[noreturn]] void ThrowBadUtf8() { throw std::range_error("invalid UTF-8 text"); }

// Decodes one code point at text[i] and advances i; throws on anything that
// is not well-formed UTF-8 (overlong forms, surrogates, truncation).
std::uint32_t NextCodePoint(std::string_view text, std::size_t& i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    std::uint32_t minimum = 0;
    if (lead < 0x80) {
        ++i;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        extra = 1;
        cp = lead & 0x1F;
        minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2;
        cp = lead & 0x0F;
        minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3;
        cp = lead & 0x07;
        minimum = 0x10000;
    } else {
        ThrowBadUtf8();
    }
    if (text.size() - i <= extra) {
        ThrowBadUtf8();
    }
    for (std::size_t k = 1; k <= extra; ++k) {
        const auto c = static_cast<unsigned char>(text[i + k]);
        if ((c & 0xC0) != 0x80) {
            ThrowBadUtf8();
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < minimum || cp > kMaxCodePoint || (cp >= kSurrogateFirst && cp <= kSurrogateLast)) {
        ThrowBadUtf8();
    }
    i += extra + 1;
    return cp;
}

char UnitToByte(std::uint32_t unit) {
    return static_cast<char>((unit <= 0xFF ? unit : ToCp1251Char(unit)) & 0xFF);
}

}  // namespace

std::string_view TrimLeft(std::string_view text) { return TrimLeftIf(text, IsSpace); }

std::string_view TrimLeft(std::string_view text, std::string_view set) {
    return TrimLeftIf(text, [set](char c) { return set.find(c) != std::string_view::npos; });
}

std::string_view TrimRight(std::string_view text) { return TrimRightIf(text, IsSpace); }

std::string_view TrimRight(std::string_view text, std::string_view set) {
    return TrimRightIf(text, [set](char c) { return set.find(c) != std::string_view::npos; });
}

std::string_view Trim(std::string_view text) { return TrimLeft(TrimRight(text)); }

std::string_view Trim(std::string_view text, std::string_view set) { return TrimLeft(TrimRight(text, set), set); }

void ToUpper(std::string& text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
}

void ToLower(std::string& text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
}

std::string ToHex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

std::string ToHex(std::string_view bytes) {
    return ToHex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

bool ParseFirstNumber(std::string_view text, std::uint64_t& value) {
    const auto first = std::find_if(text.begin(), text.end(), IsDigit);
    if (first == text.end()) {
        return false;
    }
    const auto last = std::find_if_not(first, text.end(), IsDigit);
    const std::string digits(first, last);
    errno = 0;
    const unsigned long parsed = std::strtoul(digits.c_str(), nullptr, 10);
    const bool overflow = errno == ERANGE;
    value = parsed;
    return !overflow;
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    if (text.empty()) {
        return pieces;
    }
    std::size_t start = 0;
    for (std::size_t pos = text.find(separator); pos != std::string_view::npos; pos = text.find(separator, start)) {
        pieces.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

std::string Utf8ToCodePage(std::string_view utf8) {
    // Validate the whole text first, so that nothing is half converted when
    // it turns out malformed, and so that ASCII comes back untouched.
    std::size_t units = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        units += NextCodePoint(utf8, i) >= kSurrogateBase ? 2 : 1;
    }
    if (units == utf8.size()) {
        return std::string(utf8);
    }
    std::string out;
    out.reserve(units);
    for (std::size_t i = 0; i < utf8.size();) {
        const std::uint32_t cp = NextCodePoint(utf8, i);
        if (cp >= kSurrogateBase) {
            const std::uint32_t v = cp - kSurrogateBase;
            out.push_back(UnitToByte(0xD800 + (v >> 10)));
            out.push_back(UnitToByte(0xDC00 + (v & 0x3FF)));
        } else {
            out.push_back(UnitToByte(cp));
        }
    }
    return out;
}

std::uint32_t ToCp1251Char(std::uint32_t codePoint) {
    if (codePoint <= 0xFF) {
        return codePoint;
    }
    if (codePoint >= 0x0410 && codePoint <= 0x044F) {
        return 0xC0 + (codePoint - 0x0410);
    }
    for (std::size_t k = 0; k < kCp1251High.size(); ++k) {
        if (kCp1251High[k] == codePoint) {
            return static_cast<std::uint32_t>(0x80 + k);
        }
    }
    if (codePoint >= kLatinFirst && codePoint - kLatinFirst < kLatinBase.size()) {
        const char base = kLatinBase[codePoint - kLatinFirst];
        if (base != '.') {
            return static_cast<unsigned char>(base);
        }
        return codePoint;
    }
    if (codePoint >= kFullwidthFirst && codePoint <= kFullwidthLast) {
        return codePoint - kFullwidthOffset;
    }
    for (const SymbolRange& r : kSymbols) {
        if (codePoint >= r.first && codePoint <= r.last) {
            return r.byte;
        }
    }
    return codePoint;
}

std::string PrintablePeerText(std::string_view text) {
    std::string out;
    out.reserve(std::min(text.size(), kMaxLoggedPeerText));
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7e) {
            continue;
        }
        if (out.size() == kMaxLoggedPeerText) {
            out += "...";
            break;
        }
        out.push_back(c);
    }
    return out;
}

std::string LogSafe(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            out.push_back(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += "\\x";
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0xF]);
        }
    }
    return out;
}
