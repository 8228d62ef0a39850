// The remote shell's text conversions: the viewer's escaped text in, the
// shell's raw output bytes out.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/TagText.h"
#include "session/shell/ShellText.h"

namespace {

TEST(ShellUnescapeTest, IsTheExactInverseOfTheEscapingInOnePass) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    const Case cases[] = {
        {"ls -l", "ls -l"},
        {"a &amp;&amp; b", "a && b"},
        {"&lt;b&gt;", "<b>"},
        // Replacement text is never read again.
        {"&amp;lt;", "&lt;"},
        {"&amp;#x41;", "&#x41;"},
        {"&quot;x&quot;", "\"x\""},
        {"&#x41;&#x62;", "Ab"},
        {"&#x00;", "&#x00;"},
        // An ampersand that starts no entity stays.
        {"a & b;", "a & b;"},
        {"&#xZZ;", std::nullopt},
        {"&#x4G;", std::nullopt},
        {"&#x41", std::nullopt},
        {"x&#x", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ShellUnescape(c.in), c.out) << c.in;
    }
    for (const std::string text : {"a<b>&c", "&amp;lt;", "&&&;;<<>>", "\"'"}) {
        EXPECT_EQ(ShellUnescape(XmlEscape(text)), text) << text;
    }
}

TEST(ShellOutputDecoderTest, KeepsCutSequencesDropsNulsAndReplacesInvalidBytes) {
    ShellOutputDecoder decoder;
    // "é" (C3 A9) cut between two reads arrives whole, as its Latin-1 byte.
    EXPECT_EQ(decoder.Decode("ab\xC3"), "ab");
    EXPECT_EQ(decoder.Decode("\xA9 c"), "\xE9 c");
    // A NUL is dropped, and what follows it is kept.
    EXPECT_EQ(decoder.Decode(std::string("x\0y", 3)), "xy");
    // Bytes that can never be UTF-8, a lead byte followed by ASCII, an
    // overlong form and a surrogate become '?'.
    EXPECT_EQ(decoder.Decode("\xFF\xFE-\xC3z-\xC0\xAF-\xED\xA0\x80"), "?\?-?z-?\?-?\?\?");
    // Cyrillic goes through the single-byte table.
    EXPECT_EQ(decoder.Decode("\xD0\x90"), "\xC0");
    // A four-byte sequence cut twice.
    EXPECT_EQ(decoder.Decode("\xF0\x9F"), "");
    EXPECT_EQ(decoder.Decode("\x98"), "");
    EXPECT_EQ(decoder.Decode("\x80!").size(), 3u);
    EXPECT_EQ(decoder.Decode("\xE2\x82"), "");
    EXPECT_EQ(decoder.Flush(), "??");
    EXPECT_EQ(decoder.Decode("plain"), "plain");
}

}  // namespace
