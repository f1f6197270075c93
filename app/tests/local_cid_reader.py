#!/usr/bin/python3
"""Prints a file's content id in upper-case hexadecimal: the SHA-1 of the
whole file below 61,440 bytes, else of the three 20,480-byte blocks at
offsets 0, size / 3 and size - 20,480."""
import hashlib
import os
import sys


def main(path):
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        if size < 61440:
            data = f.read()
        else:
            data = b""
            for offset in (0, size // 3, size - 20480):
                f.seek(offset)
                data += f.read(20480)
    print(hashlib.sha1(data).hexdigest().upper())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
