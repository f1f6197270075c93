#!/usr/bin/python3
"""Seeds for the torrent parser's tests, and a plain bencode reader as a
second opinion on the info hash.

  torrent_seeds.py make <dir>    writes the crafted seeds; prints "<file> <info sha1>"
                                 for each one that has an info dictionary
  torrent_seeds.py hash <file>   prints the SHA-1 of the raw "info" value
"""
import hashlib
import os
import sys


def enc(v):
    if isinstance(v, int):
        return b"i%de" % v
    if isinstance(v, str):
        v = v.encode("utf-8")
    if isinstance(v, bytes):
        return b"%d:%s" % (len(v), v)
    if isinstance(v, list):
        return b"l" + b"".join(enc(x) for x in v) + b"e"
    if isinstance(v, dict):
        items = sorted((k.encode() if isinstance(k, str) else k, x) for k, x in v.items())
        return b"d" + b"".join(enc(k) + enc(x) for k, x in items) + b"e"
    if isinstance(v, Raw):
        return v.data
    raise TypeError(type(v))


class Raw:
    """Bytes written as they are (unsorted keys, duplicates, broken values)."""

    def __init__(self, data):
        self.data = data


def raw_dict(*pairs):
    return Raw(b"d" + b"".join(enc(k) + enc(v) for k, v in pairs) + b"e")


def decode(data, pos=0):
    """(value, end); dictionaries as lists of pairs, strings as bytes."""
    c = data[pos:pos + 1]
    if c == b"i":
        end = data.index(b"e", pos)
        return int(data[pos + 1:end]), end + 1
    if c.isdigit():
        colon = data.index(b":", pos)
        n = int(data[pos:colon])
        return data[colon + 1:colon + 1 + n], colon + 1 + n
    if c in (b"l", b"d"):
        pos += 1
        out = []
        while data[pos:pos + 1] != b"e":
            v, pos = decode(data, pos)
            out.append(v)
        if c == b"d":
            out = list(zip(out[0::2], out[1::2]))
        return out, pos + 1
    raise ValueError("bad byte at %d" % pos)


def info_hash(data):
    """SHA-1 of the raw bytes of the root's first "info" value."""
    pos = 1
    while data[pos:pos + 1] != b"e":
        key, pos = decode(data, pos)
        start = pos
        _, pos = decode(data, pos)
        if key == b"info":
            return hashlib.sha1(data[start:pos]).hexdigest()
    return None


GBK_NAME = "中文".encode("gbk")
BIG5_NAME = "中文".encode("big5")
UTF8_NAME = "中文".encode("utf-8")


def single(name=b"file.bin", length=1000, extra_info=None, **root):
    info = {"name": name, "length": length, "piece length": 262144, "pieces": b"\x01" * 20}
    info.update(extra_info or {})
    seed = {"announce": "http://tracker.test/announce", "info": info}
    seed.update(root)
    return seed


def seeds():
    s = {}
    album = {"name": "Album", "piece length": 16384, "pieces": b"\x02" * 20,
             "files": [{"length": 6, "path": ["CD1", "a.mp3"]}, {"length": 10, "path": ["b.txt"]}]}
    s["album"] = {"announce": "http://tracker.test/announce", "info": album}
    # Keys out of order inside info: the hash is over the bytes as stored.
    s["unsorted"] = raw_dict(("info", raw_dict(("pieces", b"\x03" * 20), ("name", "x.bin"),
                                               ("piece length", 1024), ("length", 5))),
                             ("announce", "http://tracker.test/a"))
    # The first of duplicated keys stays; a second root "info" is not hashed.
    s["duplicate"] = raw_dict(("info", raw_dict(("length", 7), ("name", "first"), ("name", "second"),
                                                ("piece length", 1024), ("pieces", b"\x04" * 20))),
                              ("info", raw_dict(("length", 9), ("name", "other"), ("piece length", 1),
                                                ("pieces", b""))))
    s["gbk_encoding"] = single(GBK_NAME, encoding="GBK")
    s["gbk_codepage"] = single(GBK_NAME, codepage=936)
    s["gbk_1252"] = single(GBK_NAME, codepage=1252)
    s["gbk_plain"] = single(GBK_NAME)
    s["big5_encoding"] = single(BIG5_NAME, encoding="Big5")
    s["big5_codepage"] = single(BIG5_NAME, codepage=950)
    s["gbk_with_utf8"] = single(GBK_NAME, extra_info={"name.utf-8": UTF8_NAME}, encoding="GBK")
    s["utf8_encoding"] = single(UTF8_NAME, encoding="utf8")
    big5_files = {"name": BIG5_NAME, "piece length": 16384, "pieces": b"\x05" * 20,
                  "files": [{"length": 3, "path": [BIG5_NAME, BIG5_NAME + b".txt"]}]}
    s["big5_multi"] = {"codepage": 950, "info": big5_files}
    s["long_title"] = single(b"t" * 300)
    s["announce_split"] = single(**{"announce": "http://a.test/1;;http://b.test/2",
                                    "announce-list": [["http://b.test/2", "http://c.test/3"], "skip", [5]]})
    evil = {"name": "../evil", "piece length": 16384, "pieces": b"\x06" * 20,
            "files": [{"length": 1, "path": ["..", "x"]}, {"length": 2, "path": ["/etc", "passwd"]},
                      {"length": 3, "path": [".", "a\\b", "c\x01d\x00e"]}, {"length": 4, "path": ["", ".."]}]}
    s["evil_paths"] = {"info": evil}
    # Only file dictionaries of info's "files" list are files.
    s["stray_length"] = {"comment": [{"length": 99, "path": ["ghost"]}],
                         "info": {"name": "real", "piece length": 1, "pieces": b"",
                                  "files": [{"length": 1, "path": ["one"]}, {"x": [{"length": 5}]}]}}
    # Deep but allowed: 60 levels inside info.
    deep = 0
    for _ in range(58):
        deep = [deep]
    s["deep_ok"] = single(extra_info={"deep": deep})
    s["overflow_total"] = {"info": {"name": "big", "piece length": 1, "pieces": b"",
                                    "files": [{"length": 2 ** 63, "path": ["a"]},
                                              {"length": 2 ** 63, "path": ["b"]}]}}
    s["empty_path"] = {"info": {"name": "x", "piece length": 1, "pieces": b"",
                                "files": [{"length": 1, "path": []}]}}
    s["no_info"] = {"announce": "http://tracker.test/announce", "comment": "x" * 300}
    s["no_pieces"] = {"info": {"name": "x", "piece length": 1, "length": 3}}
    s["name_not_string"] = single(5)
    s["no_utf8_path"] = {"info": {"name": "x", "name.utf-8": "x", "piece length": 1, "pieces": b"",
                                  "files": [{"length": 1, "path": ["p"]}]}}
    # Broken bencode.
    raw = {}
    raw["negative_int"] = b"d4:infod6:lengthi-5e4:name1:x12:piece lengthi1e6:pieces0:ee"
    raw["empty_int"] = b"d4:infod6:lengthie4:name1:x12:piece lengthi1e6:pieces0:ee"
    raw["huge_int"] = b"d4:infod6:lengthi99999999999999999999e4:name1:x12:piece lengthi1e6:pieces0:ee"
    raw["cut_string"] = b"d4:infod4:name20:short"
    raw["huge_length"] = (b"d4:infod4:name4000000000:" + b"x" * 100)[:100]
    raw["deep_nesting"] = b"d4:info" + b"l" * 100 + b"e" * 100 + b"e"
    raw["open_dict"] = b"d4:infod4:name1:x"
    raw["not_dict"] = b"li1ee"
    raw["int_key"] = b"di1e1:xe"
    raw["bad_byte"] = b"d4:infox"
    raw["empty"] = b""
    return s, raw


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "hash":
        with open(sys.argv[2], "rb") as f:
            print(info_hash(f.read()))
        return 0
    if len(sys.argv) == 3 and sys.argv[1] == "make":
        out = sys.argv[2]
        s, raw = seeds()
        for name, value in s.items():
            data = enc(value)
            with open(os.path.join(out, name + ".torrent"), "wb") as f:
                f.write(data)
            print(name, info_hash(data))
        for name, data in raw.items():
            with open(os.path.join(out, name + ".torrent"), "wb") as f:
                f.write(data)
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
