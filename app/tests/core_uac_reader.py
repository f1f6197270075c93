#!/usr/bin/python3
"""Prints the records of a user-action file, one line each:
"<category> <type> <data length> <data hex>". Exits 1 on a malformed file."""
import struct
import sys


def main(path):
    data = open(path, "rb").read()
    if len(data) < 16:
        return 1
    pos = 16
    while pos < len(data):
        if len(data) - pos < 12:
            return 1
        one, zero, length = struct.unpack_from("<III", data, pos)
        body = data[pos + 12:pos + 12 + length]
        if one != 1 or zero != 0 or len(body) != length:
            return 1
        cmd, = struct.unpack_from("<I", body, 0)
        off = 4
        n, = struct.unpack_from("<I", body, off)
        off += 4 + n  # engine version text
        n, = struct.unpack_from("<I", body, off)
        off += 4 + n  # id field
        _time, action_type, category, dlen = struct.unpack_from("<IIII", body, off)
        off += 16
        payload = body[off:off + dlen]
        if cmd != 9101 or len(payload) != dlen or off + dlen != length:
            return 1
        print(category, action_type, dlen, payload.hex())
        pos += 12 + length
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
