#!/usr/bin/python3
"""Checks a built bundle against bundle.list: every listed resource file,
group, text environment and image resolves in the XML resource files at both
scales, and every image exists at its size (1x under Resource/, twice that
under Resource/640/). Every image entry names its pictogram or its label
(glyph=- for a plain surface), and a control's pressed, hover or selected
image differs visibly from its normal one.

  check_bundle.py [BUILT_DIR]   (the directory holding Resource/; without
                                one, the bundle is built afresh to check)
"""
import os
import struct
import sys
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))

try:
    import PIL  # noqa: F401  (python3-pil)
except ImportError:
    # Another interpreter first on the path: the system's has the package.
    if os.path.realpath(sys.executable) != os.path.realpath("/usr/bin/python3") and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3", os.path.abspath(__file__)] + sys.argv[1:])
    raise SystemExit("python3-pil is needed (scripts/debian-packages.txt)")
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


# States that must look different from the control's normal image.
PRESSED = ("down", "hover", "press", "selected", "on")


def state_pairs(entries):
    """(normal, other) image entries of one control: "x/normal" with
    "x/down" and the like, "x" with "x_on"."""
    by_path = {e["path"]: e for e in entries if e["kind"] == "image" and e["path"] != "-"}
    for path, e in sorted(by_path.items()):
        head, _, last = path.rpartition("/")
        if last == "normal":
            for s in PRESSED:
                other = by_path.get(head + "/" + s)
                if other:
                    yield e, other
        other = by_path.get(path + "_on")
        if other:
            yield e, other


def difference(a, b):
    """Mean absolute difference per channel of two same-sized pictures."""
    from PIL import Image, ImageChops, ImageStat
    with Image.open(a) as x, Image.open(b) as y:
        if x.size != y.size:
            return 255.0
        stat = ImageStat.Stat(ImageChops.difference(x.convert("RGBA"), y.convert("RGBA")))
    return sum(stat.mean) / len(stat.mean)


def main():
    if len(sys.argv) == 1:
        import subprocess
        import tempfile
        with tempfile.TemporaryDirectory() as out:
            subprocess.run([sys.executable, os.path.join(HERE, "make_bundle.py"), out], check=True)
            sys.argv.append(out)
            return main()
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    errors = []
    entries = read_list(os.path.join(HERE, "bundle.list"))
    for e in entries:
        if e["kind"] == "image" and "glyph" not in e["look"] and "label" not in e["look"]:
            errors.append("%s: names neither a glyph nor a label" % e["image"])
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
            if e["kind"] == "doc" and not os.path.exists(os.path.join(base, e["doc"])):
                errors.append("%s: %s is missing" % (sub, e["doc"]))
            if e["kind"] in ("file", "doc"):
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
    for normal, other in state_pairs(entries):
        a = os.path.join(sys.argv[1], "Resource/640", normal["image"])
        b = os.path.join(sys.argv[1], "Resource/640", other["image"])
        if os.path.exists(a) and os.path.exists(b) and difference(a, b) < 6.0:
            errors.append("%s and %s look alike" % (normal["image"], other["image"]))
    for x in errors:
        print(x)
    print("%d entries, %d problems" % (len(entries), len(errors)))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
