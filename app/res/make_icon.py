#!/usr/bin/env python3
"""Draws the program icon: a 32 x 32, 256-colour .ico with a transparent mask.

A database cylinder on the progress window's blue, with an arrow for "update". Run it and
commit the .ico it writes next to itself."""
import os
import struct

SIZE = 32
PALETTE = [
    (0, 0, 0),        # 0 unused / transparent
    (0, 106, 157),    # 1 window blue
    (0, 60, 95),      # 2 dark blue edge
    (255, 255, 0),    # 3 yellow
    (200, 170, 0),    # 4 dark yellow
    (255, 255, 255),  # 5 white
]
PALETTE += [(0, 0, 0)] * (256 - len(PALETTE))


def inside_rounded_square(x, y, radius=5):
    cx = min(max(x, radius), SIZE - 1 - radius)
    cy = min(max(y, radius), SIZE - 1 - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def in_ellipse(x, y, cx, cy, rx, ry):
    return ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1.0


def pixel(x, y):
    if not inside_rounded_square(x, y):
        return None
    edge = not all(inside_rounded_square(x + dx, y + dy)
                   for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1)))
    if edge:
        return 2
    # The cylinder: x 6..21, top ellipse at y 9, bottom at y 24.
    cx, rx, ry = 13.5, 7.5, 3.0
    if in_ellipse(x, y, cx, 9, rx, ry):
        return 5 if in_ellipse(x, y, cx, 9, rx - 1.5, ry - 1.0) else 4
    if 6 <= x <= 21 and 9 <= y <= 24 or in_ellipse(x, y, cx, 24, rx, ry):
        if y in (15, 16, 20, 21) and not in_ellipse(x, y, cx, 9, rx, ry):
            return 4
        return 3
    # The arrow, pointing up, at the right.
    if 24 <= x <= 26 and 13 <= y <= 26:
        return 5
    if 9 <= y <= 13 and abs(x - 25) <= (y - 9):
        return 5
    return 1


def main():
    rows = [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]
    xor = bytearray()
    mask = bytearray()
    for y in reversed(range(SIZE)):  # bitmaps are stored bottom-up
        bits = 0
        for x in range(SIZE):
            p = rows[y][x]
            xor.append(0 if p is None else p)
            bits = (bits << 1) | (1 if p is None else 0)
        mask += struct.pack(">I", bits)
    palette = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in PALETTE)
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 8, 0, len(xor) + len(mask),
                         0, 0, 256, 0)
    image = header + palette + bytes(xor) + bytes(mask)
    ico = struct.pack("<HHH", 0, 1, 1)
    ico += struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 8, len(image), 6 + 16)
    ico += image
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "VeldaIB2013DBUpdate.ico")
    with open(out, "wb") as f:
        f.write(ico)


if __name__ == "__main__":
    main()
