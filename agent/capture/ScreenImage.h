#pragma once
// One monitor rectangle of the X screen, grabbed through MIT-SHM into two
// images used in turn, so that the previous grab is still there to compare
// with and a frame costs neither an allocation nor a copy.

#include <X11/Xlib.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "agent/encode/ImageTypes.h"
#include "agent/capture/PixelLayout.h"
#include "agent/capture/ShmImage.h"

class ScreenImage {
public:
    // Takes both images; they must have the rectangle's size.
    ScreenImage(Window root, int x, int y, uint32_t width, uint32_t height, std::unique_ptr<ShmImage> imageA,
                std::unique_ptr<ShmImage> imageB);
    virtual ~ScreenImage() = default;
    ScreenImage(const ScreenImage&) = delete;
    ScreenImage& operator=(const ScreenImage&) = delete;

    // Grabs into the image not holding the current pixels; returns the byte
    // length of the new current pixels.
    virtual size_t Capture();
    // Capture, then record the changed tiles once two grabs exist (images
    // whose layout can be sent only).
    void Refresh();
    // Grabs only the given disjoint areas (tile units) into the current
    // pixels and records the changed tiles among them, as Refresh would
    // when nothing outside the areas changed (ScreenImageAreas.cpp).
    void RefreshAreas(const std::vector<Rect>& tileAreas);
    // Whether RefreshAreas can be used: 32-bit pixels the encoders take as
    // they are, and a first grab.
    bool CanRefreshAreas() const;
    // Called with every grabbed rectangle (image pixels); a test seam.
    using GrabObserver = std::function<void(const Rect&)>;
    void SetGrabObserver(GrabObserver observer) { m_grabObserver = std::move(observer); }
    bool HasChanges() const { return !m_changes.empty(); }
    // The front changed rectangle in pixels (exclusive right and bottom),
    // removed from the list.
    Rect NextChangedRegion();

    int X() const { return m_x; }
    int Y() const { return m_y; }
    uint32_t Width() const { return m_width; }
    uint32_t Height() const { return m_height; }
    // Of the pixels the encoder is handed: after a conversion those are
    // packed 32-bit pixels.
    uint32_t BytesPerPixel() const { return Converted() ? kConvertedBytesPerPixel : m_imageA->BitsPerPixel() / 8; }
    uint32_t BytesPerLine() const { return Converted() ? m_width * kConvertedBytesPerPixel : m_imageA->BytesPerLine(); }
    // False when the screen's pixel layout is not one the agent can send.
    bool Sendable() const { return m_converter.GetKind() != PixelLayoutConverter::Kind::Refused; }
    const PixelLayout& Layout() const { return m_converter.Layout(); }
    std::span<const uint8_t> CurrentPixels() const { return m_current; }
    // The current pixels as the encoder takes them.
    ImageView View() const
    {
        if (Converted()) return {m_current, m_width, m_height, kConvertedBytesPerPixel * 8, BytesPerLine(), true};
        return {m_current, m_width, m_height, m_imageA->BitsPerPixel(), BytesPerLine(), m_imageA->LowByteFirst(),
                Sendable()};
    }
    // Empty until the second grab.
    std::span<const uint8_t> PreviousPixels() const { return m_previous; }
    const std::vector<Rect>& Changes() const { return m_changes; }

private:
    static constexpr uint32_t kConvertedBytesPerPixel = PixelLayoutConverter::kOutBytesPerPixel;
    bool Converted() const { return m_converter.GetKind() == PixelLayoutConverter::Kind::Convert; }

    Window m_root;
    int m_x;
    int m_y;
    uint32_t m_width;
    uint32_t m_height;
    std::span<const uint8_t> m_current;
    std::span<const uint8_t> m_previous;
    std::unique_ptr<ShmImage> m_imageA;
    std::unique_ptr<ShmImage> m_imageB;
    PixelLayoutConverter m_converter;
    // The grabs converted, one beside each image (converted layouts only).
    std::vector<uint8_t> m_convertedA;
    std::vector<uint8_t> m_convertedB;
    uint8_t m_toggle = 1;  // 1: the next grab fills image A
    std::vector<Rect> m_changes;  // tile units, not sent yet
    std::vector<uint8_t> m_changedTiles;  // scratch of RefreshAreas, one flag a tile
    GrabObserver m_grabObserver;
};
