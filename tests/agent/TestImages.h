#pragma once
// Pictures for the encoder tests and benchmarks: 32-bit pixels (blue, green,
// red, unused) with rows bytesPerLine apart, filled from a fixed seed.

#include "agent/encode/ImageTypes.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

class TestImage {
public:
    TestImage(uint32_t width, uint32_t height, uint32_t padPixels = 0)
        : m_width(width), m_height(height), m_stride((width + padPixels) * 4),
          m_bytes(static_cast<size_t>(m_stride) * height, 0)
    {
    }

    uint32_t Width() const { return m_width; }
    uint32_t Height() const { return m_height; }
    uint32_t Stride() const { return m_stride; }
    std::vector<uint8_t>& Bytes() { return m_bytes; }

    ImageView View() const { return ImageView{m_bytes, m_width, m_height, 32, m_stride}; }

    // 0x00RRGGBB; the unused byte stays as it is.
    uint32_t Get(uint32_t x, uint32_t y) const
    {
        const uint8_t* p = &m_bytes[static_cast<size_t>(y) * m_stride + x * 4];
        return static_cast<uint32_t>(p[2]) << 16 | p[1] << 8 | p[0];
    }
    void Set(uint32_t x, uint32_t y, uint32_t rgb)
    {
        uint8_t* p = &m_bytes[static_cast<size_t>(y) * m_stride + x * 4];
        p[0] = static_cast<uint8_t>(rgb);
        p[1] = static_cast<uint8_t>(rgb >> 8);
        p[2] = static_cast<uint8_t>(rgb >> 16);
    }
    void Fill(const Rect& r, uint32_t rgb)
    {
        for (int32_t y = r.top; y < r.bottom; ++y)
            for (int32_t x = r.left; x < r.right; ++x) Set(x, y, rgb);
    }

    // A desktop: a flat background, windows with title bars, lines of
    // "text" and a gradient panel.
    void PaintDesktop(uint32_t seed = 1)
    {
        Fill({0, 0, static_cast<int32_t>(m_width), static_cast<int32_t>(m_height)}, 0x204060);
        uint32_t state = seed * 2654435761u + 1;
        auto next = [&state] {
            state = state * 1664525u + 1013904223u;
            return state >> 8;
        };
        for (int w = 0; w < 6; ++w) {
            const uint32_t ww = m_width / 3 + next() % (m_width / 3 + 1);
            const uint32_t wh = m_height / 3 + next() % (m_height / 3 + 1);
            const uint32_t x0 = next() % (m_width - std::min(ww, m_width) + 1);
            const uint32_t y0 = next() % (m_height - std::min(wh, m_height) + 1);
            const Rect frame{static_cast<int32_t>(x0), static_cast<int32_t>(y0),
                             static_cast<int32_t>(std::min(x0 + ww, m_width)),
                             static_cast<int32_t>(std::min(y0 + wh, m_height))};
            Fill(frame, 0xF0F0F0);
            Fill({frame.left, frame.top, frame.right, std::min(frame.top + 20, frame.bottom)}, 0x3060A0 + w * 0x10);
            for (int32_t y = frame.top + 28; y + 10 < frame.bottom; y += 14)
                for (int32_t x = frame.left + 6; x + 8 < frame.right; x += 7)
                    if (next() % 5 != 0)
                        for (int32_t gy = 0; gy < 9; ++gy)
                            for (int32_t gx = 0; gx < 5; ++gx)
                                if ((next() & 3) == 0) Set(x + gx, y + gy, 0x101010);
        }
        const uint32_t panelW = std::min<uint32_t>(m_width, 300);
        const uint32_t panelH = std::min<uint32_t>(m_height, 200);
        for (uint32_t y = 0; y < panelH; ++y)
            for (uint32_t x = 0; x < panelW; ++x)
                Set(m_width - panelW + x, m_height - panelH + y, (x * 255 / panelW) << 16 | (y * 255 / panelH) << 8 | 0x80);
    }

    // Smooth colours, as a photograph has: JPEG's good case.
    void PaintPhoto(const Rect& r, uint32_t seed = 1)
    {
        for (int32_t y = r.top; y < r.bottom; ++y)
            for (int32_t x = r.left; x < r.right; ++x) {
                const uint32_t red = (x * 3 + y + seed * 40) & 0xFF;
                const uint32_t green = (x + y * 2 + seed * 90) & 0xFF;
                const uint32_t blue = ((x ^ y) / 4 + seed * 17) & 0xFF;
                Set(x, y, red << 16 | green << 8 | blue);
            }
    }

    // A photograph with film grain: every pixel differs from its neighbours
    // by a little, which zlib cannot squeeze but JPEG shrugs off.
    void PaintGrain(const Rect& r, uint32_t seed, uint32_t amplitude)
    {
        PaintPhoto(r, seed);
        uint32_t state = seed * 2246822519u + 374761393u;
        for (int32_t y = r.top; y < r.bottom; ++y)
            for (int32_t x = r.left; x < r.right; ++x) {
                uint32_t v = Get(x, y);
                uint32_t out = 0;
                for (int s = 0; s < 24; s += 8) {
                    state = state * 1664525u + 1013904223u;
                    const int c = static_cast<int>((v >> s) & 0xFF) + static_cast<int>((state >> 16) % (2 * amplitude + 1)) -
                                  static_cast<int>(amplitude);
                    out |= static_cast<uint32_t>(std::clamp(c, 0, 255)) << s;
                }
                Set(x, y, out);
            }
    }

    // Every pixel different: no delta codes it well.
    void PaintNoise(const Rect& r, uint32_t seed = 1)
    {
        uint32_t state = seed * 747796405u + 2891336453u;
        for (int32_t y = r.top; y < r.bottom; ++y)
            for (int32_t x = r.left; x < r.right; ++x) {
                state = state * 1664525u + 1013904223u;
                Set(x, y, state >> 8);
            }
    }

private:
    uint32_t m_width;
    uint32_t m_height;
    uint32_t m_stride;
    std::vector<uint8_t> m_bytes;
};
