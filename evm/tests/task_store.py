#!/usr/bin/python3
"""An independent reader and writer of the task store format, for tests.

  task_store.py dump FILE         "header VERSION COUNTER R1..R16 ORDERCOUNT", then one line per record:
                                  "OFFSET VALID LENGTH CRCOK ID FLAGS DIR NAME URL EVOK FNOK" (texts as hex,
                                  CRCOK/EVOK/FNOK 1 when the stored value equals the one recomputed here)
  task_store.py make FILE JSON    a store from a JSON object {"version", "counter", "order": [...],
                                  "records": [{"id", "flags", "dir", "name", "url", "ref", "valid",
                                  "length", "name_length", "crc" (overrides)}], "cut": bytes to drop}
"""
import json
import struct
import sys

RECORDS = 262220
FIXED = struct.Struct("<IHBBHHI20sQQIIIII")


def crc16_x25(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return crc ^ 0xFFFF


def signed(b):
    return b - 256 if b >= 128 else b


def elf(data):
    h = 0
    for b in data:
        h = ((h << 4) + signed(b)) & 0xFFFFFFFF
        g = h & 0xF0000000
        if g:
            h ^= g >> 24
            h &= ~g & 0xFFFFFFFF
    return h


def url_eigenvalue(url):
    return struct.pack("<IIi8x", len(url), elf(url) & 0x7FFFFFFF, sum(signed(b) for b in url))


def name_value(directory, name):
    return (elf(name) & 0xFFFF) << 16 | crc16_x25(directory + name)


def dump(path):
    data = open(path, "rb").read()
    version, = struct.unpack_from("<H", data, 2)
    counter, = struct.unpack_from("<I", data, 8)
    running = struct.unpack_from("<16I", data, 12)
    order, = struct.unpack_from("<I", data, 76)
    print("header", version, counter, *running, order)
    off = RECORDS
    while off + 8 <= len(data):
        valid, crc, length = struct.unpack_from("<HHI", data, off)
        if valid not in (0, 1) or length > 6795 or off + 8 + length > len(data):
            print("damaged", off)
            return
        body = data[off + 8:off + 8 + length]
        f = FIXED.unpack_from(body, 0)
        rid, flags, dlen, nlen, ulen, rlen = f[0], f[1], f[2], f[3], f[4], f[5]
        directory = body[72:72 + dlen]
        name = body[72 + dlen:72 + dlen + nlen]
        url = b""
        ev_ok = 1
        if flags & 0xF in (0, 4):
            url = body[72 + dlen + nlen:72 + dlen + nlen + ulen]
            ev_ok = int(f[7] == url_eigenvalue(url))
        fn_ok = int(f[14] == 0 or f[14] == name_value(directory, name))
        print(off, valid, length, int(crc == crc16_x25(body)), rid, flags, directory.hex() or "-",
              name.hex() or "-", url.hex() or "-", ev_ok, fn_ok)
        off += 8 + length


def make(path, spec):
    spec = json.loads(spec)
    head = bytearray(RECORDS + 1)
    struct.pack_into("<HHI", head, 0, 0, spec.get("version", 1), 0)
    struct.pack_into("<I", head, 8, spec.get("counter", 0))
    order = spec.get("order", [])
    struct.pack_into("<I", head, 76, len(order))
    for i, tid in enumerate(order):
        struct.pack_into("<I", head, 80 + 4 * i, tid)
    out = bytes(head[:RECORDS]) if spec.get("records") else bytes(head)
    for r in spec.get("records", []):
        d, n = r.get("dir", "").encode(), r.get("name", "").encode()
        u, ref = r.get("url", "").encode(), r.get("ref", "").encode()
        flags = r.get("flags", 0)
        ev = url_eigenvalue(u) if u else bytes(20)
        fixed = FIXED.pack(r["id"], flags, len(d), r.get("name_length", len(n)), len(u), len(ref), 0, ev,
                           0, 0, 0, 0, 0, 0, name_value(d, n) if n else 0)
        body = fixed + d + n + u + ref
        crc = r.get("crc", crc16_x25(body))
        out += struct.pack("<HHI", r.get("valid", 1), crc, r.get("length", len(body))) + body
    if spec.get("cut"):
        out = out[:-spec["cut"]]
    open(path, "wb").write(out)


if __name__ == "__main__":
    if sys.argv[1] == "dump":
        dump(sys.argv[2])
    elif sys.argv[1] == "make":
        make(sys.argv[2], sys.argv[3])
    else:
        sys.exit("unknown command")
