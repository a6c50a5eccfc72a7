#!/usr/bin/env python3
"""Writes frame N of the rings sample as an 8-bit BMP: concentric rings in 16 colours, shifted by
N, for the sample GIFs that gifplug builds (scripts/make-samples.sh)."""
import math
import struct
import sys

WIDTH, HEIGHT, COLOURS = 96, 64, 16


def main():
    frame, out = int(sys.argv[1]), sys.argv[2]
    palette = b""
    for i in range(COLOURS):
        t = i / (COLOURS - 1)
        r, g, b = int(255 * t), int(255 * (1 - abs(2 * t - 1))), int(255 * (1 - t))
        palette += bytes((b, g, r, 0))
    stride = (WIDTH + 3) // 4 * 4
    rows = []
    for y in range(HEIGHT - 1, -1, -1):  # bottom-up
        row = bytearray(stride)
        for x in range(WIDTH):
            d = math.hypot(x - WIDTH / 2 + 0.5, y - HEIGHT / 2 + 0.5)
            row[x] = int(d / 3 + frame) % COLOURS
        rows.append(bytes(row))
    pixels = b"".join(rows)
    header = struct.pack("<IiiHHIIiiII", 40, WIDTH, HEIGHT, 1, 8, 0, len(pixels), 0, 0, COLOURS, 0)
    offset = 14 + len(header) + len(palette)
    with open(out, "wb") as f:
        f.write(b"BM" + struct.pack("<IHHI", offset + len(pixels), 0, 0, offset))
        f.write(header + palette + pixels)


if __name__ == "__main__":
    main()
