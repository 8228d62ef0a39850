#pragma once
// The agent's copy of the X keyboard map and of the keycodes it may bind:
// only keycodes without symbols, so no key of the user's keyboard ever
// changes its meaning. A binding is chosen among them least recently used
// first and never on a key that is down, so that a client which reads its
// events late still finds each key bound as it was when it was pressed.

#include <X11/X.h>

#include <cstdint>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class KeyboardMap {
public:
    // Keysyms a spare keycode gets: the same one on both levels, so that
    // neither Xlib nor the server's keyboard extension turns a capital into
    // its small letter.
    static constexpr int kBoundLevels = 2;

    struct Key {
        unsigned code = 0;  // 0: none
        bool shift = false;  // the keysym sits on the key's second level
    };

    // Takes the keymap as XGetKeyboardMapping gives it: perCode keysyms for
    // each keycode from firstCode on. Keycodes without symbols become spare;
    // a binding of ours survives when its keycode still carries only its
    // keysym, and is forgotten when someone else changed the keycode.
    void Load(unsigned firstCode, int perCode, std::span<const KeySym> keysyms);
    bool Loaded() const { return m_perCode > 0; }

    // A key of the keymap (spare keycodes left out) with the keysym on its
    // first level, else on its second.
    Key Find(KeySym keysym) const;
    // The spare keycode bound to the keysym, or 0.
    unsigned BoundTo(KeySym keysym) const;
    // The spare keycode to bind next, or 0 when every one is down.
    unsigned NextSpare() const;
    // Whether the keycode holds a binding of ours.
    bool IsBound(unsigned code) const { return m_bindings.count(code) != 0; }

    void Bind(unsigned code, KeySym keysym);
    // Counts a use of a spare keycode for the least-recently-used choice.
    void Used(unsigned code);
    void SetDown(unsigned code, bool down);
    bool IsDown(unsigned code) const { return m_down.count(code) != 0; }

    // The keycodes that hold bindings of ours, to be undone.
    std::vector<unsigned> Bindings() const;
    void ForgetBindings() { m_bindings.clear(); }
    size_t SpareCount() const { return m_spares.size(); }

private:
    struct Spare {
        unsigned code = 0;
        uint64_t lastUse = 0;  // 0: never used
    };
    Spare* SpareOf(unsigned code);

    unsigned m_firstCode = 0;
    int m_perCode = 0;
    std::vector<KeySym> m_keysyms;
    std::vector<Spare> m_spares;  // ascending keycodes
    std::unordered_map<unsigned, KeySym> m_bindings;
    std::unordered_set<unsigned> m_down;
    uint64_t m_useClock = 0;
};
