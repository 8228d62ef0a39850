#pragma once
// An encoder and the viewer it feeds: every frame made is applied to the
// viewer's picture through the independent decoder.

#include "agent/encode/ImageEncoder.h"

#include "TestImages.h"
#include "ViewerPicture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

inline uint32_t Le32At(const std::vector<uint8_t>& f, size_t at)
{
    return f[at] | f[at + 1] << 8 | f[at + 2] << 16 | static_cast<uint32_t>(f[at + 3]) << 24;
}

// The value a format keeps of a pixel (0x00RRGGBB), for the exact forms.
inline uint32_t Reduced(uint8_t format, uint32_t rgb)
{
    const uint32_t r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
    switch (format) {
    case 1: case 5: return (r >> 3) << 10 | (g >> 3) << 5 | (b >> 3);
    case 2: return (r >> 4) << 8 | (g >> 4) << 4 | (b >> 4);
    case 3: case 6: case 14: return (r >> 5) << 5 | (g >> 5) << 2 | (b >> 6);
    case 4: return ((b >> 3) + (g >> 3) + 2 * (r >> 3)) >> 2;
    default: return rgb & 0xFFFFFF;
    }
}

inline bool IsJpegFormat(uint8_t f) { return f >= 7 && f <= 12; }

class EncoderHarness {
public:
    explicit EncoderHarness(uint8_t format, uint32_t quality = 80)
    {
        m_encoder.SetEncodingMethod(format);
        m_encoder.SetQuality(quality);
        m_format = format;
    }

    ImageEncoder& Encoder() { return m_encoder; }
    ViewerPicture& Viewer() { return m_viewer; }
    const std::vector<uint8_t>& LastFrame() const { return m_frame; }
    uint8_t Produced() const { return m_frame.size() > 44 ? m_frame[44] : 0; }

    // Encodes and applies; false when nothing was made.
    bool Whole(const TestImage& image)
    {
        m_encoder.EncodeFullFrame(image.View(), m_frame);
        return Apply();
    }
    bool Region(const TestImage& image, const Rect& r)
    {
        m_encoder.EncodeChangedRegion(image.View(), r, m_frame);
        return Apply();
    }

    // Pixels where the viewer and the image differ after the format's own
    // reduction, inside the rectangle.
    size_t Mismatches(const TestImage& image, const Rect& r, uint32_t skipLastColumns = 0) const
    {
        size_t bad = 0;
        for (int32_t y = r.top; y < r.bottom; ++y)
            for (int32_t x = r.left; x + static_cast<int32_t>(skipLastColumns) < r.right; ++x)
                bad += Reduced(m_format, m_viewer.At(x, y)) != Reduced(m_format, image.Get(x, y));
        return bad;
    }

    double Psnr(const TestImage& image, const Rect& r,
                const std::function<uint32_t(uint32_t)>& expected = [](uint32_t v) { return v; }) const
    {
        double squared = 0;
        size_t n = 0;
        for (int32_t y = r.top; y < r.bottom; ++y)
            for (int32_t x = r.left; x < r.right; ++x) {
                const uint32_t a = m_viewer.At(x, y);
                const uint32_t b = expected(image.Get(x, y));
                for (int s = 0; s < 24; s += 8) {
                    const double d = static_cast<double>((a >> s) & 0xFF) - static_cast<double>((b >> s) & 0xFF);
                    squared += d * d;
                    ++n;
                }
            }
        return squared == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / (squared / static_cast<double>(n)));
    }

private:
    bool Apply()
    {
        if (m_frame.empty()) return false;
        const bool ok = m_viewer.Apply(m_frame, m_format);
        EXPECT_TRUE(ok) << "format " << int{m_format} << ": " << m_viewer.Error();
        return ok;
    }

    ImageEncoder m_encoder;
    ViewerPicture m_viewer;
    std::vector<uint8_t> m_frame;
    uint8_t m_format = 0;
};
