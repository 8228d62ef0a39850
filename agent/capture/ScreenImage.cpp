#include "agent/capture/ScreenImage.h"

#include "agent/capture/ChangedTiles.h"

ScreenImage::ScreenImage(Window root, int x, int y, uint32_t width, uint32_t height, std::unique_ptr<ShmImage> imageA,
                         std::unique_ptr<ShmImage> imageB)
    : m_root(root), m_x(x), m_y(y), m_width(width), m_height(height), m_imageA(std::move(imageA)),
      m_imageB(std::move(imageB)), m_converter(m_imageA->Layout())
{
    if (Converted()) {
        const size_t bytes = static_cast<size_t>(m_width) * m_height * kConvertedBytesPerPixel;
        m_convertedA.assign(bytes, 0);
        m_convertedB.assign(bytes, 0);
    }
}

size_t ScreenImage::Capture()
{
    m_previous = m_current;
    ShmImage& target = m_toggle == 1 ? *m_imageA : *m_imageB;
    target.Grab(m_root, m_x, m_y);
    if (m_grabObserver) m_grabObserver(Rect{0, 0, static_cast<int32_t>(m_width), static_cast<int32_t>(m_height)});
    m_current = std::span<const uint8_t>(target.Data(), target.ByteLength());
    if (Converted()) {
        std::vector<uint8_t>& converted = m_toggle == 1 ? m_convertedA : m_convertedB;
        m_converter.Convert(target.Data(), m_width, m_height, target.BytesPerLine(), converted.data());
        m_current = converted;
    }
    m_toggle = m_toggle == 1 ? 0 : 1;
    return m_current.size();
}

void ScreenImage::Refresh()
{
    Capture();
    if (!m_previous.empty() && Sendable()) {
        DetectChangedTiles(m_current.data(), m_previous.data(), m_width, m_height, BytesPerLine(), m_changes);
    }
}

Rect ScreenImage::NextChangedRegion()
{
    return TakeChangedRegion(m_changes, m_width, m_height);
}
