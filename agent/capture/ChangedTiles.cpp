#include "agent/capture/ChangedTiles.h"

#include <cstring>

namespace {

constexpr size_t kBytesPerPixel = 4;

}  // namespace

void AddChangedRect(std::vector<Rect>& rects, const Rect& rect)
{
    rects.push_back(rect);
    size_t grown = rects.size() - 1;
    for (;;) {
        // The first touching pair of the full scan: any earlier rectangle
        // touching the grown one comes first; it takes the cover and the
        // grown one goes. Otherwise the grown one absorbs the first later
        // rectangle it touches.
        size_t partner = rects.size();
        for (size_t i = 0; i < rects.size(); ++i) {
            if (i != grown && Touch(rects[i], rects[grown])) {
                partner = i;
                break;
            }
        }
        if (partner == rects.size()) return;
        if (partner < grown) {
            rects[partner] = Cover(rects[partner], rects[grown]);
            rects.erase(rects.begin() + static_cast<ptrdiff_t>(grown));
            grown = partner;
        } else {
            rects[grown] = Cover(rects[grown], rects[partner]);
            rects.erase(rects.begin() + static_cast<ptrdiff_t>(partner));
        }
    }
}

void DetectChangedTiles(const uint8_t* current, const uint8_t* previous, uint32_t width, uint32_t height,
                        size_t stride, std::vector<Rect>& rects)
{
    const uint32_t columns = width / kTileSize;
    const uint32_t rows = height / kTileSize;
    const uint32_t lastWidth = width % kTileSize;
    const uint32_t lastHeight = height % kTileSize;
    const uint32_t rowCount = rows + (lastHeight ? 1 : 0);
    const uint32_t columnCount = columns + (lastWidth ? 1 : 0);
    const size_t rowBytes = size_t{width} * kBytesPerPixel;
    std::vector<uint8_t> changed(columnCount);
    for (uint32_t r = 0; r < rowCount; ++r) {
        const size_t h = r < rows ? kTileSize : lastHeight;
        // Most pixel rows of a screen are unchanged: one comparison of the
        // whole row clears all its tiles; only a differing row is looked at
        // tile by tile.
        std::fill(changed.begin(), changed.end(), 0);
        uint32_t open = columnCount;
        size_t offset = size_t{r} * kTileSize * stride;
        for (size_t y = 0; y < h && open > 0; ++y, offset += stride) {
            if (std::memcmp(current + offset, previous + offset, rowBytes) == 0) continue;
            for (uint32_t c = 0; c < columnCount; ++c) {
                if (changed[c]) continue;
                const size_t x = size_t{c} * kTileSize * kBytesPerPixel;
                const size_t w = (c < columns ? kTileSize : lastWidth) * kBytesPerPixel;
                if (std::memcmp(current + offset + x, previous + offset + x, w) != 0) {
                    changed[c] = 1;
                    --open;
                }
            }
        }
        for (uint32_t c = 0; c < columnCount; ++c) {
            if (!changed[c]) continue;
            const int32_t x = static_cast<int32_t>(c);
            const int32_t y = static_cast<int32_t>(r);
            AddChangedRect(rects, Rect{x, y, x + 1, y + 1});
        }
    }
}

Rect TakeChangedRegion(std::vector<Rect>& rects, uint32_t width, uint32_t height)
{
    if (rects.empty()) return Rect{};
    Rect r = rects.front();
    rects.erase(rects.begin());
    r.left *= kTileSize;
    r.top *= kTileSize;
    r.right = std::min<int32_t>(r.right * kTileSize, static_cast<int32_t>(width));
    r.bottom = std::min<int32_t>(r.bottom * kTileSize, static_cast<int32_t>(height));
    return r;
}
