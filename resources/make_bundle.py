#!/usr/bin/python3
"""Builds the resource bundle from bundle.list: every listed image at 1x under
OUT/Resource/ and at 2x under OUT/Resource/640/, with the XML resource files
and the default main_frame.cxml copied into both. Deterministic: the same
list gives the same bytes. Standard library only.

  make_bundle.py OUT
"""
import os
import shutil
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def read_list(path):
    entries = []
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            words = line.split("#", 1)[0].split()
            if not words:
                continue
            kind = words[0]
            if kind in ("file",) and len(words) == 2:
                entries.append({"kind": kind, "xml": words[1]})
            elif kind in ("group", "textenv") and len(words) == 3:
                entries.append({"kind": kind, "xml": words[1], "path": words[2]})
            elif kind == "image" and len(words) >= 5:
                w, h = (int(x) for x in words[4].split("x"))
                look = dict(x.split("=", 1) for x in words[5:])
                entries.append({"kind": kind, "xml": words[1], "path": words[2], "image": words[3],
                                "size": (w, h), "look": look})
            else:
                raise SystemExit("bundle.list:%d: cannot read %r" % (n, line.strip()))
    return entries


def rgb(text):
    v = int(text, 16)
    return ((v >> 16) & 255, (v >> 8) & 255, v & 255)


def inside(shape, x, y, w, h, inset=0.0):
    """Whether the pixel centre (x, y) lies in the shape fitted to w x h."""
    px, py = x + 0.5, y + 0.5
    if shape in ("circle", "ellipse"):
        rx, ry = w / 2.0 - inset, h / 2.0 - inset
        if shape == "circle":
            rx = ry = min(rx, ry)
        if rx <= 0 or ry <= 0:
            return False
        dx, dy = (px - w / 2.0) / rx, (py - h / 2.0) / ry
        return dx * dx + dy * dy <= 1.0
    if px < inset or py < inset or px > w - inset or py > h - inset:
        return False
    if shape == "round":
        r = max(1.0, min(w, h) / 5.0) - inset
        cx = min(max(px, r + inset), w - r - inset)
        cy = min(max(py, r + inset), h - r - inset)
        return (px - cx) ** 2 + (py - cy) ** 2 <= r * r if r > 0 else True
    return True


def draw(look, w, h, scale, frame=0, frames=1):
    """Rows of RGBA pixels."""
    shape = look.get("shape", "rect")
    fill = rgb(look.get("fill", "808080"))
    alpha = int(look.get("alpha", "255"))
    border = rgb(look["border"]) if "border" in look else None
    mark = rgb(look["mark"]) if "mark" in look else None
    rows = []
    for y in range(h):
        row = bytearray()
        for x in range(w):
            if not inside(shape, x, y, w, h):
                row += bytes((0, 0, 0, 0))
                continue
            c = fill
            if border and not inside(shape, x, y, w, h, inset=scale):
                c = border
            elif mark and frames > 1:
                # A dot that walks round the centre, one place per frame.
                import math
                a = 2 * math.pi * frame / frames
                mx, my = w / 2.0 + math.cos(a) * w / 3.0, h / 2.0 + math.sin(a) * h / 3.0
                if (x + 0.5 - mx) ** 2 + (y + 0.5 - my) ** 2 <= (min(w, h) / 8.0) ** 2:
                    c = mark
            elif mark:
                # A centred bar a third of the size: tells items apart.
                if abs(x + 0.5 - w / 2.0) <= w / 6.0 and abs(y + 0.5 - h / 2.0) <= h / 10.0 + scale / 2.0:
                    c = mark
            row += bytes((c[0], c[1], c[2], alpha))
        rows.append(bytes(row))
    return rows


def png(rows, w, h):
    def chunk(tag, data):
        body = tag + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    raw = b"".join(b"\0" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def gif(frames, w, h):
    """An endless animated GIF; colours from the frames (at most 256),
    transparent pixels become the first colour seen."""
    palette, index = [], {}
    pixels = []
    for rows in frames:
        px = []
        for r in rows:
            for i in range(0, len(r), 4):
                c = (r[i], r[i + 1], r[i + 2]) if r[i + 3] else (0, 0, 0)
                if c not in index:
                    index[c] = len(palette)
                    palette.append(c)
                px.append(index[c])
        pixels.append(px)
    if len(palette) > 256:
        raise SystemExit("too many colours for a GIF")
    palette += [(0, 0, 0)] * (256 - len(palette))
    out = bytearray(b"GIF89a" + struct.pack("<HHBBB", w, h, 0xF7, 0, 0))
    for c in palette:
        out += bytes(c)
    out += b"\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00"
    for px in pixels:
        out += b"\x21\xF9\x04\x00" + struct.pack("<H", 10) + b"\x00\x00"
        out += b"\x2C" + struct.pack("<HHHHB", 0, 0, w, h, 0)
        out += b"\x08" + lzw_literal(px)
    out += b"\x3B"
    return bytes(out)


def lzw_literal(px):
    """LZW data of 8-bit literals only, with a clear code before the table
    would widen the codes: simple and valid."""
    clear, end = 256, 257
    bits, nbits = 0, 0
    data = bytearray()

    def put(code):
        nonlocal bits, nbits
        bits |= code << nbits
        nbits += 9
        while nbits >= 8:
            data.append(bits & 255)
            bits >>= 8
            nbits -= 8

    run = 0
    put(clear)
    for p in px:
        if run == 250:
            put(clear)
            run = 0
        put(p)
        run += 1
    put(end)
    if nbits:
        data.append(bits & 255)
    blocks = bytearray()
    for i in range(0, len(data), 255):
        part = data[i:i + 255]
        blocks += bytes((len(part),)) + part
    return bytes(blocks + b"\0")


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return
    except OSError:
        pass
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.replace(path + ".tmp", path)


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    out = sys.argv[1]
    entries = read_list(os.path.join(HERE, "bundle.list"))
    for sub, scale in (("Resource", 1), ("Resource/640", 2)):
        base = os.path.join(out, sub)
        for e in entries:
            if e["kind"] == "file":
                with open(os.path.join(HERE, "xml", e["xml"]), "rb") as f:
                    write(os.path.join(base, e["xml"]), f.read())
            if e["kind"] != "image":
                continue
            w, h = e["size"][0] * scale, e["size"][1] * scale
            n = int(e["look"].get("frames", "1"))
            if e["image"].endswith(".gif"):
                data = gif([draw(e["look"], w, h, scale, i, n) for i in range(n)], w, h)
            else:
                data = png(draw(e["look"], w, h, scale), w, h)
            write(os.path.join(base, e["image"]), data)
        with open(os.path.join(HERE, "main_frame.cxml"), "rb") as f:
            write(os.path.join(base, "main_frame.cxml"), f.read())
    return 0


if __name__ == "__main__":
    sys.exit(main())
