#include "common/PacketElements.h"

#include <gtest/gtest.h>

TEST(PacketElementsTest, GetElementValueFindsOpenSelfClosingAndMissingElements)
{
    struct Case {
        const char* text;
        const char* name;
        bool lower;
        bool found;
        const char* value;  // expected output; "untouched" stays when not found
    };
    const Case cases[] = {
        {"<OK/>", "OK", false, true, ""},
        {"<A>x</A>", "B", false, false, "untouched"},
        {"<A>x</A>", "A", false, true, "x"},
        {"<A>x", "A", false, true, ""},
        {"</A>junk<A>tail", "A", false, true, "tail"},
        {"<ok/>", "OK", false, false, "untouched"},
        {"<OK>1</OK><OK/>", "OK", false, true, "1"},
        {"<M>MiXeD</M>", "M", true, true, "mixed"},
        {"<A>outer<A>inner</A></A>", "A", false, true, "outer<A>inner"},
        {"<A>&lt;</A>", "A", false, true, "&lt;"},
        // An empty element is an empty value, never what stands behind it.
        {"<A></A>", "A", false, true, ""},
        {"<A></A>rest</A>", "A", false, true, ""},
        {"<A></A><B>x</B>", "A", false, true, ""},
        {"<A></A><A>second</A>", "A", false, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string out = "untouched";
        EXPECT_EQ(GetElementValue(c.text, c.name, out, c.lower), c.found);
        EXPECT_EQ(out, c.value);
    }
}

TEST(PacketElementsTest, IntegerReadersUseDefaultOnlyWhenMissing)
{
    struct Case {
        const char* text;
        bool found;
        int32_t value;
    };
    const Case cases[] = {
        {"<MODE>2</MODE>", true, 2},
        {"<MODE/>", true, 0},
        {"<X>5</X>", false, -7},
        {"<MODE> -12abc</MODE>", true, -12},
        {"<MODE>abc</MODE>", true, 0},
        {"<MODE>4294967298</MODE>", true, 2},  // the low 32 bits
        {"<MODE></MODE>5</MODE>", true, 0},     // empty: not the text behind it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        int32_t out = 99;
        EXPECT_EQ(GetElementInt(c.text, "MODE", out, -7), c.found);
        EXPECT_EQ(out, c.value);
    }
    int64_t seq = 0;
    EXPECT_TRUE(GetElementInt64("<seq>12</seq>", "seq", seq, -1));
    EXPECT_EQ(seq, 12);
    EXPECT_TRUE(GetElementInt64("<seq>-9000000000</seq>", "seq", seq, -1));
    EXPECT_EQ(seq, -9000000000LL);
    EXPECT_FALSE(GetElementInt64("", "seq", seq, -1));
    EXPECT_EQ(seq, -1);
    EXPECT_TRUE(GetElementInt64("<seq></seq>77</seq>", "seq", seq, -1));
    EXPECT_EQ(seq, 0);
}

TEST(PacketElementsTest, BoolReaderOnlyEverTurnsTheDefaultTrue)
{
    for (const char* yes : {"true", "True", "TRUE", "1"}) {
        SCOPED_TRACE(yes);
        bool out = false;
        EXPECT_TRUE(GetElementBool(std::string("<F>") + yes + "</F>", "F", out, false));
        EXPECT_TRUE(out);
    }
    for (const char* other : {"0", "false", "yes", ""}) {
        for (bool def : {false, true}) {
            SCOPED_TRACE(std::string(other) + (def ? " default true" : " default false"));
            bool out = !def;
            EXPECT_TRUE(GetElementBool(std::string("<F>") + other + "</F>", "F", out, def));
            EXPECT_EQ(out, def);
        }
    }
    bool out = false;
    EXPECT_FALSE(GetElementBool("<G>1</G>", "F", out, true));
    EXPECT_TRUE(out);
    EXPECT_TRUE(GetElementBool("<F></F>1</F>", "F", out, false));
    EXPECT_FALSE(out) << "an empty element is not the text behind it";
}

TEST(PacketElementsTest, WritersAppendTheirForms)
{
    std::string out = "pre";
    WriteStartElement(out, "a");
    WriteElement(out, "b", "1<2");
    WriteEmptyElement(out, "c");
    WriteEndElement(out, "a");
    WriteEmptyElementWithAttribute(out, "d", "v", "x\"y");
    WriteEmptyElementWithBoolAttribute(out, "e", "on", false);
    WriteStartElementWithBoolAttribute(out, "file_transfer", "value", true, false);
    WriteStartElementWithBoolAttribute(out, "f", "value", false, true);
    EXPECT_EQ(out,
              "pre<a><b>1<2</b><c/></a><d v=\"x\"y\"/><e on=\"False\"/>"
              "<file_transfer value=\"True\"><f value=\"False\"/>");
}

TEST(PacketElementsTest, ToViewCoversBytesWithEmbeddedZeros)
{
    const std::vector<uint8_t> bytes = {'<', 'A', '>', 0, 'x', '<', '/', 'A', '>'};
    std::string out;
    ASSERT_TRUE(GetElementValue(ToView(bytes), "A", out));
    EXPECT_EQ(out, std::string("\0x", 2));
}
