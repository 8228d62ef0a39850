#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <memory>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "common/TagText.h"

namespace {

// The failures are logged under the reader's own name and level, so this
// capture keeps both: "<level> [<function>] <message>" per record.
class TagTextLog : public ::testing::Test {
protected:
    void SetUp() override {
        m_saved = spdlog::default_logger();
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(m_out);
        sink->set_pattern("%l [%!] %v");
        auto logger = std::make_shared<spdlog::logger>("tagtext-test", sink);
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }
    void TearDown() override { spdlog::set_default_logger(m_saved); }
    std::string Logged() const { return m_out.str(); }

private:
    std::ostringstream m_out;
    std::shared_ptr<spdlog::logger> m_saved;
};

}  // namespace

TEST(TagText, FindTagTable) {
    struct Case {
        std::string text;
        bool found;
        std::string value;
    };
    const std::vector<Case> cases = {
        {"<a>1</a><a>2</a>", true, "1"},
        {"<a></a>", false, "keep"},
        {"<a></a>tail</a>", false, "keep"},  // empty counts as missing, never as the text behind it
        {"<a></a><a>2</a>", false, "keep"},
        {"<a> </a>", true, " "},
        {"</a><a>x</a>", true, "x"},
        {"<a>x", false, "keep"},
        {"<a>x</b>", false, "keep"},
        {"<a attr=x>v</a>", false, "keep"},
        {"<a/>", false, "keep"},
        {"<ab>1</ab><a>2</a>", true, "2"},
        {"<b>z<a>in</a></b><a>out</a>", true, "in"},
        {"<a>x<a>y</a></a>", true, "x<a>y"},  // no nesting: cut at the first closing tag
        {"<A>1</A>", false, "keep"},           // names are case-sensitive
        {"", false, "keep"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string v = "keep";
        EXPECT_EQ(FindTag(c.text, "a", v), c.found);
        EXPECT_EQ(v, c.value);
    }
}

TEST(TagText, WritersAppendWithoutEscaping) {
    std::string text = "<r>";
    EXPECT_TRUE(AddTag(text, "t", "a<b"));
    AddBool(text, "on", true);
    AddBool(text, "off", false);
    EXPECT_TRUE(AddString(text, "s", "x&y"));
    EXPECT_TRUE(AddInt(text, "n", std::numeric_limits<std::uint64_t>::max()));
    EXPECT_EQ(text, "<r><t>a<b</t><on>1</on><off>0</off><s>x&y</s><n>18446744073709551615</n>");

    std::string v;
    ASSERT_TRUE(FindTag(text, "t", v));
    EXPECT_EQ(v, "a<b");
    bool on = false;
    bool off = true;
    ASSERT_TRUE(FindBool(text, "on", on));
    ASSERT_TRUE(FindBool(text, "off", off));
    EXPECT_TRUE(on);
    EXPECT_FALSE(off);
    std::uint64_t n = 0;
    ASSERT_TRUE(FindInt(text, "n", n));
    EXPECT_EQ(n, std::numeric_limits<std::uint64_t>::max());
}

TEST(TagText, FindPathParsesTheValue) {
    std::filesystem::path p = "/keep";
    EXPECT_TRUE(FindPath("<ca>/opt/x/ca.pem</ca>", "ca", p));
    EXPECT_EQ(p, std::filesystem::path("/opt/x/ca.pem"));
    EXPECT_EQ(p.filename(), "ca.pem");
    EXPECT_FALSE(FindPath("<ca></ca>", "ca", p));
    EXPECT_EQ(p, std::filesystem::path("/opt/x/ca.pem"));
}

TEST_F(TagTextLog, FindBoolTable) {
    struct Case {
        std::string value;
        bool ok;
        bool result;
    };
    const std::vector<Case> cases = {
        {"true", true, true}, {"TRUE", true, true}, {"1", true, true},   {"TrUe", true, true},
        {"false", true, false}, {"FALSE", true, false}, {"0", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        bool b = !c.result;
        EXPECT_EQ(FindBool("<f>" + c.value + "</f>", "f", b), c.ok);
        EXPECT_EQ(b, c.result);
    }
    EXPECT_EQ(Logged(), "");
}

TEST_F(TagTextLog, FindBoolRefusesOtherWordsWithAWarning) {
    bool b = true;
    EXPECT_FALSE(FindBool("<f>YES</f>", "f", b));
    EXPECT_TRUE(b);
    EXPECT_EQ(Logged(), "warning [FindBool] Boolean value for tag f not understood: yes\n");

    b = false;
    EXPECT_FALSE(FindBool("<g>1</g>", "f", b));  // missing: no log
    EXPECT_FALSE(b);
    EXPECT_EQ(Logged(), "warning [FindBool] Boolean value for tag f not understood: yes\n");
}

TEST_F(TagTextLog, FindIntTable) {
    struct Case {
        std::string value;
        bool ok;
        std::uint64_t dec;
        std::uint64_t autoBase;
    };
    const std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t kKeep = 77;
    const std::vector<Case> cases = {
        {"10", true, 10, 10},
        {"0x10", true, 0, 16},
        {"0x1A", true, 0, 26},
        {"010", true, 10, 8},
        {"12abc", true, 12, 12},
        {" 42", true, 42, 42},
        {"-1", true, kMax, kMax},  // stoul wraps a negative value
        {"18446744073709551615", true, kMax, kMax},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const std::string text = "<n>" + c.value + "</n>";
        std::uint64_t d = kKeep;
        std::uint64_t a = kKeep;
        EXPECT_EQ(FindInt(text, "n", d), c.ok);
        EXPECT_EQ(FindIntAutoBase(text, "n", a), c.ok);
        EXPECT_EQ(d, c.dec);
        EXPECT_EQ(a, c.autoBase);
    }
    EXPECT_EQ(Logged(), "");
}

TEST_F(TagTextLog, FindIntFailuresAreLoggedAndKeepTheValue) {
    std::uint64_t v = 5;
    EXPECT_FALSE(FindInt("<n>x1</n>", "n", v));
    EXPECT_FALSE(FindInt("<n>18446744073709551616</n>", "n", v));
    EXPECT_FALSE(FindIntAutoBase("<n>zz</n>", "n", v));
    EXPECT_FALSE(FindInt("<n></n>", "n", v));  // missing: no log
    EXPECT_EQ(v, 5u);
    EXPECT_EQ(Logged(),
              "error [FindInt] Value cannot be converted to int: x1\n"
              "error [FindInt] Value cannot be converted to int: 18446744073709551616\n"
              "error [FindIntAutoBase] Value cannot be converted to int: zz\n");
}

TEST(TagText, FindIntNarrowFormKeepsLowBits) {
    std::uint32_t v = 9;
    EXPECT_TRUE(FindInt("<n>4294967297</n>", "n", v));
    EXPECT_EQ(v, 1u);
    EXPECT_FALSE(FindInt("<n>q</n>", "n", v));
    EXPECT_EQ(v, 1u);
}

TEST(TagText, ReplaceAllNeverSearchesInsertedText) {
    struct Case {
        std::string text, from, to, result;
    };
    const std::vector<Case> cases = {
        {"aaa", "a", "aa", "aaaaaa"},
        {"abcabc", "bc", "", "aa"},
        {"xyz", "q", "r", "xyz"},
        {"aaaa", "aa", "b", "bb"},
        {"abc", "", "z", "abc"},  // an empty pattern changes nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + "/" + c.from);
        std::string s = c.text;
        ReplaceAll(s, c.from, c.to);
        EXPECT_EQ(s, c.result);
    }
}

TEST(TagText, XmlEscapeAndUnescape) {
    EXPECT_EQ(XmlEscape("a&b<c>\"'"), "a&amp;b&lt;c&gt;\"'");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"&amp;lt;", "<"},
        {"&amp;#x41;", "A"},
        {"&lt;&gt;&quot;", "<>\""},
        {"&#x41;&#x00;&#x42", "A&#x00;&#x42"},
        {"&#x4G;", "\x04"},       // a single leading hex digit is enough
        {"&#x41;x&#x42", "Ax&#x42"},
        {"&#x4", "&#x4"},
        {"&#x41:&#x42;", "&#x41:&#x42;"},  // the first malformed one stops everything
        {"&#x263B;", "&#x263B;"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(XmlUnescape(in), out);
    }
    EXPECT_EQ(XmlUnescape(XmlEscape("<x a=\"1\">&amp;</x>")), "<x a=\"1\">&amp;</x>");
}

TEST(TagText, HexEntityWithoutLeadingDigitThrows) {
    std::string s = "ok &#xZZ; rest";
    EXPECT_THROW(DecodeHexEntities(s), std::invalid_argument);
    EXPECT_THROW(XmlUnescape("&#xG1;"), std::invalid_argument);
}
