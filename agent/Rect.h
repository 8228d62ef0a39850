#pragma once
// A rectangle with inclusive edges for the touch test: a point lies inside
// when left <= x <= right and top <= y <= bottom.

#include <algorithm>
#include <cstdint>

struct Rect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;

    int32_t Width() const { return right - left; }
    int32_t Height() const { return bottom - top; }
    bool Contains(int32_t x, int32_t y) const { return left <= x && x <= right && top <= y && y <= bottom; }
    bool operator==(const Rect&) const = default;
};

// True when a corner of one lies inside the other (edges included).
inline bool Touch(const Rect& a, const Rect& b)
{
    auto cornerIn = [](const Rect& p, const Rect& q) {
        return q.Contains(p.left, p.top) || q.Contains(p.right, p.top) || q.Contains(p.left, p.bottom) ||
               q.Contains(p.right, p.bottom);
    };
    return cornerIn(a, b) || cornerIn(b, a);
}

inline Rect Cover(const Rect& a, const Rect& b)
{
    return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
}
