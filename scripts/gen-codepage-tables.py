#!/usr/bin/python3
"""Writes runtime/common/codepage_tables.inc from glibc iconv ("GBK", "BIG5").

Usage: scripts/gen-codepage-tables.py [output]   (default: the checked-in file)

glibc iconv is the one oracle: Python's own codecs disagree with it on a few
hundred BIG5 symbols, and GB18030/CP936 fill slots that GBK leaves empty.
Every slot of the dense tables holds a 16-bit code point, U+FFFF when iconv
has no mapping. The reverse tables hold, per code point, the code iconv itself
picks when converting back, so both directions agree with iconv.
"""
import ctypes
import ctypes.util
import os
import sys

libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
libc.iconv_open.restype = ctypes.c_void_p
libc.iconv_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
libc.iconv.restype = ctypes.c_size_t
libc.iconv.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(ctypes.c_size_t),
                       ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(ctypes.c_size_t)]
libc.iconv_close.argtypes = [ctypes.c_void_p]

UNMAPPED = 0xFFFF


class Iconv:
    def __init__(self, to, frm):
        self.cd = libc.iconv_open(to.encode(), frm.encode())
        if self.cd in (None, ctypes.c_void_p(-1).value):
            sys.exit(f"iconv_open({to}, {frm}) failed")

    def convert(self, data):
        """The whole of data converted, or None when iconv refuses any of it."""
        libc.iconv(self.cd, None, None, None, None)  # reset the shift state
        inbuf = ctypes.create_string_buffer(data, len(data))
        out = ctypes.create_string_buffer(16)
        in_ptr = ctypes.c_char_p(ctypes.addressof(inbuf))
        out_ptr = ctypes.c_char_p(ctypes.addressof(out))
        in_left = ctypes.c_size_t(len(data))
        out_left = ctypes.c_size_t(16)
        r = libc.iconv(self.cd, ctypes.byref(in_ptr), ctypes.byref(in_left), ctypes.byref(out_ptr),
                       ctypes.byref(out_left))
        if r == ctypes.c_size_t(-1).value or in_left.value != 0:
            return None
        return out.raw[:16 - out_left.value]


def decode_one(conv, code):
    """The BMP code point of one double-byte code, or UNMAPPED."""
    got = conv.convert(bytes([code >> 8, code & 0xFF]))
    if got is None or len(got) != 2:
        return UNMAPPED
    cp = got[0] | got[1] << 8
    return cp if cp < UNMAPPED else UNMAPPED


def trail_offset(trail):
    return trail - 0x40 - (1 if trail > 0x7F else 0)


def gbk_codes(symbols):
    """Codes in dense-index order (the five regions)."""
    codes = []
    for lead in range(0x81, 0xA1):
        codes += [lead << 8 | t for t in range(0x40, 0xFF) if t != 0x7F]
    codes += symbols
    for lead in range(0xAA, 0xB0):
        codes += [lead << 8 | t for t in range(0x40, 0xA1) if t != 0x7F]
    for lead in range(0xB0, 0xF8):
        codes += [lead << 8 | t for t in range(0x40, 0xFF) if t != 0x7F]
    for lead in range(0xF8, 0xFF):
        codes += [lead << 8 | t for t in range(0x40, 0xA1) if t != 0x7F and (lead << 8 | t) <= 0xFE4F]
    return codes


def big5_codes():
    codes = []
    for lead in range(0xA1, 0xFA):
        if lead == 0xC8:
            continue
        for t in list(range(0x40, 0x7F)) + list(range(0xA1, 0xFF)):
            code = lead << 8 | t
            if 0xA3C0 <= code <= 0xA3FE or code > 0xF9D5:
                continue
            codes.append(code)
    return codes


def reverse(table, codes, encoder):
    """Sorted (code point, code) pairs, one per mapped code point."""
    firsts = {}
    for code, cp in zip(codes, table):
        if cp != UNMAPPED:
            firsts.setdefault(cp, code)
    forward = dict(zip(codes, table))
    pairs = []
    for cp, first in sorted(firsts.items()):
        got = encoder.convert(bytes([cp & 0xFF, cp >> 8]))
        chosen = first
        if got is not None and len(got) == 2:
            code = got[0] << 8 | got[1]
            if forward.get(code) == cp:
                chosen = code
        pairs.append((cp, chosen))
    return pairs


def emit_array(out, ctype, name, values, per_line=12):
    out.append(f"constexpr {ctype} {name}[{len(values)}] = {{")
    for i in range(0, len(values), per_line):
        out.append("    " + ", ".join(f"0x{v:04X}" for v in values[i:i + per_line]) + ",")
    out.append("};")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "runtime", "common",
                                                             "codepage_tables.inc")
    gbk_dec, gbk_enc = Iconv("UCS-2LE", "GBK"), Iconv("GBK", "UCS-2LE")
    big5_dec, big5_enc = Iconv("UCS-2LE", "BIG5"), Iconv("BIG5", "UCS-2LE")

    symbols = [c for c in range(0xA1A1, 0xA9F0)
               if (c & 0xFF) not in (0x7F, 0xFF) and (c & 0xFF) >= 0x40 and decode_one(gbk_dec, c) != UNMAPPED]
    codes = gbk_codes(symbols)
    assert len(symbols) == 868, len(symbols)
    assert len(codes) == 21796 and len(set(codes)) == len(codes)
    gbk = [decode_one(gbk_dec, c) for c in codes]

    bcodes = big5_codes()
    assert len(bcodes) == 13712, len(bcodes)
    big5 = [decode_one(big5_dec, c) for c in bcodes]

    gbk_rev = reverse(gbk, codes, gbk_enc)
    big5_rev = reverse(big5, bcodes, big5_enc)

    out = [
        "// Generated by scripts/gen-codepage-tables.py from glibc iconv; do not edit.",
        f"// GBK: {sum(v != UNMAPPED for v in gbk)} of {len(gbk)} slots mapped; "
        f"BIG5: {sum(v != UNMAPPED for v in big5)} of {len(big5)}. U+FFFF marks an empty slot.",
        "// Included by codepage.cpp only.",
        "",
    ]
    emit_array(out, "uint16_t", "kGbkSymbolCodes", symbols)
    emit_array(out, "uint16_t", "kGbkTable", gbk)
    emit_array(out, "uint16_t", "kBig5Table", big5)
    out.append("// Code points in ascending order with the code iconv converts each to.")
    emit_array(out, "uint16_t", "kGbkReverseUnicode", [p[0] for p in gbk_rev])
    emit_array(out, "uint16_t", "kGbkReverseCode", [p[1] for p in gbk_rev])
    emit_array(out, "uint16_t", "kBig5ReverseUnicode", [p[0] for p in big5_rev])
    emit_array(out, "uint16_t", "kBig5ReverseCode", [p[1] for p in big5_rev])
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
