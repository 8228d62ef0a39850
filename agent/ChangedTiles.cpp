#include "agent/ChangedTiles.h"

#include <cstring>

namespace {

constexpr size_t kBytesPerPixel = 4;

bool TileChanged(const uint8_t* current, const uint8_t* previous, size_t x, size_t y, size_t w, size_t h,
                 size_t stride)
{
    const size_t rowBytes = w * kBytesPerPixel;
    size_t offset = y * stride + x * kBytesPerPixel;
    for (size_t row = 0; row < h; ++row, offset += stride) {
        if (std::memcmp(current + offset, previous + offset, rowBytes) != 0) return true;
    }
    return false;
}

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
    for (uint32_t r = 0; r < rowCount; ++r) {
        const size_t h = r < rows ? kTileSize : lastHeight;
        for (uint32_t c = 0; c < columnCount; ++c) {
            const size_t w = c < columns ? kTileSize : lastWidth;
            if (TileChanged(current, previous, size_t{c} * kTileSize, size_t{r} * kTileSize, w, h, stride)) {
                const int32_t x = static_cast<int32_t>(c);
                const int32_t y = static_cast<int32_t>(r);
                AddChangedRect(rects, Rect{x, y, x + 1, y + 1});
            }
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
