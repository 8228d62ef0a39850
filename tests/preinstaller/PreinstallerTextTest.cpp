// The pre-installer's text helpers: tag reading, command building and
// quoting, the scrambled heads and the masking of the answer's secrets.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BuildSettings.h"
#include "preinstaller/CommandHeads.h"
#include "preinstaller/CommandText.h"
#include "preinstaller/Messages.h"
#include "preinstaller/SecretMask.h"
#include "preinstaller/TextScramble.h"
#include "preinstaller/XmlTagView.h"

namespace {

TEST(XmlTagViewTest, FindTagTakesTheFirstOpeningAndClosingTags)
{
    struct Case {
        const char* text;
        bool found;
        const char* value;
    };
    const Case cases[] = {
        {"<a>x</a>", true, "x"},
        {"<a></a>", true, ""},  // an empty value is found
        {"<a>x</a><a>y</a>", true, "x"},
        {"</a><a>x</a>", false, ""},  // the first closing tag comes first
        {"<a>x", false, ""},
        {"x</a>", false, ""},
        {"<ab>x</ab>", false, ""},
        {"<a><b>1</b></a>", true, "<b>1</b>"},
        {"<a>v&<w</a>", true, "v&<w"},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string value = "unchanged";
        EXPECT_EQ(XmlTagView(c.text).FindTag("a", value), c.found);
        EXPECT_EQ(value, c.found ? c.value : "unchanged");
    }
}

TEST(XmlTagViewTest, FindBoolKnowsSixSpellingsAndWarnsAboutOthers)
{
    struct Case {
        const char* value;
        bool understood;
        bool result;
    };
    const Case cases[] = {
        {"1", true, true},     {"true", true, true},   {"TRUE", true, true},   {"0", true, false},
        {"false", true, false}, {"FALSE", true, false}, {"True", false, false}, {"yes", false, false},
        {"", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const std::string text = std::string("<b>") + c.value + "</b>";
        bool value = !c.result;
        testing::internal::CaptureStderr();
        EXPECT_EQ(XmlTagView(text).FindBool("b", value), c.understood);
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.understood) {
            EXPECT_EQ(value, c.result);
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(err, std::string("(warning) Boolean value for tag b not understood: ") + c.value + "\n");
        }
    }
    bool value = true;
    EXPECT_FALSE(XmlTagView("<c>1</c>").FindBool("b", value));
}

TEST(XmlTagViewTest, FindHexIntReadsBase16LikeStrtol)
{
    struct Case {
        const char* value;
        int64_t result;
    };
    const Case cases[] = {
        {"1", 1},   {"10", 16},   {"1F", 31},  {"0x1f", 31}, {"-1", -1},       {"+a", 10},
        {"zz", 0},  {"", 0},      {" 7", 7},   {"12g4", 18}, {"7fffffff", 0x7fffffff},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        int64_t value = 12345;
        EXPECT_TRUE(XmlTagView(std::string("<n>") + c.value + "</n>").FindHexInt("n", value));
        EXPECT_EQ(value, c.result);
    }
    int64_t value = 12345;
    EXPECT_FALSE(XmlTagView("<m>1</m>").FindHexInt("n", value));
    EXPECT_EQ(value, 12345);
}

TEST(CommandTextTest, ValuesStayInsideTheQuotedWord)
{
    EXPECT_EQ(QuoteInWord("plain"), "plain");
    EXPECT_EQ(QuoteInWord("it's"), "it'\\''s");
    EXPECT_EQ(QuoteInWord("''"), "'\\'''\\''");
    EXPECT_EQ(QuoteInWord("$(x) `y` \"z\" \\"), "$(x) `y` \"z\" \\");

    EXPECT_EQ(BuildRegistrationCommand("head '", {}), "head ''");
    EXPECT_EQ(BuildRegistrationCommand("head 'a=1", {{"pincode", "1234"}, {"ComputerName", "o'k"}}),
              "head 'a=1&pincode=1234&ComputerName=o'\\''k'");
    EXPECT_EQ(BuildUnregistrationCommand("curl 'https://h/p?sid=", "a-b'c"), "curl 'https://h/p?sid=a-b%27c'");
    EXPECT_EQ(PercentEncode("Az09-._~"), "Az09-._~");
    EXPECT_EQ(PercentEncode("a&b=c#d%e f/?\x01\xff"), "a%26b%3Dc%23d%25e%20f%2F%3F%01%FF");
    EXPECT_EQ(PercentEncode(""), "");
}

TEST(CommandTextTest, FormBreakingAndControlCharactersAreRefused)
{
    for (const std::string& value : std::vector<std::string>{"a&b", "a=b", "50%", "a\nb", "a\tb", "a\x7f", "\x1b[31m"}) {
        SCOPED_TRACE(value);
        EXPECT_FALSE(IsSendableValue(value));
    }
    for (const std::string& value : std::vector<std::string>{"", "1234", "it's $(id) `id` a b", "na\xc3\xafve", "a+b;c|d"}) {
        SCOPED_TRACE(value);
        EXPECT_TRUE(IsSendableValue(value));
    }
}

TEST(TextScrambleTest, StepsRunOneToFiveThenZero)
{
    const unsigned char stored[] = {'B', 'C', 'D', 'E', 'F', 'A', 'B', 0x00};
    EXPECT_EQ(UnscrambleText(stored, 7), "AAAAAAA");
    // 8-bit arithmetic: a stored 0 at position 7 (step 2) gives 0xFE.
    EXPECT_EQ(UnscrambleText(stored, 8), std::string("AAAAAAA") + '\xfe');

    constexpr auto scrambled = ScrambleText("AAAAAAA\xff");
    EXPECT_EQ(std::string(scrambled.begin(), scrambled.end()), std::string("BCDEFAB") + '\x01');
}

TEST(TextScrambleTest, BuiltInHeadsAreRestoredFromTheirScrambledForm)
{
    EXPECT_EQ(RegistrationHead(), BuildSettings::VLM_PREINSTALLER_REGISTRATION_HEAD);
    EXPECT_EQ(UnregistrationHead(), BuildSettings::VLM_PREINSTALLER_UNREGISTRATION_HEAD);
    constexpr auto stored = ScrambleText(BuildSettings::VLM_PREINSTALLER_REGISTRATION_HEAD);
    EXPECT_NE(std::string(stored.begin(), stored.end()), RegistrationHead());
}

TEST(MessagesTest, ControlCharactersAreBlanked)
{
    EXPECT_EQ(BlankControls("a\x1b[31mb\x07" "c\x7f"), "a [31mb c ");
    EXPECT_EQ(BlankControls("x\xc2\x9b" "31m \xc2\xa0\xc3\xa9"), "x 31m \xc2\xa0\xc3\xa9");
    EXPECT_EQ(BlankControls("l1\nl2\r\t", "\n\t"), "l1\nl2 \t");
    EXPECT_EQ(BlankControls("\xc2"), "\xc2");
}

TEST(SecretMaskTest, SkAndAakValuesAreMasked)
{
    struct Case {
        const char* text;
        const char* masked;
    };
    const Case cases[] = {
        {"<retcode>1</retcode><sk>s3cret</sk><aak>k3y</aak><x>1</x>",
         "<retcode>1</retcode><sk>********</sk><aak>********</aak><x>1</x>"},
        {"<sk>a</sk><sk>b</sk>", "<sk>********</sk><sk>********</sk>"},
        {"<sk></sk>", "<sk>********</sk>"},
        {"<aak>never closed", "<aak>********"},
        {"<task>kept</task><skip>kept</skip>", "<task>kept</task><skip>kept</skip>"},
        {"", ""},
        {"no tags", "no tags"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(MaskSecrets(c.text), c.masked);
    }
}

}  // namespace
