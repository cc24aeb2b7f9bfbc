#!/usr/bin/env python3
"""Makes the Windows program's icon file from the application icon (assets/icon.png).

Explorer, the taskbar and Alt-Tab each pick the size they draw from the icon file, so it
holds the usual sizes, each scaled down from the 512 x 512 picture by area averaging (in
premultiplied alpha, so that transparent pixels lend no colour to the edges). The largest
is stored as PNG, the small ones as 32-bit bitmaps with an AND mask, which every part of
Windows reads. Needs nothing beyond the standard library; the output is reproducible.

    python3 tools/gen_ico.py INPUT.png OUTPUT.ico
"""
import struct
import sys
import zlib

SIZES = [16, 20, 24, 32, 40, 48, 64, 256]
PNG_FROM = 256  # sizes from here on are stored as PNG


def read_png(path):
    """Width, height and RGBA rows of an 8-bit RGBA, non-interlaced PNG."""
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise SystemExit(f"{path}: not a PNG file")
    pos = 8
    idat = b""
    width = height = None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or colour != 6 or interlace != 0:
                raise SystemExit(f"{path}: only 8-bit RGBA without interlacing is read")
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    raw = zlib.decompress(idat)
    stride = width * 4
    rows = []
    previous = bytearray(stride)
    at = 0
    for _ in range(height):
        kind = raw[at]
        line = bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            left = line[i - 4] if i >= 4 else 0
            up = previous[i]
            corner = previous[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + ((left + up) >> 1)) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                pred = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                line[i] = (line[i] + pred) & 0xFF
        rows.append(line)
        previous = line
    return width, height, rows


def weights(source, target):
    """For each target index, the source indices it covers and their shares of it."""
    scale = source / target
    out = []
    for t in range(target):
        start, end = t * scale, (t + 1) * scale
        taps = []
        s = int(start)
        while s < end and s < source:
            share = min(end, s + 1) - max(start, s)
            if share > 0:
                taps.append((s, share / scale))
            s += 1
        out.append(taps)
    return out


def scale_down(width, height, rows, size):
    """The picture at size x size, as premultiplied-averaged then straight RGBA rows."""
    premultiplied = []
    for line in rows:
        p = []
        for x in range(width):
            r, g, b, a = line[4 * x:4 * x + 4]
            f = a / 255.0
            p.append((r * f, g * f, b * f, float(a)))
        premultiplied.append(p)
    across = weights(width, size)
    down = weights(height, size)
    half = []
    for p in premultiplied:
        row = []
        for taps in across:
            r = g = b = a = 0.0
            for s, w in taps:
                pr, pg, pb, pa = p[s]
                r += pr * w
                g += pg * w
                b += pb * w
                a += pa * w
            row.append((r, g, b, a))
        half.append(row)
    result = []
    for taps in down:
        line = bytearray()
        for x in range(size):
            r = g = b = a = 0.0
            for s, w in taps:
                pr, pg, pb, pa = half[s][x]
                r += pr * w
                g += pg * w
                b += pb * w
                a += pa * w
            if a > 0:
                f = 255.0 / a
                line += bytes(min(255, round(c * f)) for c in (r, g, b))
            else:
                line += b"\0\0\0"
            line.append(min(255, round(a)))
        result.append(line)
    return result


def png_bytes(size, rows):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    raw = b"".join(b"\0" + bytes(line) for line in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def bitmap_bytes(size, rows):
    """A 32-bit icon bitmap: the header (twice the height: colours, then mask), BGRA rows
    bottom-up, then the AND mask (set where the pixel is fully transparent)."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    colours = bytearray()
    for line in reversed(rows):
        for x in range(size):
            r, g, b, a = line[4 * x:4 * x + 4]
            colours += bytes((b, g, r, a))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for line in reversed(rows):
        bits = bytearray(mask_stride)
        for x in range(size):
            if line[4 * x + 3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + bytes(colours) + bytes(mask)


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    width, height, rows = read_png(sys.argv[1])
    images = []
    for size in SIZES:
        scaled = scale_down(width, height, rows, size)
        images.append((size, png_bytes(size, scaled) if size >= PNG_FROM else bitmap_bytes(size, scaled)))
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, body in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(body), offset)
        offset += len(body)
    out += b"".join(body for _, body in images)
    with open(sys.argv[2], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
