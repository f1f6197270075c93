#!/usr/bin/python3
"""An independent reader and writer of the tree store format, for tests.

  tree_store.py dump FILE            one line per record: offset valid id parent prev next first last count
                                     data_hex name, then "header version counter"
  tree_store.py v1 FILE              a version-1 file: root 1 with children 2 ("alpha", b"one") and 3 ("beta", b"two")
  tree_store.py v2 FILE SPEC         a version-2 file from SPEC, records separated by ";", each
                                     "valid,id,parent,prev,next,first,last,count,name,data[,root]"
"""
import struct
import sys

HEAD = struct.Struct("<HHI")
FIXED = struct.Struct("<IIIIIIIIIIQQIIIQII")


def crc16_x25(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return crc ^ 0xFFFF


def tree_hash(data):
    if not data:
        return 0
    h = 0xFFFFFFFF
    for b in data:
        h = ((h << 4) + b) & 0xFFFFFFFF
        g = h & 0xF0000000
        if g:
            h ^= g >> 24
            h &= ~g & 0xFFFFFFFF
    return h << 32 | crc16_x25(data) << 16 | (len(data) & 0xFFFF)


def record(valid, rid, parent, prev, nxt, first, last, count, name, data, root=0):
    fixed = FIXED.pack(rid, parent, prev, nxt, first, last, count, len(data), len(name), root,
                       tree_hash(data), tree_hash(name), 1000, 1000, 0, 0, 0, 0)
    return HEAD.pack(valid, 0xFFFF, 84 + len(data) + len(name)) + fixed + data + name


def header(version, counter):
    return struct.pack("<HHII", 0, version, 0, counter) + bytes(64)


def dump(path):
    b = open(path, "rb").read()
    _, version, _, counter = struct.unpack_from("<HHII", b, 0)
    print("header", version, counter)
    off = 76
    while off + 92 <= len(b):
        valid, _, length = HEAD.unpack_from(b, off)
        f = FIXED.unpack_from(b, off + 8)
        dl, nl = f[7], f[8]
        data = b[off + 92:off + 92 + dl]
        name = b[off + 92 + dl:off + 92 + dl + nl]
        print(off, valid, *f[0:7], data.hex() or "-", name.decode("latin-1") or "-", f[9])
        off += 8 + length


def main():
    cmd, path = sys.argv[1], sys.argv[2]
    if cmd == "dump":
        dump(path)
    elif cmd == "hash":
        print("%016X" % tree_hash(path.encode()))
    elif cmd == "v1":
        out = struct.pack("<HHII", 0, 1, 0, 3)
        def v1(rid, parent, prev, nxt, first, last, count, name, data, valid=1):
            return struct.pack("<HHIIIIIIIIII", valid, 0xFFFF, 0, rid, parent, prev, nxt, first, last, count,
                               len(data), len(name)) + data + name
        out += v1(1, 0, 0, 0, 2, 3, 2, b"", b"")
        out += v1(2, 1, 0, 3, 0, 0, 0, b"alpha", b"one")
        out += v1(9, 1, 0, 0, 0, 0, 0, b"gone", b"x", valid=0)
        out += v1(3, 1, 2, 0, 0, 0, 0, b"beta", b"two")
        open(path, "wb").write(out)
    elif cmd == "v2":
        counter = 1
        body = b""
        for spec in sys.argv[3].split(";"):
            p = spec.split(",")
            nums = [int(x, 0) for x in p[:8]]
            root = int(p[10]) if len(p) > 10 else 0
            body += record(*nums, p[8].encode(), p[9].encode(), root)
            if nums[1] < 0x80000000:
                counter = max(counter, nums[1])
        open(path, "wb").write(header(2, counter) + body)


if __name__ == "__main__":
    main()
