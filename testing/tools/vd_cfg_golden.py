#!/usr/bin/python3
"""Writes golden ".vd.cfg" config records into a directory, built field by
field with struct (little-endian): the version-3 and version-5 examples,
records that must be rejected, a block-ordered version-6 record, and a record
followed by the stale tail of a longer, older one.

Usage: vd_cfg_golden.py <directory>
"""
import os
import struct
import sys

NAME = b"movie.mp4.vd"
CID = bytes(range(1, 21))


def text(b):
    return struct.pack("<I", len(b)) + b


def record(version=5, size=1 << 20, name=NAME, url=b"http://example.com/movie.mp4", ref=b"",
           block_size=262144, cid_length=20, cid=CID, runs=(), bitmap=None, mode=None, index=None,
           unit=16384):
    out = struct.pack("<I", version)
    if version >= 5:
        out += struct.pack("<I", unit)
    out += struct.pack("<QB", size, 1)
    out += text(name) + text(url) + text(ref)
    out += struct.pack("<III", block_size, cid_length, 1 if cid else 0)
    if cid:
        out += cid
    out += struct.pack("<I", len(runs))
    for index_, count in runs:
        out += struct.pack("<II", index_, count)
    if version >= 4:
        if bitmap is None:
            out += struct.pack("<I", 0)
        else:
            out += struct.pack("<II", 1, len(bitmap)) + bitmap
    if version == 6:
        out += struct.pack("<I", mode)
        if mode:
            slots, used, entries = index
            out += struct.pack("<IIII", slots, used, 0xFFFFFFFF, 0xFFFFFFFF)
            for block, in_use in entries:
                out += struct.pack("<II", block, in_use)
    return out


def main(directory):
    os.makedirs(directory, exist_ok=True)
    records = {
        # 65536-byte units: {0, 16} is the whole MiB, {0, 4} its first 256 KiB.
        "v3_whole": record(version=3, runs=[(0, 16)]),
        "v3_quarter": record(version=3, runs=[(0, 4)]),
        # Unit 4 would start at byte 65536, past the end of 50000 bytes.
        "v5_past_end": record(size=50000, runs=[(3, 2)]),
        # Blocks 0 and 2 of four marked verified; block 2 is not written.
        "v5_bitmap": record(runs=[(0, 32)], bitmap=bytes([0b0101])),
        "reject_name_249": record(name=b"n" * 245 + b".mp4"),
        "reject_cid_19": record(cid_length=19),
        "reject_url_512": record(url=b"http://e.com/" + b"u" * 499),
        "reject_version_7": record(version=7),
        "reject_name_path": record(name=b"../movie.vd"),
        # Four blocks of 256 KiB: slot 0 holds block 2.
        "v6_blocks": record(version=6, runs=[(32, 16)], mode=1, index=(4, 1, [(2, 1), (0, 0), (0, 0), (0, 0)])),
        "reject_v6_slots": record(version=6, runs=[(32, 16)], mode=1, index=(5, 1, [(2, 1)] + [(0, 0)] * 4)),
    }
    # A shorter record saved over a longer one: the old tail stays.
    longer = record(runs=[(0, 4), (8, 4), (20, 4)], url=b"http://example.com/a/much/longer/path/movie.mp4")
    shorter = record(runs=[(0, 2)])
    records["v5_stale_tail"] = shorter + longer[len(shorter):]
    for name, data in records.items():
        with open(os.path.join(directory, name + ".vd.cfg"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
