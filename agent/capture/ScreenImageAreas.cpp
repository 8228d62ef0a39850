// Grabs of the damaged parts of a monitor image: each area is grabbed into
// the spare image, compared tile by tile with the current pixels and copied
// over them, so the current pixels stay what a full grab would give.

#include <algorithm>
#include <cstring>

#include "agent/capture/ChangedTiles.h"
#include "agent/capture/ScreenImage.h"

namespace {

constexpr uint32_t kAreaBitsPerPixel = 32;
constexpr size_t kBytesPerPixel = 4;

}  // namespace

bool ScreenImage::CanRefreshAreas() const
{
    // A converted screen's current pixels are the conversion's, not the
    // grab's: an area grab would leave them behind, so it takes full grabs.
    return Sendable() && !m_current.empty() && !Converted() && m_imageA->BitsPerPixel() == kAreaBitsPerPixel;
}

void ScreenImage::RefreshAreas(const std::vector<Rect>& tileAreas)
{
    if (!CanRefreshAreas()) {
        Refresh();
        return;
    }
    // The spare image is the next full grab's target, which overwrites all of it.
    ShmImage& spare = m_toggle == 1 ? *m_imageA : *m_imageB;
    ShmImage& current = m_toggle == 1 ? *m_imageB : *m_imageA;
    const uint32_t columns = (m_width + kTileSize - 1) / kTileSize;
    const uint32_t rows = (m_height + kTileSize - 1) / kTileSize;
    const size_t stride = current.BytesPerLine();
    m_changedTiles.assign(size_t{columns} * rows, 0);

    for (const Rect& area : tileAreas) {
        const int32_t left = std::max(area.left, 0) * kTileSize;
        const int32_t top = std::max(area.top, 0) * kTileSize;
        const int32_t right = std::min(area.right * kTileSize, static_cast<int32_t>(m_width));
        const int32_t bottom = std::min(area.bottom * kTileSize, static_cast<int32_t>(m_height));
        if (left >= right || top >= bottom) continue;
        const uint32_t w = static_cast<uint32_t>(right - left);
        const uint32_t h = static_cast<uint32_t>(bottom - top);
        if (!spare.GrabArea(m_root, m_x + left, m_y + top, w, h)) continue;
        if (m_grabObserver) m_grabObserver(Rect{left, top, right, bottom});

        const size_t rowBytes = size_t{w} * kBytesPerPixel;
        const uint8_t* grabbed = spare.Data();
        uint8_t* pixels = current.MutableData() + static_cast<size_t>(top) * stride + left * kBytesPerPixel;
        for (uint32_t y = 0; y < h; ++y, grabbed += rowBytes, pixels += stride) {
            if (std::memcmp(grabbed, pixels, rowBytes) == 0) continue;
            const size_t tileRow = static_cast<size_t>(top + static_cast<int32_t>(y)) / kTileSize;
            for (int32_t x = left; x < right; x += kTileSize) {
                uint8_t& changed = m_changedTiles[tileRow * columns + static_cast<size_t>(x / kTileSize)];
                if (changed) continue;
                const size_t offset = static_cast<size_t>(x - left) * kBytesPerPixel;
                const size_t bytes = static_cast<size_t>(std::min(x + kTileSize, right) - x) * kBytesPerPixel;
                if (std::memcmp(grabbed + offset, pixels + offset, bytes) != 0) changed = 1;
            }
            std::memcpy(pixels, grabbed, rowBytes);
        }
    }
    // The spare image no longer holds a grab to compare with.
    m_previous = {};
    // Row by row from the top, as a full comparison adds them, so that the
    // merged rectangles and their order are the same.
    for (uint32_t r = 0; r < rows; ++r) {
        for (uint32_t c = 0; c < columns; ++c) {
            if (!m_changedTiles[size_t{r} * columns + c]) continue;
            const int32_t x = static_cast<int32_t>(c);
            const int32_t y = static_cast<int32_t>(r);
            AddChangedRect(m_changes, Rect{x, y, x + 1, y + 1});
        }
    }
}
