#!/usr/bin/python3
"""Draws the program icon: 48 by 48 pixels in 256 colours.

Writes brevano.png (the desktop's icon), brevano-48.rgba (the same pixels
raw, R G B A a byte each, row by row: the window's icon, which the program
then need not decode) and brevano.ico (the Windows icon resource) beside this
script. Plain standard library, so it runs anywhere.
"""
import os
import struct
import zlib

SIZE = 48
HERE = os.path.dirname(os.path.abspath(__file__))

# Palette: index 0 is transparent; the rest are the picture's colours.
PALETTE = [
    (0, 0, 0),        # 0 transparent
    (16, 44, 84),     # 1 tile, dark blue
    (28, 66, 120),    # 2 tile grid lines
    (0, 170, 68),     # 3 the quote's line, green
    (120, 230, 150),  # 4 its highlight
    (255, 255, 255),  # 5 envelope
    (200, 208, 220),  # 6 envelope fold
    (250, 190, 40),   # 7 arrow head, amber
    (8, 24, 48),      # 8 tile border
]
PALETTE += [(0, 0, 0)] * (256 - len(PALETTE))


def draw():
    px = [[0] * SIZE for _ in range(SIZE)]

    def put(x, y, c):
        if 0 <= x < SIZE and 0 <= y < SIZE:
            px[y][x] = c

    # Rounded tile with a border.
    r = 7
    for y in range(2, 46):
        for x in range(2, 46):
            cx = min(max(x, 2 + r), 45 - r)
            cy = min(max(y, 2 + r), 45 - r)
            d2 = (x - cx) ** 2 + (y - cy) ** 2
            if d2 <= r * r:
                put(x, y, 8 if d2 > (r - 1.2) ** 2 else 1)
    for x in range(3, 45):
        for y in range(3, 45):
            if px[y][x] == 1 and (x in (3, 44) or y in (3, 44)):
                px[y][x] = 8
    # Grid.
    for g in (14, 24, 34):
        for t in range(6, 42):
            if px[g][t] == 1:
                px[g][t] = 2
            if px[t][g] == 1:
                px[t][g] = 2

    # The quote's line rising to the upper right, three pixels thick.
    points = [(6, 34), (14, 28), (20, 31), (28, 20), (33, 23), (39, 11)]
    for (x0, y0), (x1, y1) in zip(points, points[1:]):
        steps = max(abs(x1 - x0), abs(y1 - y0)) * 2
        for i in range(steps + 1):
            x = round(x0 + (x1 - x0) * i / steps)
            y = round(y0 + (y1 - y0) * i / steps)
            for dy in (-1, 0, 1):
                put(x, y + dy, 3)
            put(x, y - 1, 4)
    # Arrow head at the end of the line.
    for i in range(6):
        for j in range(-i, i + 1):
            put(39 + j, 8 + i, 7)

    # Envelope: the quote leaves as a message.
    ex, ey, ew, eh = 26, 31, 16, 11
    for y in range(ey, ey + eh):
        for x in range(ex, ex + ew):
            edge = x in (ex, ex + ew - 1) or y in (ey, ey + eh - 1)
            put(x, y, 6 if edge else 5)
    for i in range(ew // 2):
        put(ex + i, ey + i * (eh - 3) // (ew // 2), 6)
        put(ex + ew - 1 - i, ey + i * (eh - 3) // (ew // 2), 6)
    return px


def png(px):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\0" + bytes(row) for row in px)
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 3, 0, 0, 0))
            + chunk(b"PLTE", b"".join(bytes(c) for c in PALETTE))
            + chunk(b"tRNS", b"\0")
            + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def rgba(px):
    return b"".join(bytes(PALETTE[c]) + (b"\0" if c == 0 else b"\xff") for row in px for c in row)


def ico(px):
    # One 8-bit device-independent bitmap: header, palette, pixel rows bottom
    # up, then the 1-bit transparency mask with rows padded to 32 bits.
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 8, 0, 0, 0, 0, 256, 0)
    palette = b"".join(bytes((b, g, r, 0)) for r, g, b in PALETTE)
    pixels = b"".join(bytes(row) for row in reversed(px))
    mask_row = (SIZE + 31) // 32 * 4
    mask = b""
    for row in reversed(px):
        bits = 0
        for x, c in enumerate(row):
            if c == 0:
                bits |= 1 << (mask_row * 8 - 1 - x)
        mask += bits.to_bytes(mask_row, "big")
    image = header + palette + pixels + mask
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 8, len(image), 6 + 16)
    return directory + entry + image


if __name__ == "__main__":
    picture = draw()
    with open(os.path.join(HERE, "brevano.png"), "wb") as f:
        f.write(png(picture))
    with open(os.path.join(HERE, "brevano-48.rgba"), "wb") as f:
        f.write(rgba(picture))
    with open(os.path.join(HERE, "brevano.ico"), "wb") as f:
        f.write(ico(picture))
