#!/usr/bin/env python3
"""screen_grab.py: writes what the X display ($DISPLAY) shows as a binary PPM on stdout.

One GetImage of the root window reads the frame buffer as it is. xwd -root does not: when the
windows have colormaps of their own (Wine gives every window one) it composes the picture window
by window, and there it paints a window that lies wholly inside another as a black rectangle,
while the display shows it drawn.
"""
import ctypes
import ctypes.util
import sys


class XImage(ctypes.Structure):
    _fields_ = [
        ("width", ctypes.c_int),
        ("height", ctypes.c_int),
        ("xoffset", ctypes.c_int),
        ("format", ctypes.c_int),
        ("data", ctypes.POINTER(ctypes.c_ubyte)),
        ("byte_order", ctypes.c_int),
        ("bitmap_unit", ctypes.c_int),
        ("bitmap_bit_order", ctypes.c_int),
        ("bitmap_pad", ctypes.c_int),
        ("depth", ctypes.c_int),
        ("bytes_per_line", ctypes.c_int),
        ("bits_per_pixel", ctypes.c_int),
        ("red_mask", ctypes.c_ulong),
        ("green_mask", ctypes.c_ulong),
        ("blue_mask", ctypes.c_ulong),
    ]


class XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int),
                ("height", ctypes.c_int), ("rest", ctypes.c_byte * 256)]


def main():
    name = ctypes.util.find_library("X11") or "libX11.so.6"
    try:
        x11 = ctypes.CDLL(name)
    except OSError as error:
        sys.exit(f"screen_grab: cannot load {name} (Debian package libx11-6): {error}")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong,
                                         ctypes.POINTER(XWindowAttributes)]
    x11.XGetImage.restype = ctypes.POINTER(XImage)
    x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                              ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]

    display = x11.XOpenDisplay(None)
    if not display:
        sys.exit("screen_grab: cannot open the X display (is DISPLAY set?)")
    root = x11.XDefaultRootWindow(display)
    attributes = XWindowAttributes()
    x11.XGetWindowAttributes(display, root, ctypes.byref(attributes))
    z_pixmap, all_planes = 2, ctypes.c_ulong(-1).value
    image = x11.XGetImage(display, root, 0, 0, attributes.width, attributes.height, all_planes,
                          z_pixmap)
    if not image:
        sys.exit("screen_grab: GetImage of the root window failed")
    im = image.contents
    layout = (im.bits_per_pixel, im.byte_order, im.red_mask, im.green_mask, im.blue_mask)
    if layout != (32, 0, 0xFF0000, 0xFF00, 0xFF):
        sys.exit(f"screen_grab: pixels of {im.bits_per_pixel} bits, byte order {im.byte_order}, "
                 f"masks {im.red_mask:#x}/{im.green_mask:#x}/{im.blue_mask:#x} are not read here "
                 "(run Xvfb with -screen 0 WxHx24)")
    width, height, stride = im.width, im.height, im.bytes_per_line
    raw = ctypes.string_at(im.data, stride * height)
    rgb = bytearray(width * height * 3)
    for y in range(height):
        row = raw[y * stride:y * stride + width * 4]
        out = y * width * 3
        rgb[out:out + width * 3:3] = row[2::4]
        rgb[out + 1:out + width * 3:3] = row[1::4]
        rgb[out + 2:out + width * 3:3] = row[0::4]
    sys.stdout.buffer.write(b"P6\n%d %d\n255\n" % (width, height))
    sys.stdout.buffer.write(rgb)


if __name__ == "__main__":
    main()
