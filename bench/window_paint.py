#!/usr/bin/env python3
# Waits for the first paint of the page on the X display in $DISPLAY: the first
# moment the screen shows more than a few colours (a blank window shows one or
# two; the page's text and controls many). Prints the milliseconds from the
# time given as the first argument (seconds since the epoch, as `date +%s.%N`
# prints it) and exits 0, or exits 1 after the deadline in seconds (second
# argument, 60 by default).
import ctypes
import sys
import time

start = float(sys.argv[1])
deadline = time.time() + float(sys.argv[2] if len(sys.argv) > 2 else 60)

x11 = ctypes.CDLL("libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XGetImage.restype = ctypes.c_void_p
x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                          ctypes.c_ulong, ctypes.c_int]


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int), ("format", ctypes.c_int),
                ("data", ctypes.POINTER(ctypes.c_char)), ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


libc = ctypes.CDLL("libc.so.6")
libc.free.argtypes = [ctypes.c_void_p]
display = x11.XOpenDisplay(None)
if not display:
    sys.exit("no X display")
root = x11.XDefaultRootWindow(display)
ALL_PLANES = 0xFFFFFFFF
Z_PIXMAP = 2
WIDTH, HEIGHT = 1280, 800
while time.time() < deadline:
    ptr = x11.XGetImage(display, root, 0, 0, WIDTH, HEIGHT, ALL_PLANES, Z_PIXMAP)
    seen = time.time()
    if ptr:
        image = XImage.from_address(ptr)
        data = ctypes.string_at(image.data, image.bytes_per_line * image.height)
        step = image.bits_per_pixel // 8
        # Every 7th pixel of every 4th line is plenty to tell text from a blank.
        colours = set()
        for y in range(0, image.height, 4):
            line = data[y * image.bytes_per_line:(y + 1) * image.bytes_per_line]
            for x in range(0, image.width * step, 7 * step):
                colours.add(line[x:x + 3])
        libc.free(ctypes.cast(image.data, ctypes.c_void_p))
        libc.free(ptr)
        if len(colours) > 16:
            print(f"{(seen - start) * 1000:.0f}")
            sys.exit(0)
    time.sleep(0.005)
sys.exit(1)
