#!/usr/bin/env python3
"""Draws the application icon, assets/icon.png: a 512 x 512 RGBA PNG (or, with --size, the
same drawing at another size, for the desktop's icon theme).

A rounded dark square with soft purple, pink and cyan shapes behind a white map-pin mark.
Every edge is anti-aliased from signed distances (coverage = 0.5 - distance, clamped), so
the picture needs nothing beyond the standard library. The output is byte-for-byte
reproducible; run it again after changing the drawing and commit the PNG.

    python3 tools/gen_icon.py [--size N] [OUTPUT]

A smaller icon is drawn, not shrunk: each pixel samples the drawing at its centre and its
edges are anti-aliased over the width of one of its own pixels.
"""
import math
import os
import struct
import sys
import zlib

SIZE = 512  # the drawing's own coordinates; the output may be smaller
# Drawing units per output pixel (1 at 512); set by main().
SCALE = 1.0

# Rounded square
BOX_INSET = 16
BOX_RADIUS = 104
TOP = (30, 24, 52)
BOTTOM = (13, 11, 25)

# Soft shapes: centre, radius, colour, strength
BLOBS = [
    ((166.0, 170.0), 165.0, (139, 92, 246), 0.95),   # purple
    ((370.0, 306.0), 150.0, (236, 72, 153), 0.85),   # pink
    ((178.0, 396.0), 118.0, (34, 211, 238), 0.80),   # cyan
]

# Map pin: a round head joined by tangents to the tip, with a round hole
PIN_CENTRE = (256.0, 210.0)
PIN_RADIUS = 104.0
PIN_TIP = (256.0, 432.0)
PIN_HOLE = 40.0
SHADOW_OFFSET = 12.0
SHADOW_SOFTNESS = 26.0
SHADOW_ALPHA = 0.38


def clamp(v, lo=0.0, hi=1.0):
    return lo if v < lo else hi if v > hi else v


def coverage(distance):
    return clamp(0.5 - distance / SCALE)


def sd_round_box(x, y):
    half = SIZE / 2 - BOX_INSET
    qx = abs(x - SIZE / 2) - (half - BOX_RADIUS)
    qy = abs(y - SIZE / 2) - (half - BOX_RADIUS)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    inside = min(max(qx, qy), 0.0)
    return outside + inside - BOX_RADIUS


def sd_triangle(px, py, a, b, c):
    """Signed distance to triangle abc (negative inside)."""
    best = float("inf")
    sign_acc = 1.0
    pts = (a, b, c)
    edges = [(pts[i], pts[(i + 1) % 3]) for i in range(3)]
    (ax, ay), (bx, by), (cx, cy) = a, b, c
    orient = (bx - ax) * (cy - ay) - (by - ay) * (cx - ax)
    inside = True
    for (x0, y0), (x1, y1) in edges:
        ex, ey = x1 - x0, y1 - y0
        vx, vy = px - x0, py - y0
        t = clamp((vx * ex + vy * ey) / (ex * ex + ey * ey))
        dx, dy = vx - ex * t, vy - ey * t
        best = min(best, dx * dx + dy * dy)
        if (ex * vy - ey * vx) * orient < 0:
            inside = False
    sign_acc = -1.0 if inside else 1.0
    return sign_acc * math.sqrt(best)


def pin_geometry():
    cx, cy = PIN_CENTRE
    tx, ty = PIN_TIP
    dist = math.hypot(tx - cx, ty - cy)
    angle = math.acos(PIN_RADIUS / dist)
    # The tip lies straight below the centre, so the tangent points are symmetric.
    left = (cx - PIN_RADIUS * math.sin(angle), cy + PIN_RADIUS * math.cos(angle))
    right = (cx + PIN_RADIUS * math.sin(angle), cy + PIN_RADIUS * math.cos(angle))
    return left, right


TANGENT_LEFT, TANGENT_RIGHT = pin_geometry()


def sd_pin(x, y):
    cx, cy = PIN_CENTRE
    head = math.hypot(x - cx, y - cy) - PIN_RADIUS
    body = sd_triangle(x, y, PIN_TIP, TANGENT_LEFT, TANGENT_RIGHT)
    outline = min(head, body)
    hole = PIN_HOLE - math.hypot(x - cx, y - cy)
    return max(outline, hole)


def blend(dst, src, alpha):
    return tuple(d + (s - d) * alpha for d, s in zip(dst, src))


def pixel(x, y):
    box = coverage(sd_round_box(x, y))
    if box <= 0.0:
        return (0, 0, 0, 0)
    t = y / (SIZE - 1)
    colour = tuple(TOP[i] + (BOTTOM[i] - TOP[i]) * t for i in range(3))
    for (bx, by), radius, tint, strength in BLOBS:
        d = math.hypot(x - bx, y - by) / radius
        if d < 1.0:
            # smooth fall-off from the centre to the rim
            a = strength * (1.0 - d * d) ** 2
            colour = blend(colour, tint, a)
    shadow = sd_pin(x, y - SHADOW_OFFSET)
    if shadow < SHADOW_SOFTNESS:
        a = SHADOW_ALPHA * clamp(1.0 - max(shadow, 0.0) / SHADOW_SOFTNESS) ** 2
        colour = blend(colour, (8, 6, 18), a)
    pin = coverage(sd_pin(x, y))
    if pin > 0.0:
        colour = blend(colour, (255, 255, 255), pin)
    return (
        int(round(colour[0])),
        int(round(colour[1])),
        int(round(colour[2])),
        int(round(255 * box)),
    )


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + row for row in rows)  # filter type 0 (none) on every row
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    global SCALE
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    args = sys.argv[1:]
    size = SIZE
    if len(args) >= 2 and args[0] == "--size":
        size = int(args[1])
        args = args[2:]
    SCALE = SIZE / size
    out = args[0] if args else os.path.join(root, "assets", "icon.png")
    rows = []
    for y in range(size):
        row = bytearray()
        for x in range(size):
            # sample at the pixel centre
            row.extend(pixel((x + 0.5) * SCALE, (y + 0.5) * SCALE))
        rows.append(bytes(row))
    data = png(size, size, rows)
    with open(out, "wb") as f:
        f.write(data)
    print(f"{out}: {len(data)} bytes")


if __name__ == "__main__":
    main()
