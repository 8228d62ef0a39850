#pragma once
// Change detection between two grabs on a grid of 25 x 25 pixel tiles, and
// the merge of changed tiles into rectangles (in tile units).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "agent/encode/ImageTypes.h"

inline constexpr int32_t kTileSize = 25;

// The touch test treats edges as inside: left <= x <= right, top <= y <= bottom.
inline bool Contains(const Rect& r, int32_t x, int32_t y)
{
    return r.left <= x && x <= r.right && r.top <= y && y <= r.bottom;
}

// True when a corner of one lies inside the other (edges included).
inline bool Touch(const Rect& a, const Rect& b)
{
    auto cornerIn = [](const Rect& p, const Rect& q) {
        return Contains(q, p.left, p.top) || Contains(q, p.right, p.top) || Contains(q, p.left, p.bottom) ||
               Contains(q, p.right, p.bottom);
    };
    return cornerIn(a, b) || cornerIn(b, a);
}

inline Rect Cover(const Rect& a, const Rect& b)
{
    return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
}

// Appends rect to a list in which no two rectangles touch and merges until
// that holds again. The result, order included, equals a rescan of all
// pairs from the front after each merge; since only pairs with the new or
// grown rectangle can touch, only those are looked at.
void AddChangedRect(std::vector<Rect>& rects, const Rect& rect);

// Compares the tiles of two 32-bit images of width x height pixels whose
// rows lie stride bytes apart; each changed tile is added to rects, row by
// row from the top, left to right.
void DetectChangedTiles(const uint8_t* current, const uint8_t* previous, uint32_t width, uint32_t height,
                        size_t stride, std::vector<Rect>& rects);

// The front rectangle of the list in pixels (exclusive right and bottom),
// cut to the image; removed from the list. An empty list gives an empty rectangle.
Rect TakeChangedRegion(std::vector<Rect>& rects, uint32_t width, uint32_t height);
