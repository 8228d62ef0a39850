#!/usr/bin/python3
"""A test's own look at an X server's screen, through libX11 (ctypes):
paints the root window with a picture and reads its pixels back.

As a library:
    import xscreen
    with xscreen.Screen(":5") as s:
        s.put(width, height, rgb)        # rgb: 3 bytes a pixel, top row first
        width, height, rgb = s.grab()
    xscreen.test_picture(w, h), xscreen.noise(w, h, seed)
As a tool:
    xscreen.py paint DISPLAY            paints the test picture
    xscreen.py grab DISPLAY OUT.ppm     writes the screen as a binary PPM
    xscreen.py pointer DISPLAY          prints the pointer's place, "X Y"
"""

import ctypes
import ctypes.util
import random
import sys

ZPIXMAP = 2
ALL_PLANES = 0xFFFFFFFFFFFFFFFF


class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
                ("red_mask", ctypes.c_ulong), ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong)]


def _lib():
    x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    x.XDefaultScreen.argtypes = [ctypes.c_void_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XDefaultVisual.restype = ctypes.c_void_p
    x.XDefaultVisual.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XDefaultDepth.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XDefaultGC.restype = ctypes.c_void_p
    x.XDefaultGC.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XDisplayWidth.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XGetImage.restype = ctypes.POINTER(_XImage)
    x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                            ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    x.XCreateImage.restype = ctypes.POINTER(_XImage)
    x.XCreateImage.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_int,
                               ctypes.c_void_p, ctypes.c_uint, ctypes.c_uint, ctypes.c_int, ctypes.c_int]
    x.XPutImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p, ctypes.POINTER(_XImage),
                            ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint]
    x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XFree.argtypes = [ctypes.c_void_p]
    x.XQueryPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 7
    return x


class Screen:
    """One connection to the server; 24-bit true-colour screens only."""

    def __init__(self, display):
        self.x = _lib()
        self.dpy = self.x.XOpenDisplay(display.encode())
        if not self.dpy:
            raise OSError("cannot open display " + display)
        self.screen = self.x.XDefaultScreen(self.dpy)
        self.root = self.x.XDefaultRootWindow(self.dpy)
        self.width = self.x.XDisplayWidth(self.dpy, self.screen)
        self.height = self.x.XDisplayHeight(self.dpy, self.screen)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.dpy:
            self.x.XCloseDisplay(self.dpy)
            self.dpy = None

    def put(self, width, height, rgb, left=0, top=0):
        """Draws the picture on the root window at (left, top)."""
        data = bytearray(4 * width * height)
        data[0::4] = rgb[2::3]
        data[1::4] = rgb[1::3]
        data[2::4] = rgb[0::3]
        buffer = (ctypes.c_char * len(data)).from_buffer(data)
        visual = self.x.XDefaultVisual(self.dpy, self.screen)
        image = self.x.XCreateImage(self.dpy, visual, self.x.XDefaultDepth(self.dpy, self.screen), ZPIXMAP, 0,
                                    ctypes.addressof(buffer), width, height, 32, 4 * width)
        if not image:
            raise OSError("XCreateImage failed")
        image.contents.byte_order = 0  # the buffer is little-endian whatever the server's order
        self.x.XPutImage(self.dpy, self.root, self.x.XDefaultGC(self.dpy, self.screen), image, 0, 0, left, top,
                         width, height)
        self.x.XSync(self.dpy, 0)
        self.x.XFree(image)  # the struct only: the pixels are Python's

    def grab(self, left=0, top=0, width=None, height=None):
        """(width, height, rgb) of a rectangle of the root window, top row first."""
        width = self.width - left if width is None else width
        height = self.height - top if height is None else height
        image = self.x.XGetImage(self.dpy, self.root, left, top, width, height, ALL_PLANES, ZPIXMAP)
        if not image:
            raise OSError("XGetImage failed")
        im = image.contents
        try:
            if im.bits_per_pixel != 32 or im.byte_order != 0:
                raise OSError("only 32-bit little-endian pixels are read here")
            # Copied out: `im` is a view of the struct freed below, whose
            # memory the next allocation may take.
            stride = im.bytes_per_line
            raw = ctypes.string_at(im.data, stride * height)
        finally:
            self.x.XFree(im.data)
            self.x.XFree(image)
        rgb = bytearray(3 * width * height)
        for y in range(height):
            row = raw[y * stride:y * stride + 4 * width]
            out = memoryview(rgb)[3 * width * y:3 * width * (y + 1)]
            out[0::3] = row[2::4]
            out[1::3] = row[1::4]
            out[2::3] = row[0::4]
        return width, height, bytes(rgb)


def test_picture(width, height):
    """Colour bars over a grey ramp, with a diagonal: every region differs,
    so a misplaced row or column shows."""
    bars = [(255, 255, 255), (255, 255, 0), (0, 255, 255), (0, 255, 0), (255, 0, 255), (255, 0, 0), (0, 0, 255),
            (16, 16, 16)]
    rgb = bytearray(3 * width * height)
    for y in range(height):
        for x in range(width):
            if y < height * 2 // 3:
                r, g, b = bars[x * len(bars) // width]
            else:
                r = g = b = x * 255 // max(width - 1, 1)
            if abs(x * height - y * width) < width:
                r, g, b = 255 - r, 255 - g, 255 - b
            rgb[3 * (y * width + x):3 * (y * width + x) + 3] = bytes((r, g, b))
    return bytes(rgb)


def noise(width, height, seed):
    """Pixels no encoder compresses much."""
    return random.Random(seed).randbytes(3 * width * height)


def write_ppm(path, width, height, rgb):
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (width, height))
        f.write(rgb)


def pointer(display):
    """The pointer's place on the root window, as (x, y)."""
    with Screen(display) as s:
        root, child = ctypes.c_ulong(), ctypes.c_ulong()
        rx, ry, wx, wy = ctypes.c_int(), ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
        mask = ctypes.c_uint()
        s.x.XQueryPointer(s.dpy, s.root, ctypes.byref(root), ctypes.byref(child), ctypes.byref(rx),
                          ctypes.byref(ry), ctypes.byref(wx), ctypes.byref(wy), ctypes.byref(mask))
        return rx.value, ry.value


def main(argv):
    if len(argv) >= 2 and argv[0] == "paint":
        with Screen(argv[1]) as s:
            s.put(s.width, s.height, test_picture(s.width, s.height))
        return 0
    if len(argv) == 2 and argv[0] == "pointer":
        print("%d %d" % pointer(argv[1]))
        return 0
    if len(argv) == 3 and argv[0] == "grab":
        with Screen(argv[1]) as s:
            write_ppm(argv[2], *s.grab())
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
