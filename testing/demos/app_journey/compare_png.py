#!/usr/bin/python3
"""Compares snapshots with reference PNGs, within 2 per channel, and tree
dumps (.json) with reference dumps, exactly.

  compare_png.py REFERENCE_DIR FILE.png...          compare
  compare_png.py --update REFERENCE_DIR FILE.png... copy the snapshots over
                                                    the references (look at
                                                    them before committing)
"""
import os
import shutil
import struct
import sys
import zlib


def read_png(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("%s: not a PNG" % path)
    pos, idat, w = 8, b"", 0
    while pos < len(data):
        n, tag = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if tag == b"IHDR":
            w, h, depth, ctype, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or ctype not in (2, 6) or interlace:
                raise ValueError("%s: only 8-bit RGB/RGBA" % path)
            bpp = 4 if ctype == 6 else 3
        elif tag == b"IDAT":
            idat += body
        pos += 12 + n
    raw = zlib.decompress(idat)
    stride = w * bpp
    rows, prev = [], bytearray(stride)
    for y in range(h):
        ft = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if ft == 1:
                line[i] = (line[i] + a) & 255
            elif ft == 2:
                line[i] = (line[i] + b) & 255
            elif ft == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif ft == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    return w, h, bpp, rows


def main():
    args = sys.argv[1:]
    update = args and args[0] == "--update"
    if update:
        args = args[1:]
    if len(args) < 2:
        raise SystemExit(__doc__)
    ref_dir, files = args[0], args[1:]
    status = 0
    for f in files:
        ref = os.path.join(ref_dir, os.path.basename(f))
        if update:
            os.makedirs(ref_dir, exist_ok=True)
            shutil.copyfile(f, ref)
            continue
        if not os.path.exists(ref):
            print("%s: no reference %s" % (f, ref))
            status = 1
            continue
        if f.endswith(".json"):
            with open(f, "rb") as x, open(ref, "rb") as y:
                if x.read() != y.read():
                    print("%s: differs from %s" % (f, ref))
                    status = 1
            continue
        a, b = read_png(f), read_png(ref)
        if a[:3] != b[:3]:
            print("%s: size %dx%d, reference %dx%d" % (f, a[0], a[1], b[0], b[1]))
            status = 1
            continue
        worst, where = 0, None
        for y, (ra, rb) in enumerate(zip(a[3], b[3])):
            for i in range(len(ra)):
                d = abs(ra[i] - rb[i])
                if d > worst:
                    worst, where = d, (i // a[2], y)
        if worst > 2:
            print("%s: differs from %s by %d at %s" % (f, ref, worst, where))
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
