#include "agent/input/KeyboardMap.h"

#include <algorithm>

namespace {

// Levels looked at for a keysym: the first group's plain and shifted one.
constexpr int kSearchedLevels = 2;

}  // namespace

void KeyboardMap::Load(unsigned firstCode, int perCode, std::span<const KeySym> keysyms)
{
    std::vector<Spare> spares;
    std::unordered_map<unsigned, KeySym> bindings;
    const size_t codes = perCode > 0 ? keysyms.size() / static_cast<size_t>(perCode) : 0;
    for (size_t i = 0; i < codes; ++i) {
        const unsigned code = firstCode + static_cast<unsigned>(i);
        const auto row = keysyms.subspan(i * static_cast<size_t>(perCode), static_cast<size_t>(perCode));
        const bool empty = std::all_of(row.begin(), row.end(), [](KeySym k) { return k == NoSymbol; });
        const Spare* old = SpareOf(code);
        const uint64_t lastUse = old ? old->lastUse : 0;
        if (empty) {
            spares.push_back({code, lastUse});
            continue;
        }
        const auto bound = m_bindings.find(code);
        if (bound == m_bindings.end()) continue;
        const KeySym mine = bound->second;
        if (std::all_of(row.begin(), row.end(), [mine](KeySym k) { return k == NoSymbol || k == mine; })) {
            spares.push_back({code, lastUse});
            bindings.emplace(code, mine);
        }
    }
    m_firstCode = firstCode;
    m_perCode = perCode;
    m_keysyms.assign(keysyms.begin(), keysyms.begin() + static_cast<ptrdiff_t>(codes * static_cast<size_t>(perCode)));
    m_spares = std::move(spares);
    m_bindings = std::move(bindings);
}

KeyboardMap::Spare* KeyboardMap::SpareOf(unsigned code)
{
    auto it = std::find_if(m_spares.begin(), m_spares.end(), [code](const Spare& s) { return s.code == code; });
    return it == m_spares.end() ? nullptr : &*it;
}

KeyboardMap::Key KeyboardMap::Find(KeySym keysym) const
{
    if (keysym == NoSymbol || m_perCode <= 0) return {};
    const size_t codes = m_keysyms.size() / static_cast<size_t>(m_perCode);
    const int levels = std::min(kSearchedLevels, m_perCode);
    for (int level = 0; level < levels; ++level) {
        for (size_t i = 0; i < codes; ++i) {
            const unsigned code = m_firstCode + static_cast<unsigned>(i);
            if (m_keysyms[i * static_cast<size_t>(m_perCode) + static_cast<size_t>(level)] != keysym) continue;
            const bool spare =
                std::any_of(m_spares.begin(), m_spares.end(), [code](const Spare& s) { return s.code == code; });
            if (!spare) return {code, level == 1};
        }
    }
    return {};
}

unsigned KeyboardMap::BoundTo(KeySym keysym) const
{
    for (const auto& [code, bound] : m_bindings) {
        if (bound == keysym) return code;
    }
    return 0;
}

unsigned KeyboardMap::NextSpare() const
{
    const Spare* best = nullptr;
    for (const Spare& s : m_spares) {
        if (IsDown(s.code)) continue;
        if (best == nullptr || s.lastUse < best->lastUse) best = &s;
    }
    return best ? best->code : 0;
}

void KeyboardMap::Bind(unsigned code, KeySym keysym)
{
    m_bindings[code] = keysym;
    Used(code);
}

void KeyboardMap::Used(unsigned code)
{
    if (Spare* s = SpareOf(code)) s->lastUse = ++m_useClock;
}

void KeyboardMap::SetDown(unsigned code, bool down)
{
    if (down) {
        m_down.insert(code);
    } else {
        m_down.erase(code);
    }
}

std::vector<unsigned> KeyboardMap::Bindings() const
{
    std::vector<unsigned> codes;
    for (const auto& [code, keysym] : m_bindings) codes.push_back(code);
    std::sort(codes.begin(), codes.end());
    return codes;
}
