// Which keycodes the agent may bind, and which it picks.

#include <gtest/gtest.h>

#include "agent/input/KeyboardMap.h"

namespace {

// Keycodes 8 to 13, two keysyms each: 8 'a'/'A', 9 and 11 empty, 10 Shift_L,
// 12 empty, 13 '1'/'!'.
std::vector<KeySym> Keymap()
{
    return {'a', 'A', 0, 0, 0xFFE1, 0, 0, 0, 0, 0, '1', '!'};
}

}  // namespace

TEST(KeyboardMapTest, FindsKeysByLevelAndOnlyEmptyKeycodesAreSpare)
{
    KeyboardMap map;
    EXPECT_FALSE(map.Loaded());
    const auto keysyms = Keymap();
    map.Load(8, 2, keysyms);
    ASSERT_TRUE(map.Loaded());
    EXPECT_EQ(map.SpareCount(), 3u);
    struct Case {
        KeySym keysym;
        unsigned code;
        bool shift;
    };
    for (const Case& c : {Case{'a', 8, false}, Case{'A', 8, true}, Case{'!', 13, true}, Case{0xFFE1, 10, false},
                          Case{'b', 0, false}, Case{NoSymbol, 0, false}}) {
        const KeyboardMap::Key key = map.Find(c.keysym);
        EXPECT_EQ(key.code, c.code) << c.keysym;
        EXPECT_EQ(key.shift, c.shift) << c.keysym;
    }
    // A spare keycode's binding is found as a binding, not as a key.
    map.Bind(9, 0x20AC);
    EXPECT_EQ(map.BoundTo(0x20AC), 9u);
    EXPECT_EQ(map.Find(0x20AC).code, 0u);
}

TEST(KeyboardMapTest, PicksTheLeastRecentlyUsedSpareThatIsNotDown)
{
    KeyboardMap map;
    const auto keysyms = Keymap();
    map.Load(8, 2, keysyms);
    std::vector<unsigned> picked;
    for (KeySym k = 0x1004E00; k < 0x1004E00 + 4; ++k) {
        const unsigned code = map.NextSpare();
        picked.push_back(code);
        map.Bind(code, k);
    }
    // Round the three spares, then the oldest again.
    EXPECT_EQ(picked, (std::vector<unsigned>{9, 11, 12, 9}));
    // Using 11 makes 12 the oldest; a key down is never picked.
    map.Used(11);
    map.SetDown(12, true);
    EXPECT_EQ(map.NextSpare(), 9u);
    map.SetDown(9, true);
    EXPECT_EQ(map.NextSpare(), 11u);
    map.SetDown(11, true);
    EXPECT_EQ(map.NextSpare(), 0u);
    map.SetDown(11, false);
    EXPECT_EQ(map.NextSpare(), 11u);
}

// A reload after a mapping change: the agent's bindings stay its own only
// where the keycode still carries just the agent's keysym.
TEST(KeyboardMapTest, AReloadKeepsOnlyBindingsNobodyElseChanged)
{
    KeyboardMap map;
    auto keysyms = Keymap();
    map.Load(8, 2, keysyms);
    map.Bind(9, 0x1004E00);
    map.Bind(11, 0x1004E01);
    map.Bind(12, 0x1004E02);
    keysyms[2] = keysyms[3] = 0x1004E00;  // 9: as the agent bound it
    keysyms[6] = 0xFFC8;                  // 11: taken by another client
    keysyms[8] = keysyms[9] = 0;          // 12: emptied by another client
    map.Load(8, 2, keysyms);
    EXPECT_EQ(map.Bindings(), (std::vector<unsigned>{9}));
    EXPECT_EQ(map.SpareCount(), 2u);  // 9 (the agent's) and 12 (empty)
    EXPECT_EQ(map.Find(0xFFC8).code, 11u);
    EXPECT_EQ(map.BoundTo(0x1004E01), 0u);
    map.ForgetBindings();
    EXPECT_TRUE(map.Bindings().empty());
}
