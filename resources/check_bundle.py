#!/usr/bin/python3
"""Checks a built bundle against bundle.list: every listed resource file,
group, text environment and image resolves in the XML resource files at both
scales, and every image exists at its size (1x under Resource/, twice that
under Resource/640/).

  check_bundle.py BUILT_DIR     (the directory holding Resource/)
"""
import os
import struct
import sys
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from make_bundle import read_list  # noqa: E402


def image_size(path):
    with open(path, "rb") as f:
        head = f.read(32)
    if head[:8] == b"\x89PNG\r\n\x1a\n":
        return struct.unpack(">II", head[16:24])
    if head[:6] in (b"GIF87a", b"GIF89a"):
        return struct.unpack("<HH", head[6:10])
    raise ValueError("%s: neither PNG nor GIF" % path)


def find(root, path):
    """The <res> element at a lookup path, or None."""
    node = root
    for name in path.split("/"):
        node = next((r for r in node.findall("res") if r.get("id") == name), None)
        if node is None:
            return None
    return node


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    errors = []
    entries = read_list(os.path.join(HERE, "bundle.list"))
    for sub, scale in (("Resource", 1), ("Resource/640", 2)):
        base = os.path.join(sys.argv[1], sub)
        docs = {}
        for e in entries:
            if e["kind"] == "file":
                try:
                    docs[e["xml"]] = ET.parse(os.path.join(base, e["xml"])).getroot()
                except (OSError, ET.ParseError) as x:
                    errors.append("%s: %s" % (sub, x))
        for e in entries:
            if e["kind"] == "file":
                continue
            if e["xml"] != "-":
                root = docs.get(e["xml"])
                node = find(root, e["path"]) if root is not None else None
                if node is None:
                    errors.append("%s/%s: %s does not resolve" % (sub, e["xml"], e["path"]))
                    continue
                entity = node.find("entity")
                want = {"group": None, "textenv": "textenv", "image": "canvas"}[e["kind"]]
                got = entity.get("type") if entity is not None else None
                if got != want:
                    errors.append("%s: %s is %s, not %s" % (sub, e["path"], got, want))
                if e["kind"] == "image" and entity.get("filename") != e["image"]:
                    errors.append("%s: %s names %s, not %s" % (sub, e["path"], entity.get("filename"), e["image"]))
            if e["kind"] == "image":
                path = os.path.join(base, e["image"])
                if not os.path.exists(path):
                    errors.append("%s: %s is missing" % (sub, e["image"]))
                    continue
                want = (e["size"][0] * scale, e["size"][1] * scale)
                if tuple(image_size(path)) != want:
                    errors.append("%s: %s is %s, not %s" % (sub, e["image"], image_size(path), want))
    for x in errors:
        print(x)
    print("%d entries, %d problems" % (len(entries), len(errors)))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
