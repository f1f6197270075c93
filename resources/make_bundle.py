#!/usr/bin/python3
"""Builds the resource bundle from bundle.list: every listed image at 1x under
OUT/Resource/ and at 2x under OUT/Resource/640/, with the XML resource files
(text environment heights doubled at 2x) and the default main_frame.cxml
copied into both. Deterministic: the same
list gives the same bytes. Images are drawn with python3-pil: pictograms
from the icon font, short labels in the application's face.

  make_bundle.py OUT
"""
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

try:
    import PIL  # noqa: F401  (python3-pil)
except ImportError:
    # Another interpreter first on the path: the system's has the package.
    if os.path.realpath(sys.executable) != os.path.realpath("/usr/bin/python3") and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3", os.path.abspath(__file__)] + sys.argv[1:])
    raise SystemExit("python3-pil is needed (scripts/debian-packages.txt)")


def read_list(path):
    entries = []
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            words = line.split("#", 1)[0].split()
            if not words:
                continue
            kind = words[0]
            if kind == "file" and len(words) == 2:
                entries.append({"kind": kind, "xml": words[1]})
            elif kind == "doc" and len(words) == 2:
                entries.append({"kind": kind, "doc": words[1]})
            elif kind in ("group", "textenv") and len(words) == 3:
                entries.append({"kind": kind, "xml": words[1], "path": words[2]})
            elif kind == "image" and len(words) >= 5:
                w, h = (int(x) for x in words[4].split("x"))
                look = dict(x.split("=", 1) for x in words[5:])
                entries.append({"kind": kind, "xml": words[1], "path": words[2], "image": words[3],
                                "size": (w, h), "look": look})
            else:
                raise SystemExit("bundle.list:%d: cannot read %r" % (n, line.strip()))
    return entries


def rgb(text):
    v = int(text, 16)
    return ((v >> 16) & 255, (v >> 8) & 255, v & 255)


# Pictograms come from Debian's icon font (licence in ICONS-LICENSE), words from the
# application's own face.
ICON_FONT = "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf"
ICON_NAMES = "/usr/share/fonts-material-design-icons-iconfont/scss/_variables.scss"
LABEL_FONT = "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc"
_codepoints = None
_fonts = {}


def codepoint(name):
    """The icon font's code point for a pictogram name ("play_arrow")."""
    global _codepoints
    if _codepoints is None:
        with open(ICON_NAMES, encoding="utf-8") as f:
            _codepoints = {m.group(1): int(m.group(2), 16)
                           for m in re.finditer(r'"([a-z0-9_]+)":\s*([0-9a-f]+)', f.read())}
    if name not in _codepoints:
        raise SystemExit("bundle.list: no pictogram named %r" % name)
    return chr(_codepoints[name])


def font(path, size):
    from PIL import ImageFont
    key = (path, size)
    if key not in _fonts:
        _fonts[key] = ImageFont.truetype(path, max(1, size))
    return _fonts[key]


def ink_of(look):
    """The colour of a pictogram or label: the mark colour, else one that
    stands out from the fill."""
    if "mark" in look:
        return rgb(look["mark"])
    r, g, b = rgb(look.get("fill", "808080"))
    return (255, 255, 255) if 0.299 * r + 0.587 * g + 0.114 * b < 150 else (48, 56, 64)


def label_size(text, w, h, cap):
    """The largest label size (pixels) that fits w x h, at most cap."""
    size = max(1, min(int(cap), int(h * 0.9)))
    while size > 6 and font(LABEL_FONT, size).getlength(text) > w:
        size -= 1
    return size


def draw(look, w, h, scale, frame=0, frames=1):
    """The image as a PIL RGBA picture."""
    from PIL import Image, ImageDraw
    shape = look.get("shape", "rect")
    fill = rgb(look.get("fill", "808080")) + (int(look.get("alpha", "255")),)
    border = rgb(look["border"]) + (fill[3],) if "border" in look else None
    img = Image.new("RGBA", (w, h), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    box = (0, 0, w - 1, h - 1)
    width = scale if border else 0
    if shape == "circle":
        r = min(w, h) / 2.0
        box = (w / 2.0 - r, h / 2.0 - r, w / 2.0 + r - 1, h / 2.0 + r - 1)
        d.ellipse(box, fill=fill, outline=border, width=width)
    elif shape == "ellipse":
        d.ellipse(box, fill=fill, outline=border, width=width)
    elif shape in ("round_top", "round_bottom", "sides"):
        # Pieces of one rounded panel stacked in a column: the top cap's
        # corners and border stop at its bottom edge, the bottom cap's at its
        # top edge, and the middle shows only its side borders.
        r = max(1, min(w, 5 * scale) // 2)
        over = r + width + 1
        if shape == "round_top":
            d.rounded_rectangle((0, 0, w - 1, h - 1 + over), radius=r, fill=fill, outline=border, width=width)
        elif shape == "round_bottom":
            d.rounded_rectangle((0, -over, w - 1, h - 1), radius=r, fill=fill, outline=border, width=width)
        else:
            d.rectangle((0, -over, w - 1, h - 1 + over), fill=fill, outline=border, width=width)
    elif shape == "round" and min(w, h) >= 4:
        d.rounded_rectangle(box, radius=max(1, min(w, h) // 5), fill=fill, outline=border, width=width)
    else:
        d.rectangle(box, fill=fill, outline=border, width=width)

    glyph = look.get("glyph", "-")
    label = look.get("label")
    ink = ink_of(look) + (255,)
    has_glyph = glyph != "-"
    # band=N: only the top N points show on screen (a tab whose foot lies
    # under what is drawn below it): the content is laid out there.
    full_h = h
    if "band" in look:
        h = min(h, int(look["band"]) * scale)
    if has_glyph and label and w >= 1.7 * h:
        # Side by side: the pictogram, then the words.
        gs = int(h * 0.62)
        ls = label_size(label, w * 0.86 - gs * 1.15, h, h * 0.5)
        lw = font(LABEL_FONT, ls).getlength(label)
        x0 = (w - (gs * 1.15 + lw)) / 2.0
        d.text((x0 + gs / 2.0, h / 2.0), codepoint(glyph), font=font(ICON_FONT, gs), fill=ink, anchor="mm")
        d.text((x0 + gs * 1.15, h / 2.0), label, font=font(LABEL_FONT, ls), fill=ink, anchor="lm")
    elif has_glyph and label:
        # The pictogram above the words (tabs, tall buttons).
        gs = int(min(h * 0.48, w * 0.7))
        ls = label_size(label, w * 0.9, h, h * 0.24)
        top = (h - gs - ls * 1.1) / 2.0
        d.text((w / 2.0, top + gs / 2.0), codepoint(glyph), font=font(ICON_FONT, gs), fill=ink, anchor="mm")
        d.text((w / 2.0, top + gs + ls * 0.1), label, font=font(LABEL_FONT, ls), fill=ink, anchor="ma")
    elif has_glyph:
        # Small badges and tags are mostly pictogram; larger images keep a margin.
        gs = int(min(w, h) * (0.9 if fill[3] == 0 or min(w, h) < 20 * scale else 0.66))
        if gs >= 4:
            mark = Image.new("RGBA", (w, full_h), (0, 0, 0, 0))
            ImageDraw.Draw(mark).text((w / 2.0, h / 2.0), codepoint(glyph), font=font(ICON_FONT, gs), fill=ink,
                                      anchor="mm")
            if frames > 1:
                # A spinner: the pictogram turns a step each frame.
                mark = mark.rotate(-360.0 * frame / frames, resample=Image.BICUBIC)
            img = Image.alpha_composite(img, mark)
    elif label:
        ls = label_size(label, w * 0.86, h, h * 0.5)
        d.text((w / 2.0, h / 2.0), label, font=font(LABEL_FONT, ls), fill=ink, anchor="mm")
    assert img.size == (w, full_h)
    return img


def png(img):
    import io
    out = io.BytesIO()
    img.save(out, format="PNG", compress_level=6)
    return out.getvalue()


def gif(frames):
    """An endless animated GIF of opaque frames, 100 ms each."""
    import io
    from PIL import Image
    flat = []
    for f in frames:
        back = Image.new("RGBA", f.size, (0, 0, 0, 255))
        flat.append(Image.alpha_composite(back, f).convert("RGB").quantize(64, method=Image.Quantize.MEDIANCUT))
    out = io.BytesIO()
    flat[0].save(out, format="GIF", save_all=True, append_images=flat[1:], duration=100, loop=0, optimize=False)
    return out.getvalue()


def scale_fonts(xml, scale):
    """Text environments are sized in pixels: at 2x their heights double."""
    if scale == 1:
        return xml

    def entity(m):
        return re.sub(rb'height="(\d+)"', lambda h: b'height="%d"' % (int(h.group(1)) * scale), m.group(0))
    return re.sub(rb'<entity type="textenv"[^>]*>', entity, xml)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return
    except OSError:
        pass
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.replace(path + ".tmp", path)


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    out = sys.argv[1]
    entries = read_list(os.path.join(HERE, "bundle.list"))
    for sub, scale in (("Resource", 1), ("Resource/640", 2)):
        base = os.path.join(out, sub)
        for e in entries:
            if e["kind"] == "file":
                with open(os.path.join(HERE, "xml", e["xml"]), "rb") as f:
                    write(os.path.join(base, e["xml"]), scale_fonts(f.read(), scale))
            if e["kind"] == "doc":
                with open(os.path.join(HERE, e["doc"]), "rb") as f:
                    write(os.path.join(base, e["doc"]), f.read())
            if e["kind"] != "image":
                continue
            w, h = e["size"][0] * scale, e["size"][1] * scale
            n = int(e["look"].get("frames", "1"))
            if e["image"].endswith(".gif"):
                data = gif([draw(e["look"], w, h, scale, i, n) for i in range(n)])
            else:
                data = png(draw(e["look"], w, h, scale))
            write(os.path.join(base, e["image"]), data)
        with open(os.path.join(HERE, "main_frame.cxml"), "rb") as f:
            write(os.path.join(base, "main_frame.cxml"), f.read())
    return 0


if __name__ == "__main__":
    sys.exit(main())
