#include "agent/input/KeysymTables.h"

#include <algorithm>

#include "common/Log.h"

namespace {

constexpr uint32_t kLastLatin1 = 255;
constexpr uint32_t kVirtualKeySpace = 0x20;
constexpr uint32_t kVirtualKey0 = 0x30;
constexpr uint32_t kVirtualKey9 = 0x39;
constexpr uint32_t kVirtualKeyA = 0x41;
constexpr uint32_t kVirtualKeyZ = 0x5A;

constexpr KeysymPair kVirtualKeys[] = {
    {8, 0xFF08},   {9, 0xFF09},   {12, 0xFF0B},  {13, 0xFF0D},  {16, 0xFFE1},  {17, 0xFFE3},  {18, 0xFFE9},
    {19, 0xFF13},  {20, 0xFFE5},  {27, 0xFF1B},  {33, 0xFF55},  {34, 0xFF56},  {35, 0xFF57},  {36, 0xFF50},
    {37, 0xFF51},  {38, 0xFF52},  {39, 0xFF53},  {40, 0xFF54},  {41, 0xFF60},  {42, 0xFF61},  {43, 0xFF62},
    {44, 0xFF15},  {45, 0xFF63},  {46, 0xFFFF},  {47, 0xFF6A},  {91, 0xFFEB},  {92, 0xFFEC},  {93, 0xFF67},
    {96, 0xFFB0},  {97, 0xFFB1},  {98, 0xFFB2},  {99, 0xFFB3},  {100, 0xFFB4}, {101, 0xFFB5}, {102, 0xFFB6},
    {103, 0xFFB7}, {104, 0xFFB8}, {105, 0xFFB9}, {106, 0xFFAA}, {107, 0xFFAB}, {108, 0xFFAC}, {109, 0xFFAD},
    {110, 0xFFAE}, {111, 0xFFAF}, {112, 0xFFBE}, {113, 0xFFBF}, {114, 0xFFC0}, {115, 0xFFC1}, {116, 0xFFC2},
    {117, 0xFFC3}, {118, 0xFFC4}, {119, 0xFFC5}, {120, 0xFFC6}, {121, 0xFFC7}, {122, 0xFFC8}, {123, 0xFFC9},
    {124, 0xFFCA}, {125, 0xFFCB}, {126, 0xFFCC}, {127, 0xFFCD}, {128, 0xFFCE}, {129, 0xFFCF}, {130, 0xFFD0},
    {131, 0xFFD1}, {132, 0xFFD2}, {133, 0xFFD3}, {134, 0xFFD4}, {135, 0xFFD5}, {144, 0xFF7F}, {145, 0xFF14},
    {160, 0xFFE1}, {161, 0xFFE2}, {162, 0xFFE3}, {163, 0xFFE4}, {164, 0xFFE9}, {165, 0xFFEA}, {186, 0x3B},
    {187, 0x2B},   {188, 0x2C},   {189, 0x2D},   {190, 0x2E},   {191, 0x2F},   {192, 0x7E},   {219, 0x7B},
    {220, 0x7C},   {221, 0x7D},   {222, 0x22},
};
static_assert(std::size(kVirtualKeys) == 87);

bool Find(std::span<const KeysymPair> table, uint32_t code, uint32_t& keysym)
{
    auto it = std::lower_bound(table.begin(), table.end(), code,
                               [](const KeysymPair& row, uint32_t c) { return row.code < c; });
    if (it == table.end() || it->code != code) return false;
    keysym = it->keysym;
    return true;
}

}  // namespace

std::span<const KeysymPair> VirtualKeyTable() { return kVirtualKeys; }

uint32_t VirtualKeyToKeysym(uint32_t code)
{
    uint32_t keysym = 0;
    if (Find(VirtualKeyTable(), code, keysym)) return keysym;
    // Only these codes equal their keysyms; taken as keysyms, the rest would
    // type Latin-1 characters nobody pressed (volume up as a macron).
    const bool sameAsKeysym = code == kVirtualKeySpace || (code >= kVirtualKey0 && code <= kVirtualKey9) ||
                              (code >= kVirtualKeyA && code <= kVirtualKeyZ);
    return sameAsKeysym ? code : 0;
}

uint32_t UnicodeToXSymbol(uint32_t codePoint)
{
    if (codePoint <= kLastLatin1) return codePoint;
    if (codePoint > kLastCodePoint) {
        LOG_WARNING("Code point {} out of range; not typed", codePoint);
        return 0;
    }
    uint32_t keysym = 0;
    if (!Find(UnicodeKeysymTable(), codePoint, keysym)) {
        LOG_WARNING("Could not find unicode symbol {}", codePoint);
        keysym = kUnicodeKeysymBase + codePoint;
    }
    return keysym;
}
