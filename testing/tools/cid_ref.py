#!/usr/bin/python3
"""Reference content ids of a file, with hashlib: prints "<cid> <gcid>" in hex.

cid: SHA-1 of the whole file up to 61440 bytes, else of 20480 bytes at 0,
size // 3 and size - 20480. gcid: SHA-1 of the concatenated SHA-1 digests of
the blocks; the block size is 262144 doubled while below 2097152 and 512
blocks of it are smaller than the file.
"""
import hashlib
import os
import sys


def block_size(size):
    block = 262144
    while block < 2097152 and 512 * block < size:
        block *= 2
    return block


def cid(path, size):
    h = hashlib.sha1()
    with open(path, "rb") as f:
        if size <= 61440:
            h.update(f.read())
        else:
            for at in (0, size // 3, size - 20480):
                f.seek(at)
                h.update(f.read(20480))
    return h.hexdigest()


def gcid(path, size):
    block = block_size(size)
    ids = hashlib.sha1()
    with open(path, "rb") as f:
        while True:
            data = f.read(block)
            if not data:
                break
            ids.update(hashlib.sha1(data).digest())
    return ids.hexdigest()


if __name__ == "__main__":
    p = sys.argv[1]
    n = os.path.getsize(p)
    print(cid(p, n), gcid(p, n))
