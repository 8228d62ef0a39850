#pragma once
// A ZPixmap XImage in a private System V shared-memory segment that the X
// server has attached. The segment is owner-only and marked for removal as
// soon as the server holds it, so it goes with the last detach, also when
// the agent dies.

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "agent/capture/PixelLayout.h"

class ShmImage {
public:
    // Empty when the image, the segment or the server's attach fails (each
    // logged); an attach refused by the server is found before returning.
    static std::unique_ptr<ShmImage> Create(Display* display, Visual* visual, unsigned depth, uint32_t width,
                                            uint32_t height);
    ~ShmImage();
    ShmImage(const ShmImage&) = delete;
    ShmImage& operator=(const ShmImage&) = delete;

    // XShmGetImage of the rectangle at (x, y) of the drawable, all planes.
    bool Grab(Drawable drawable, int x, int y);
    // XShmGetImage of a width x height rectangle at (x, y) into the start of
    // the segment, rows packed (width x 4 bytes apart); 32-bit images only.
    bool GrabArea(Drawable drawable, int x, int y, uint32_t width, uint32_t height);

    const uint8_t* Data() const { return reinterpret_cast<const uint8_t*>(m_image->data); }
    uint8_t* MutableData() { return reinterpret_cast<uint8_t*>(m_image->data); }
    size_t ByteLength() const { return static_cast<size_t>(m_image->bytes_per_line) * m_image->height; }
    uint32_t BytesPerLine() const { return static_cast<uint32_t>(m_image->bytes_per_line); }
    uint32_t BitsPerPixel() const { return static_cast<uint32_t>(m_image->bits_per_pixel); }
    bool LowByteFirst() const { return m_image->byte_order == LSBFirst; }
    // Bits per pixel, byte order and channel masks of the image's visual.
    PixelLayout Layout() const;

private:
    explicit ShmImage(Display* display);

    Display* m_display;
    XImage* m_image = nullptr;
    XShmSegmentInfo m_segment{};
    bool m_trueColor = false;
    bool m_attached = false;
};
