#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/TextUtils.h"

namespace {

struct TrimCase {
    std::string text;
    std::string set;  // "<ws>" means the white-space forms
    std::string left;
    std::string right;
    std::string both;
};

}  // namespace

TEST(TextUtils, TrimsTable) {
    const std::vector<TrimCase> cases = {
        {" \t\n\v\f\ra b\r\n ", "<ws>", "a b\r\n ", " \t\n\v\f\ra b", "a b"},
        {" \t\r\n", "<ws>", "", "", ""},
        {"", "<ws>", "", "", ""},
        {",;a;", ",;", "a;", ",;a", "a"},
        {",;,", ",;", "", "", ""},
        {"  x  ", "", "  x  ", "  x  ", "  x  "},  // an empty set removes nothing
        {"\xA0x\xA0", "<ws>", "\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0"},  // no locale-dependent blanks
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.set == "<ws>") {
            EXPECT_EQ(TrimLeft(c.text), c.left);
            EXPECT_EQ(TrimRight(c.text), c.right);
            EXPECT_EQ(Trim(c.text), c.both);
        } else {
            EXPECT_EQ(TrimLeft(c.text, c.set), c.left);
            EXPECT_EQ(TrimRight(c.text, c.set), c.right);
            EXPECT_EQ(Trim(c.text, c.set), c.both);
        }
    }
}

TEST(TextUtils, TrimAndSplitReturnViewsIntoTheInput) {
    const std::string text = "  abc ,de";
    const std::string_view trimmed = Trim(text);
    EXPECT_EQ(trimmed.data(), text.data() + 2);
    const auto pieces = Split(text, ',');
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[1].data(), text.data() + 7);
}

TEST(TextUtils, CaseChangesOnlyAsciiLetters) {
    std::string s = "aZ09-\xE4\xC4\xFF";
    ToUpper(s);
    EXPECT_EQ(s, "AZ09-\xE4\xC4\xFF");
    ToLower(s);
    EXPECT_EQ(s, "az09-\xE4\xC4\xFF");
}

TEST(TextUtils, ToHexIsUpperCaseWithoutSeparators) {
    const std::vector<std::uint8_t> bytes = {0x0A, 0xFF, 0x00, 0x7b};
    EXPECT_EQ(ToHex(bytes), "0AFF007B");
    EXPECT_EQ(ToHex(std::string_view("\x01\xab", 2)), "01AB");
    EXPECT_EQ(ToHex(std::vector<std::uint8_t>{}), "");
}

TEST(TextUtils, ParseFirstNumberTable) {
    struct Case {
        std::string text;
        bool ok;
        std::uint64_t value;
    };
    const std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::vector<Case> cases = {
        {"VTNr=7", true, 7},
        {"tty12 and 34", true, 12},
        {"0042x", true, 42},
        {"-5", true, 5},  // a sign is not a digit: the run starts at 5
        {"x18446744073709551615", true, kMax},
        {"x" + std::string(20, '9'), false, kMax},  // overflow stores the largest value
        {"abc", false, 123456},
        {"", false, 123456},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::uint64_t v = 123456;
        EXPECT_EQ(ParseFirstNumber(c.text, v), c.ok);
        EXPECT_EQ(v, c.value);
    }
}

TEST(TextUtils, SplitKeepsEmptyPieces) {
    struct Case {
        std::string text;
        std::vector<std::string> pieces;
    };
    const std::vector<Case> cases = {
        {"a,,b,", {"a", "", "b", ""}},
        {"", {}},
        {",", {"", ""}},
        {"abc", {"abc"}},
        {",x", {"", "x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = Split(c.text, ',');
        EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.pieces);
    }
}

TEST(TextUtils, Utf8ToCodePageTable) {
    struct Case {
        std::string utf8;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"abc", "abc"},
        {"", ""},
        {"\xC3\xA9", "\xE9"},                        // U+00E9 keeps its Latin-1 byte
        {"\xD0\x96", "\xC6"},                        // U+0416
        {"\xE2\x82\xAC", "\x88"},                    // U+20AC
        {"\xE4\xB8\xAD", "\x2D"},                    // U+4E2D, not listed: low byte
        {"\xD0\x81\xD1\x91", "\xA8\xB8"},            // U+0401, U+0451
        {"x\xC4\x86y", "xCy"},                       // U+0106
        {"\xC5\x82\xC7\x9C", "lu"},                  // U+0142, U+01DC
        {"\xEF\xBC\xA1", "A"},                       // U+FF21 fullwidth
        {"\xE2\x95\x90\xE2\x94\x82", "=\xA6"},       // U+2550, U+2502
        {"\xF0\x9F\x98\x80", std::string("\x3D\x00", 2)},  // U+1F600: two surrogates, low bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(ToHex(c.utf8));
        EXPECT_EQ(Utf8ToCodePage(c.utf8), c.bytes);
    }
}

TEST(TextUtils, Utf8ToCodePageThrowsRangeErrorOnMalformedText) {
    const std::vector<std::string> bad = {
        "\xC3",              // truncated
        "a\x80",             // stray continuation byte
        "\xC0\xAF",          // overlong '/'
        "\xED\xA0\x80",      // encoded surrogate
        "\xF4\x90\x80\x80",  // above U+10FFFF
        "\xFF",
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(ToHex(b));
        EXPECT_THROW(Utf8ToCodePage(b), std::range_error);
    }
}

TEST(TextUtils, ToCp1251CharListsExactlyItsCodePoints) {
    struct Case {
        std::uint32_t cp;
        std::uint32_t byte;
    };
    const std::vector<Case> cases = {
        {0x0410, 0xC0}, {0x044F, 0xFF}, {0x0401, 0xA8}, {0x0402, 0x80}, {0x045F, 0x9F},
        {0x0490, 0xA5}, {0x0491, 0xB4}, {0x2116, 0xB9}, {0x2122, 0x99}, {0x20AC, 0x88},
        {0x2013, 0x96}, {0x201E, 0x84}, {0x0100, 'A'},  {0x0130, 'I'},  {0x0134, 'J'},
        {0x0180, 'b'},  {0x019F, 'O'},  {0x01AB, 't'},  {0x01F0, 'j'},  {0x01E4, 'G'},
        {0xFF01, '!'},  {0xFF5E, '~'},  {0x203C, '!'},  {0x256C, '+'},  {0x2593, '-'},
        {0x263C, '0'},  {0x25C4, '<'},  {0x2642, '>'},  {0x255A, 'L'},  {0x263B, 'O'},
        {0x2566, 'T'},  {0x25B2, '^'},  {0x266B, 'd'},  {0x221A, 'v'},  {0x25D8, 0x95},
        {0x25BC, 0xA1}, {0x2560, 0xA6}, {0x2666, 0xA6}, {0x2557, 0xAC}, {0x2554, 0xE3},
        // Not listed: come back unchanged.
        {0x040D, 0x040D}, {0x0450, 0x0450}, {0x045D, 0x045D}, {0x0131, 0x0131}, {0x0132, 0x0132},
        {0x0152, 0x0152}, {0x017F, 0x017F}, {0xFF00, 0xFF00}, {0xFF5F, 0xFF5F}, {0x4E2D, 0x4E2D},
        {0xE9, 0xE9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cp);
        EXPECT_EQ(ToCp1251Char(c.cp), c.byte);
    }
    // Every listed code point maps to a byte, so counting changes counts the table.
    int listed = 0;
    for (std::uint32_t cp = 0x100; cp <= 0xFFFF; ++cp) {
        const std::uint32_t b = ToCp1251Char(cp);
        if (b != cp) {
            ASSERT_LE(b, 0xFFu) << cp;
            ++listed;
        }
    }
    EXPECT_EQ(listed, 441);
}

// What a peer sent, as a log line may show it.
TEST(TextUtils, LogSafeEscapesControlCharactersAndKeepsTheRest) {
    const std::pair<std::string, std::string> cases[] = {
        {"/home/ann/report.pdf", "/home/ann/report.pdf"},
        {"a\nforged line", "a\\nforged line"},
        {"cr\rtab\tend", "cr\\rtab\\tend"},
        {std::string("nul\0bell\x07" "del\x7f", 13), "nul\\x00bell\\x07del\\x7F"},
        {"\xC3\x9C" "ber \\share\\", "\xC3\x9C" "ber \\share\\"},  // UTF-8 and backslashes stay
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(LogSafe(in), out);
    }
}

TEST(TextUtils, PrintablePeerTextKeepsPrintableAsciiAndCutsAt200Bytes) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"viewer 1.0", "viewer 1.0"},
        {"line\r\nbreak\ttab\x1b[2J", "linebreaktab[2J"},
        {std::string("nul\0byte", 8), "nulbyte"},
        {"caf\xc3\xa9 \x7f", "caf "},
        {std::string(200, 'a'), std::string(200, 'a')},
        {std::string(201, 'a'), std::string(200, 'a') + "..."},
        {std::string(300, '\n') + "x", "x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PrintablePeerText(c.in), c.out) << c.in.size();
    }
}
