#pragma once
// Lookup tables from the viewer's key codes to X keysyms.

#include <cstdint>
#include <span>

struct KeysymPair {
    uint32_t code;
    uint32_t keysym;
};

// Windows virtual-key codes that differ from their keysyms, sorted by code.
std::span<const KeysymPair> VirtualKeyTable();
// Unicode code points 256 and above with a keysym of their own, sorted by
// code point; generated from X11's keysym definitions.
std::span<const KeysymPair> UnicodeKeysymTable();

// The keysym of a virtual-key code; without a row, space, digits and
// letters are their own keysyms and every other code has none (0).
uint32_t VirtualKeyToKeysym(uint32_t code);
// X's keysyms for Unicode characters: this plus the code point.
inline constexpr uint32_t kUnicodeKeysymBase = 0x01000000;
inline constexpr uint32_t kLastCodePoint = 0x10FFFF;

// The keysym of a code point; one without a row is logged and typed as its
// Unicode keysym; one that is no code point gives 0 (no keysym).
uint32_t UnicodeToXSymbol(uint32_t codePoint);
