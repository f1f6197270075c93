#!/usr/bin/python3
"""Encoders and decoders of the peer commands (version 62, over a peer
connection) and of the transfer-layer datagrams (version 59, over UDP),
written apart from the engine's own code so that tests can check one
against the other, and for the peer and SN stand-ins.

Command line (for tests):
  peer_codec.py encode <name> '<json fields>'   prints the bytes in hex
  peer_codec.py decode peer|ptl <hex>           prints the fields as JSON
Peer ids and texts are given as text; GCIDs and raw bytes as hex.
"""
import json
import struct
import sys

PEER_VERSION = 62
PTL_VERSION = 59

PEER_TYPES = {"HANDSHAKE": 100, "HANDSHAKE_RESP": 101, "INTERESTED": 102, "INTERESTED_RESP": 103,
              "KEEPALIVE": 105, "REQUEST": 106, "REQUEST_RESP": 107, "CANCEL": 108, "CANCEL_RESP": 109,
              "CHOKE": 113, "UNCHOKE": 114, "FIN": 115, "FIN_RESP": 116}
PTL_TYPES = {"GET_PEERSN": 0, "GET_MYSN": 1, "PING_SN": 2, "ICALLSOMEONE": 3, "SOMEONECALLYOU": 4,
             "PUNCH_HOLE": 5, "SYN": 6, "RESET": 7, "NAT_KEEPALIVE": 8, "SN2NN_LOGOUT": 11,
             "ADVANCED_ACK": 17, "ADVANCED_DATA": 18, "BROKER2_REQ": 130, "BROKER2": 131,
             "UDP_BROKER_REQ": 134, "UDP_BROKER": 135, "ICALLSOMEONE_RESP": 252, "PING_SN_RESP": 253,
             "GET_MYSN_RESP": 254, "GET_PEERSN_RESP": 255}


class Malformed(Exception):
    pass


class Out:
    def __init__(self):
        self.b = bytearray()

    def u8(self, v): self.b += struct.pack("<B", v); return self
    def u16(self, v): self.b += struct.pack("<H", v); return self
    def u32(self, v): self.b += struct.pack("<I", v); return self
    def u64(self, v): self.b += struct.pack("<Q", v); return self
    def raw(self, v): self.b += v; return self

    def ip(self, text):
        self.b += bytes(int(x) for x in text.split("."))
        return self

    def pid(self, text):
        data = text.encode("latin-1")
        if len(data) != 16:
            raise ValueError("a peer id has 16 characters")
        return self.u32(16).raw(data)


class In:
    def __init__(self, data):
        self.d = bytes(data)
        self.p = 0

    def left(self): return len(self.d) - self.p

    def take(self, n):
        if n < 0 or self.p + n > len(self.d):
            raise Malformed("read beyond the end")
        v = self.d[self.p:self.p + n]
        self.p += n
        return v

    def u8(self): return self.take(1)[0]
    def u16(self): return struct.unpack("<H", self.take(2))[0]
    def u32(self): return struct.unpack("<I", self.take(4))[0]
    def u64(self): return struct.unpack("<Q", self.take(8))[0]
    def ip(self): return ".".join(str(x) for x in self.take(4))

    def pid(self):
        if self.u32() != 16:
            raise Malformed("peer id length")
        return self.take(16).decode("latin-1")


def is_public(address):
    a, b = [int(x) for x in address.split(".")[:2]]
    return not (a == 10 or (a == 172 and 16 <= b < 32) or (a == 192 and b == 168))


# ---- peer commands --------------------------------------------------------

def peer_frame(type_code, body, version=PEER_VERSION):
    return Out().u32(version).u32(len(body) + 1).u8(type_code).raw(body).b


def encode_peer(name, f):
    o = Out()
    if name == "HANDSHAKE":
        addr = f.get("address", "127.0.0.1").encode()
        ext = bytes.fromhex(f.get("extension", ""))
        o.u32(f.get("connection_id", 0x80000001)).u8(1).u32(20).raw(bytes.fromhex(f["gcid"]))
        o.u64(f["file_size"]).u8(1).pid(f["peer_id"]).u32(len(addr)).raw(addr)
        o.u32(f.get("tcp_port", 1080)).u32(339967).u64(0).u64(0)
        o.u8(1 if is_public(f.get("address", "127.0.0.1")) else 0)
        o.u32(0).u32(0).u32(0).u32(0).u32(105).u32(4).u8(0).u32(len(ext)).raw(ext)
    elif name == "HANDSHAKE_RESP":
        ext = bytes.fromhex(f.get("extension", ""))
        o.u8(f.get("result", 0)).pid(f["peer_id"]).u32(339967).u64(0).u64(0).u8(f.get("public", 1))
        o.u32(0).u32(0).u32(0).u32(0).u32(105).u32(4).u8(0).u32(len(ext)).raw(ext)
    elif name == "INTERESTED":
        o.u8(1).u32(0).u32(0xFFFFFFFF)
    elif name == "INTERESTED_RESP":
        blocks = f.get("blocks", [])
        o.u8(0).u32(len(blocks))
        for start, length, sw, lw in blocks:
            o.u8(sw | (lw << 4)).raw(start.to_bytes(8, "little")[:sw].ljust(sw, b"\0"))
            o.raw(length.to_bytes(8, "little")[:lw].ljust(lw, b"\0"))
    elif name == "REQUEST":
        o.u8(1).u64(f["start"]).u64(f["length"]).u32(8192).u8(5).raw(bytes(24)).u8(0)
    elif name == "REQUEST_RESP":
        data = bytes.fromhex(f.get("data", ""))
        o.u8(f.get("result", 0))
        if f.get("version", PEER_VERSION) >= 54:
            o.u64(f.get("start", 0)).u32(len(data))
        o.raw(data)
        if f.get("version", PEER_VERSION) >= 58:
            o.raw(bytes(25))
    elif name not in PEER_TYPES:
        raise ValueError(name)
    return peer_frame(PEER_TYPES[name], bytes(o.b), f.get("version", PEER_VERSION))


def decode_peer(data):
    i = In(data)
    version, length, type_code = i.u32(), i.u32(), i.u8()
    if length < 1 or length - 1 > i.left():
        raise Malformed("length")
    i = In(i.take(length - 1))
    out = {"version": version, "type": type_code}
    if type_code == 100:
        out["connection_id"] = i.u32(); i.u8()
        if i.u32() != 20:
            raise Malformed("gcid length")
        out["gcid"] = i.take(20).hex(); out["file_size"] = i.u64(); i.u8()
        out["peer_id"] = i.pid()
        n = i.u32()
        if n > 23:
            raise Malformed("address length")
        out["address"] = i.take(n).decode("latin-1")
        out["tcp_port"] = i.u32(); out["product_id"] = i.u32()
        if version >= 52:
            i.u64(); i.u64(); out["public"] = i.u8()
        if version >= 55:
            i.take(16)
        if version >= 58:
            out["capability"] = i.u32()
        if version >= 59:
            i.u32()
        if version >= 61:
            i.u8(); out["extension"] = i.take(i.u32()).hex()
    elif type_code == 101:
        out["result"] = i.u8()
        if out["result"] == 0:
            out["peer_id"] = i.pid(); out["product_id"] = i.u32()
            if version >= 52:
                i.u64(); i.u64(); out["public"] = i.u8()
            if version >= 55:
                i.take(16)
            if version >= 58:
                out["capability"] = i.u32()
            if version >= 59:
                i.u32()
            if version >= 60:
                i.u8(); out["extension"] = i.take(i.u32()).hex()
    elif type_code == 102:
        i.u8(); i.u32(); i.u32()
    elif type_code == 103:
        i.u8(); count = i.u32(); blocks = []
        for _ in range(count):
            d = i.u8()
            start = int.from_bytes(i.take(d & 15)[:8], "little")
            length = int.from_bytes(i.take(d >> 4)[:8], "little")
            blocks.append([start, length])
        out["blocks"] = blocks
    elif type_code == 106:
        i.u8(); out["start"] = i.u64(); out["length"] = i.u64()
        out["fixed"] = [i.u32(), i.u8()]; i.take(25)
    elif type_code == 107:
        out["result"] = i.u8()
        if out["result"] == 0:
            if version >= 54:
                out["start"] = i.u64(); n = i.u32()
            else:
                n = length - 2
            out["data"] = i.take(n).hex()
            if version >= 58:
                i.take(25)
    if i.left():
        raise Malformed("bytes left over")
    return out


# ---- transfer-layer datagrams --------------------------------------------

def encode_ptl(name, f):
    v = f.get("version", PTL_VERSION)
    if name == "TRANSFER_LAYER_CONTROL":
        return Out().u32(v).u32(13).u8(132).u32(f["seq"]).u64(f.get("check", 0)).b
    if name == "TRANSFER_LAYER_CONTROL_RESP":
        return Out().u32(v).u32(5).u8(133).u32(f.get("result", 1)).b
    o = Out().u32(v).u8(PTL_TYPES[name])
    if name == "GET_PEERSN":
        o.pid(f["peer_id"])
    elif name == "GET_PEERSN_RESP":
        o.u8(f.get("result", 1)).u32(0).pid(f["sn_peer_id"]).ip(f["sn_ip"]).u16(f["sn_port"])
        if v >= 51:
            o.pid(f["peer_id"])
        if v >= 52:
            o.u32(0)
    elif name == "GET_MYSN":
        o.pid(f["peer_id"]).u32(f.get("flag", 0))
        if f.get("flag", 0) == 1:
            o.pid(f["lost_sn_peer_id"])
    elif name == "GET_MYSN_RESP":
        o.u8(f.get("result", 1)).u16(0).u32(1 if "sn_peer_id" in f else 0)
        if "sn_peer_id" in f:
            o.pid(f["sn_peer_id"]).ip(f["sn_ip"]).u16(f["sn_port"])
    elif name == "PING_SN":
        o.pid(f["peer_id"]).u32(0).u16(0).u32(0).u32(0)
    elif name in ("PING_SN_RESP", "SN2NN_LOGOUT"):
        o.pid(f["sn_peer_id"])
    elif name == "ICALLSOMEONE":
        o.pid(f["peer_id"]).pid(f["target"]).u16(f["virtual_port"]).u32(0).u16(0).u32(0).u32(0)
    elif name == "ICALLSOMEONE_RESP":
        o.pid(f.get("sn_peer_id", "0" * 16)).pid(f["target"]).u8(f.get("reachable", 1))
        if f.get("reachable", 1):
            o.ip(f["ip"]).u16(f["port"]).u16(f["virtual_port"]).u32(0).u16(f.get("port2", 0))
            if v >= 59:
                o.u16(f.get("port3", 0))
    elif name == "SOMEONECALLYOU":
        o.pid(f["peer_id"]).ip(f["ip"]).u16(f["port"]).u16(f["virtual_port"]).u32(0)
        o.u16(f.get("port2", 0)).u16(f.get("port3", 0))
        if f.get("extra"):
            o.u16(0).u8(0)
    elif name == "PUNCH_HOLE":
        o.pid(f["peer_id"]).u16(f.get("src_port", 0)).u16(f.get("dst_port", 0))
    elif name == "SYN":
        o.u32(f.get("answer", 0)).u16(f["src_port"]).u16(f.get("dst_port", 0)).u32(f["hash"])
        o.u32(f["isn"]).u32(f.get("ack", 0)).u32(f["window"]).u32(0)
    elif name in ("RESET", "NAT_KEEPALIVE"):
        o.u16(f["src_port"]).u16(f["dst_port"]).u32(f["hash"])
    elif name == "ADVANCED_ACK":
        bitmap = bytes.fromhex(f.get("bitmap", ""))
        o.u16(f["src_port"]).u16(f["dst_port"]).u32(f["hash"]).u32(f["window"]).u32(f["next_send"])
        o.u32(f["ack"]).u32(f["highest"]).u32(f["next_packet"]).u32(f["bits"]).raw(bitmap)
    elif name == "ADVANCED_DATA":
        data = bytes.fromhex(f.get("data", ""))
        o.u16(f["src_port"]).u16(f["dst_port"]).u32(f["hash"]).u32(f["seq"]).u32(f["ack"])
        o.u32(f["window"]).u32(len(data)).u32(f["packet"]).raw(data)
    elif name == "BROKER2_REQ":
        o.u32(f["seq"]).ip(f["ip"]).u16(f["tcp_port"]).pid(f["target"])
    elif name == "BROKER2":
        o.u32(f["seq"]).ip(f["ip"]).u16(f["tcp_port"])
    elif name == "UDP_BROKER_REQ":
        o.u32(f["seq"]).ip(f["ip"]).u16(f["udp_port"]).pid(f["target"]).pid(f["peer_id"])
    elif name == "UDP_BROKER":
        o.u32(f["seq"]).ip(f["ip"]).u16(f["udp_port"]).pid(f["peer_id"])
    return bytes(o.b)


def decode_ptl(data):
    i = In(data)
    version = i.u32()
    if version < 50:
        raise Malformed("version")
    # The two control commands carry a length before their type.
    if len(data) >= 9 and data[8] in (132, 133) and struct.unpack("<I", data[4:8])[0] in (13, 5):
        length, type_code = i.u32(), i.u8()
        out = {"version": version, "type": type_code}
        if type_code == 132:
            out["seq"] = i.u32(); out["check"] = i.u64()
        else:
            out["result"] = i.u32()
        return out
    type_code = i.u8()
    out = {"version": version, "type": type_code}
    if type_code == 0:
        out["peer_id"] = i.pid()
    elif type_code == 1:
        out["peer_id"] = i.pid(); out["flag"] = i.u32()
        if out["flag"] == 1:
            out["lost_sn_peer_id"] = i.pid()
    elif type_code == 2:
        out["peer_id"] = i.pid(); i.take(14)
    elif type_code == 3:
        out["peer_id"] = i.pid(); out["target"] = i.pid(); out["virtual_port"] = i.u16(); i.take(14)
    elif type_code == 5:
        out["peer_id"] = i.pid(); out["src_port"] = i.u16(); out["dst_port"] = i.u16()
    elif type_code == 6:
        for k in ("answer",): out[k] = i.u32()
        out["src_port"] = i.u16(); out["dst_port"] = i.u16()
        for k in ("hash", "isn", "ack", "window"): out[k] = i.u32()
        i.u32()
    elif type_code in (7, 8):
        out["src_port"] = i.u16(); out["dst_port"] = i.u16(); out["hash"] = i.u32()
    elif type_code == 17:
        out["src_port"] = i.u16(); out["dst_port"] = i.u16()
        for k in ("hash", "window", "next_send", "ack", "highest", "next_packet", "bits"): out[k] = i.u32()
        n = out["bits"] // 8 + (1 if out["bits"] % 8 else 0)
        if n != i.left():
            raise Malformed("bitmap size")
        out["bitmap"] = i.take(n).hex()
    elif type_code == 18:
        out["src_port"] = i.u16(); out["dst_port"] = i.u16()
        for k in ("hash", "seq", "ack", "window", "length", "packet"): out[k] = i.u32()
        if out["length"] != i.left():
            raise Malformed("payload length")
        out["data"] = i.take(out["length"]).hex()
    elif type_code == 130:
        out["seq"] = i.u32(); out["ip"] = i.ip(); out["tcp_port"] = i.u16(); out["target"] = i.pid()
    elif type_code == 134:
        out["seq"] = i.u32(); out["ip"] = i.ip(); out["udp_port"] = i.u16()
        out["target"] = i.pid(); out["peer_id"] = i.pid()
    else:
        raise Malformed("type %d" % type_code)
    if i.left():
        raise Malformed("bytes left over")
    return out


def main(argv):
    if len(argv) == 4 and argv[1] == "encode":
        fields = json.loads(argv[3])
        name = argv[2]
        data = encode_peer(name, fields) if name in PEER_TYPES else encode_ptl(name, fields)
        print(data.hex())
        return 0
    if len(argv) == 4 and argv[1] == "decode":
        try:
            out = decode_peer(bytes.fromhex(argv[3])) if argv[2] == "peer" else decode_ptl(bytes.fromhex(argv[3]))
        except Malformed as e:
            print(json.dumps({"malformed": str(e)}))
            return 1
        print(json.dumps(out, sort_keys=True))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
