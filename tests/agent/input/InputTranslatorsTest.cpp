// The viewer's input records turned into device commands, the key tables,
// and the scaling of normalised positions.

#include <gtest/gtest.h>

#include "agent/input/KeyboardTranslator.h"
#include "agent/input/KeysymTables.h"
#include "agent/input/MouseTranslator.h"
#include "agent/input/XorgInput.h"
#include "tests/agent/FakeControlInput.h"

using Calls = std::vector<std::string>;

TEST(MouseTranslatorTest, FlagsBecomeMovesClicksAndWheelSteps)
{
    struct Case {
        const char* name;
        std::vector<std::array<uint32_t, 3>> records;  // flags, value, data
        Calls expected;
    };
    const std::vector<Case> cases = {
        {"move then press there", {{0x0003, 0x00200010, 0}}, {"mouse 0 0 16,32", "mouse 1 1 16,32"}},
        {"press before any move is at the origin", {{0x0002, 0x00200010, 0}}, {"mouse 1 1 0,0"}},
        {"press and release together only press", {{0x0006, 0, 0}}, {"mouse 1 1 0,0"}},
        {"middle and right in that order", {{0x0028, 0, 0}}, {"mouse 2 1 0,0", "mouse 3 1 0,0"}},
        {"a later click uses the last move", {{0x4001, 0x00050007, 0}, {0x0010, 0, 0}},
         {"mouse 0 0 7,5 desk", "mouse 3 0 7,5 desk"}},
        {"wheel up and down, one step each", {{0x0800, 0, 120}, {0x0800, 0, 0xFFFFFF88}},
         {"mouse 4 1 0,0", "mouse 4 0 0,0", "mouse 5 1 0,0", "mouse 5 0 0,0"}},
        {"wheel without data does nothing", {{0x0800, 0, 0}}, {}},
        {"other bits are ignored", {{0x8000, 0, 0}}, {}},
    };
    for (const auto& c : cases) {
        FakeControlInput input;
        MouseTranslator mouse(input);
        for (const auto& r : c.records) mouse.GetXMouseSym(r[0], r[1], r[2]);
        EXPECT_EQ(input.calls, c.expected) << c.name;
    }
}

TEST(KeyboardTranslatorTest, VirtualKeysArePressesOrReleasesOfTheirKeysyms)
{
    FakeControlInput input;
    KeyboardTranslator keyboard(input);
    keyboard.Send(0, 7, 0);       // below the range
    keyboard.Send(0, 65535, 0);   // above it
    keyboard.Send(0, 65, 0);      // 'A' is its own keysym
    keyboard.Send(0x0003, 65, 0);
    keyboard.Send(0, 13, 0);
    keyboard.Send(0, 187, 0);     // the shifted symbol of its key
    keyboard.SendEx(0, 65, 0);    // logged only
    // Without a row and not a letter, digit or space: volume up, play/pause,
    // the ISO <> key, and a number no key has. Taken as keysyms they would
    // type Latin-1 characters.
    for (uint32_t vk : {175u, 179u, 226u, 0x8BCu}) keyboard.Send(0, vk, 0);
    keyboard.Send(0, 32, 0);
    keyboard.Send(0, 57, 0);
    EXPECT_EQ(input.calls,
              (Calls{"key 0x41 1", "key 0x41 2", "key 0xff0d 1", "key 0x2b 1", "key 0x20 1", "key 0x39 1"}));
}

TEST(KeyboardTranslatorTest, UnicodeKeysQueueTenAndAreTypedOnKeyUp)
{
    FakeControlInput input;
    KeyboardTranslator keyboard(input);
    keyboard.SendEx2(0x0002, 0, 0x41);  // key up with nothing pending
    keyboard.SendEx2(0, 0, 0x41);       // no Unicode flag
    for (uint32_t i = 0; i < 11; ++i) keyboard.SendEx2(0x0004, 0, 0x100 + i);
    EXPECT_EQ(keyboard.PendingCount(), 10u);
    for (int i = 0; i < 12; ++i) keyboard.SendEx2(0x0006, 0, 0);
    ASSERT_EQ(input.calls.size(), 10u);
    EXPECT_EQ(input.calls.front(), "stroke 0x3c0");  // U+0100 is Amacron
    EXPECT_EQ(input.calls.back(), "stroke 0x2e6");   // U+0109 is ccircumflex

    FakeControlInput more;
    KeyboardTranslator other(more);
    for (uint32_t code : {0xE9u, 0x20ACu, 0x263Au}) {
        other.SendEx2(0x0004, 0, code);
        other.SendEx2(0x0006, 0, 0);
    }
    EXPECT_EQ(more.calls, (Calls{"stroke 0xe9", "stroke 0x20ac", "stroke 0x100263a"}));
}

TEST(KeysymTablesTest, TablesAreSortedAndHoldTheTellingRows)
{
    const auto unicode = UnicodeKeysymTable();
    EXPECT_EQ(unicode.size(), 1373u);
    EXPECT_EQ(VirtualKeyTable().size(), 87u);
    for (auto table : {unicode, VirtualKeyTable()}) {
        for (size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].code, table[i].code);
    }
    EXPECT_EQ(unicode.front().code, 256u);
    EXPECT_EQ(unicode.back().code, 12540u);
    const std::vector<std::pair<uint32_t, uint32_t>> rows = {
        {256, 0x3C0},    {260, 0x1A1},    {300, 0x100012C}, {0x20AC, 0x20AC}, {0x221A, 0x8D6},
        {0x2202, 0x8EF}, {0x250C, 0x9EC}, {0x2500, 0x9F1},  {0x2502, 0x9F8},  {0x25CB, 0xBCF},
        {0x28FF, 0x10028FF}, {0x3001, 0x4A4}, {12540, 0x4B0}, {0x2245, 0x1002248}, {0xE9, 0xE9},
        // Without a row: the Unicode keysym.
        {0x263A, 0x100263A}, {0x2022, 0x1002022}, {0x25CF, 0x10025CF}, {0x6F22, 0x1006F22}, {0x1F600, 0x101F600},
        {0x10FFFF, 0x110FFFF}, {0x110000, 0},
    };
    for (const auto& [code, keysym] : rows) EXPECT_EQ(UnicodeToXSymbol(code), keysym) << std::hex << code;
    EXPECT_EQ(VirtualKeyToKeysym(8), 0xFF08u);
    EXPECT_EQ(VirtualKeyToKeysym(105), 0xFFB9u);
    EXPECT_EQ(VirtualKeyToKeysym(135), 0xFFD5u);
    EXPECT_EQ(VirtualKeyToKeysym(222), 0x22u);
    EXPECT_EQ(VirtualKeyToKeysym(90), 90u);
    EXPECT_EQ(VirtualKeyToKeysym(175), 0u);
}

TEST(XorgInputTest, NormalisedPositionsLandOnThePrimaryMonitorOrTheWholeDesk)
{
    XorgInput::Geometry g;
    g.screenWidth = 3840;
    g.screenHeight = 1080;
    g.primaryX = 1920;
    g.primaryY = 0;
    g.primaryWidth = 1920;
    g.primaryHeight = 1080;
    struct Case {
        uint16_t x, y;
        bool desk;
        uint32_t px, py;
    };
    // 0 is the first pixel, 65535 the last one: never one past the edge.
    for (const Case& c : std::vector<Case>{{0, 0, false, 1920, 0},
                                           {65535, 65535, false, 3839, 1079},
                                           {32768, 0, true, 1919, 0},
                                           {65535, 32768, true, 3839, 539},
                                           {0, 0, true, 0, 0}}) {
        uint32_t px = 0;
        uint32_t py = 0;
        XorgInput::Scale(g, c.x, c.y, c.desk, px, py);
        EXPECT_EQ(px, c.px) << c.x << "," << c.y << (c.desk ? " desk" : "");
        EXPECT_EQ(py, c.py) << c.x << "," << c.y << (c.desk ? " desk" : "");
    }
}
