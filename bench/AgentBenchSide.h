#pragma once
// What the agent's whole-program benchmarks share: the daemon's side of
// the agent's two channels asking for JPEG-80 with the automatic ladder,
// and the X clients that draw what is measured (a filled rectangle, a
// full screen redrawn as fast as it can).

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/GeneralMessage.h"
#include "common/PipeClient.h"

namespace agent_bench {

inline constexpr uint8_t kJpeg80 = 7;
inline constexpr uint32_t kJpegQuality = 80;

// Connects both channels of the agent with this pid, then asks for JPEG-80
// with the ladder on and resumes the remote desktop.
inline bool ConnectAndResume(pid_t pid, uint32_t width, uint32_t height, Ipc::PipeClient& general,
                             Ipc::PipeClient& images)
{
    if (!general.Connect("ferrowcommand_" + std::to_string(pid)) ||
        !images.Connect("ferrowimages_" + std::to_string(pid))) {
        return false;
    }
    ImageQualityRecord quality{kJpegQuality, 1};
    const auto q = quality.Serialize();
    ImageRequest request;
    request.width = width;
    request.height = height;
    request.formatId = kJpeg80;
    const auto r = request.Serialize();
    general.Send(GeneralMessage::Build(GeneralMessageType::ImageQuality, std::vector<uint8_t>(q.begin(), q.end())));
    general.Send(GeneralMessage::Build(GeneralMessageType::ImageFormat, std::vector<uint8_t>(r.begin(), r.end())));
    general.Send(GeneralMessage::Build(GeneralMessageType::ResumeRemoteDesktop));
    return true;
}

inline void Fill(Display* d, uint32_t colour, int x, int y, unsigned w, unsigned h)
{
    GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
    XSetForeground(d, gc, colour);
    XFillRectangle(d, DefaultRootWindow(d), gc, x, y, w, h);
    XFreeGC(d, gc);
}

// Redraws the whole width x height screen while more() is true: a gradient
// with texture that slides one step each time, as a video changes.
inline void Animate(Display* d, unsigned width, unsigned height, const std::function<bool()>& more)
{
    const unsigned w = width * 2;
    std::vector<uint32_t> pixels(size_t{w} * height);
    for (unsigned y = 0; y < height; ++y) {
        for (unsigned x = 0; x < w; ++x) {
            const uint32_t r = (x * 255 / w) & 0xFF;
            const uint32_t g = (y * 255 / height) & 0xFF;
            const uint32_t b = ((x / 16 + y / 16) % 2) * 96 + (x * 7 + y * 3) % 32;
            pixels[size_t{y} * w + x] = r << 16 | g << 8 | b;
        }
    }
    XImage* image = XCreateImage(d, DefaultVisual(d, 0), 24, ZPixmap, 0, reinterpret_cast<char*>(pixels.data()), w,
                                 height, 32, 0);
    GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
    unsigned offset = 0;
    while (more()) {
        XPutImage(d, DefaultRootWindow(d), gc, image, static_cast<int>(offset), 0, 0, 0, width, height);
        XSync(d, False);
        offset = (offset + 16) % width;
    }
    image->data = nullptr;  // the vector owns the pixels
    XDestroyImage(image);
    XFreeGC(d, gc);
}

}  // namespace agent_bench
