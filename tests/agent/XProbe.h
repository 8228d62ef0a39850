#pragma once
// A test's own connection to the X server: paints the root window and reads
// its pixels back, and looks at what other clients have selected or own.

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <string>
#include <vector>

class XProbe {
public:
    explicit XProbe(const std::string& display) : m_display(XOpenDisplay(display.c_str()))
    {
        if (m_display == nullptr) return;
        const Visual* visual = DefaultVisual(m_display, DefaultScreen(m_display));
        m_channels[0] = Channel::Of(visual->red_mask);
        m_channels[1] = Channel::Of(visual->green_mask);
        m_channels[2] = Channel::Of(visual->blue_mask);
        m_depth = static_cast<unsigned>(DefaultDepth(m_display, DefaultScreen(m_display)));
    }
    ~XProbe()
    {
        if (m_display) XCloseDisplay(m_display);
    }
    XProbe(const XProbe&) = delete;
    XProbe& operator=(const XProbe&) = delete;

    bool Ok() const { return m_display != nullptr; }
    Window Root() const { return DefaultRootWindow(m_display); }

    unsigned Depth() const { return m_depth; }

    // 0x00RRGGBB on the root window, as near as the screen's visual gets.
    void Fill(int x, int y, unsigned w, unsigned h, uint32_t rgb)
    {
        GC gc = XCreateGC(m_display, Root(), 0, nullptr);
        XSetForeground(m_display, gc, PixelOf(rgb));
        XSetSubwindowMode(m_display, gc, IncludeInferiors);
        XFillRectangle(m_display, Root(), gc, x, y, w, h);
        XFreeGC(m_display, gc);
        XSync(m_display, False);
    }
    // A picture with detail everywhere: a smooth gradient with some blocks.
    void PaintPattern(unsigned width, unsigned height)
    {
        const unsigned step = 8;
        for (unsigned y = 0; y < height; y += step) {
            for (unsigned x = 0; x < width; x += step) {
                const uint32_t r = x * 255 / width;
                const uint32_t g = y * 255 / height;
                const uint32_t b = ((x / step + y / step) % 4) * 40;
                Fill(static_cast<int>(x), static_cast<int>(y), step, step, r << 16 | g << 8 | b);
            }
        }
    }
    // The screen pixel for 0x00RRGGBB: each channel cut to its width (a
    // 10-bit channel repeats its top bits below).
    unsigned long PixelOf(uint32_t rgb) const
    {
        unsigned long pixel = 0;
        for (int c = 0; c < 3; ++c) {
            const uint32_t v = (rgb >> (16 - 8 * c)) & 0xFF;
            const Channel& ch = m_channels[c];
            const uint32_t scaled = ch.bits >= 8 ? (v << (ch.bits - 8)) | (v >> (16 - ch.bits)) : v >> (8 - ch.bits);
            pixel |= static_cast<unsigned long>(scaled) << ch.shift;
        }
        return pixel;
    }
    // 0x00RRGGBB of a screen pixel: each channel widened to 8 bits by
    // repeating its bits (the largest value gives 255), or cut to its top 8.
    uint32_t RgbOf(unsigned long pixel) const
    {
        uint32_t rgb = 0;
        for (int c = 0; c < 3; ++c) {
            const Channel& ch = m_channels[c];
            const uint32_t v = static_cast<uint32_t>(pixel >> ch.shift) & ((1u << ch.bits) - 1);
            uint32_t wide = 0;
            if (ch.bits >= 8) {
                wide = v >> (ch.bits - 8);
            } else {
                for (int filled = 0; filled < 8; filled += static_cast<int>(ch.bits)) wide = wide << ch.bits | v;
                wide = (wide >> ((8 + ch.bits - 1) / ch.bits * ch.bits - 8)) & 0xFF;
            }
            rgb |= wide << (16 - 8 * c);
        }
        return rgb;
    }
    // Puts w x h pixels (0x00RRGGBB, rows from the top) on the root window.
    void PutPixels(int x, int y, unsigned w, unsigned h, std::vector<uint32_t> pixels)
    {
        XImage* image = XCreateImage(m_display, DefaultVisual(m_display, DefaultScreen(m_display)), 24, ZPixmap, 0,
                                     reinterpret_cast<char*>(pixels.data()), w, h, 32, 0);
        GC gc = XCreateGC(m_display, Root(), 0, nullptr);
        XSetSubwindowMode(m_display, gc, IncludeInferiors);
        XPutImage(m_display, Root(), gc, image, 0, 0, x, y, w, h);
        XFreeGC(m_display, gc);
        image->data = nullptr;  // the vector owns the pixels
        XDestroyImage(image);
        XSync(m_display, False);
    }
    // The pixels (0x00RRGGBB) of a rectangle of the root window, rows from the top.
    std::vector<uint32_t> Pixels(int x, int y, unsigned w, unsigned h)
    {
        std::vector<uint32_t> out;
        XImage* image = XGetImage(m_display, Root(), x, y, w, h, AllPlanes, ZPixmap);
        if (!image) return out;
        out.reserve(static_cast<size_t>(w) * h);
        for (unsigned row = 0; row < h; ++row) {
            for (unsigned col = 0; col < w; ++col) out.push_back(RgbOf(XGetPixel(image, col, row)));
        }
        XDestroyImage(image);
        return out;
    }
    // Every event mask that some client selected on the root window.
    long RootEventMasks()
    {
        XWindowAttributes a{};
        XGetWindowAttributes(m_display, Root(), &a);
        return a.all_event_masks;
    }
    // The first keysym the server's keyboard map gives the keycode.
    unsigned long KeysymOf(unsigned keycode)
    {
        int perCode = 0;
        KeySym* map = XGetKeyboardMapping(m_display, static_cast<KeyCode>(keycode), 1, &perCode);
        const unsigned long keysym = map && perCode > 0 ? map[0] : 0;
        if (map) XFree(map);
        return keysym;
    }
    // The whole keyboard mapping: every keycode's keysyms, in keycode order.
    struct Keymap {
        int first = 0;
        int perCode = 0;
        std::vector<unsigned long> keysyms;
        bool operator==(const Keymap&) const = default;
        bool Empty(unsigned code) const
        {
            for (int i = 0; i < perCode; ++i) {
                if (keysyms[(code - static_cast<unsigned>(first)) * static_cast<unsigned>(perCode) + i] != 0) {
                    return false;
                }
            }
            return true;
        }
        // The keycodes without any keysym.
        std::vector<unsigned> EmptyCodes() const
        {
            std::vector<unsigned> codes;
            const size_t count = perCode > 0 ? keysyms.size() / static_cast<size_t>(perCode) : 0;
            for (size_t i = 0; i < count; ++i) {
                if (Empty(static_cast<unsigned>(first) + static_cast<unsigned>(i))) {
                    codes.push_back(static_cast<unsigned>(first) + static_cast<unsigned>(i));
                }
            }
            return codes;
        }
    };
    Keymap KeyboardMapping()
    {
        Keymap map;
        int last = 0;
        XDisplayKeycodes(m_display, &map.first, &last);
        KeySym* keysyms = XGetKeyboardMapping(m_display, static_cast<KeyCode>(map.first), last - map.first + 1,
                                              &map.perCode);
        if (keysyms == nullptr) return map;
        map.keysyms.assign(keysyms, keysyms + static_cast<size_t>(last - map.first + 1) * map.perCode);
        XFree(keysyms);
        return map;
    }
    void BindKeycode(unsigned code, unsigned long keysym)
    {
        KeySym row[1] = {keysym};
        XChangeKeyboardMapping(m_display, static_cast<int>(code), 1, row, 1);
        XSync(m_display, False);
    }
    // Binds the keysym on every keycode that has none.
    void FillEmptyKeycodes(unsigned long keysym)
    {
        for (const unsigned code : KeyboardMapping().EmptyCodes()) BindKeycode(code, keysym);
    }
    // Whether the server counts any key as down.
    bool AnyKeyDown()
    {
        char keys[32] = {};
        XQueryKeymap(m_display, keys);
        for (char k : keys) {
            if (k != 0) return true;
        }
        return false;
    }
    bool ClipboardOwned()
    {
        return XGetSelectionOwner(m_display, XInternAtom(m_display, "CLIPBOARD", False)) != None;
    }

private:
    struct Channel {
        unsigned shift = 0;
        unsigned bits = 0;
        static Channel Of(unsigned long mask)
        {
            Channel c;
            if (mask == 0) return c;
            while (((mask >> c.shift) & 1) == 0) ++c.shift;
            while (((mask >> (c.shift + c.bits)) & 1) != 0) ++c.bits;
            return c;
        }
    };

    Display* m_display;
    Channel m_channels[3];
    unsigned m_depth = 0;
};
