#!/usr/bin/python3
"""Stand-in report endpoints for tests: shub, stat hub and emb hub.

Server mode (default): three listeners on 127.0.0.1 in the order shub, stat
hub, emb hub (--port 0 picks free ports; another --port takes it and the
next two), printed as "ready <shub> <stat_hub> <emb_hub>". Every POST is
decoded, checked and logged, then answered. Ends on SIGTERM, when standard
input closes, or after --time-limit seconds.

  report_server.py [--port P] [--script JSON-or-file] [--log FILE]
                   [--time-limit S]

Script: {"faults": {"shub": [F, ...], "stat": [...], "emb": [...]}}
The n-th request of an endpoint gets its n-th entry (later ones "none").
F: "none" (the accepted answer: 2006, 3010, 3012, 2102, 2108, 5102, 9102 or
9104 for 2005, 3009, 3011, 2101, 2107, 5101, 9101, 9103), "interval:<n>"
(answer 4102 with n as its sixth word), "id:<n>" (answer with id n),
"unknown_id" (id 7777), "not200" (status 500), "oversize" (an answer that
announces 3000 bytes), "silent" (never answers), "longer" (40 bytes more
than announced), "close_early" (half the answer, then close).

Log: one block per request, blank-line separated: a first line
"report endpoint=<e> index=<n> fault=<f>" and key=value lines. Hub reports
(shub, stat hub): hub_version, seq, cmd, length, parsed (1 when the fields fill
exactly the length), base (length minus the string bytes) and the fields.
Common batches (emb hub): version, seq, length, length_ok, compressed,
count, items, then per item i: item<i>.cmd, item<i>.len, item<i>.base
(12 + item length minus its string bytes), item<i>.parsed and its fields.

Other mode:
  report_server.py read-uac FILE    one line per record of a user-action
                                    file: "offset=.. type=.. category=..
                                    data=<hex>"; header first:
                                    "header offset=.. end=.. size=.."

Hub packets after their 12-byte header are AES-128-ECB under the MD5 of the
packet's first 8 bytes, padded with n bytes of value n.
"""
import argparse
import gzip
import hashlib
import json
import os
import signal
import socket
import struct
import sys
import threading

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

ENDPOINTS = ["shub", "stat", "emb"]
ACCEPTED = {2005: 2006, 3009: 3010, 3011: 3012, 2101: 2102, 2107: 2108, 5101: 5102, 9101: 9102,
            9103: 9104}


# ---------------------------------------------------------------- packets

def key_of(packet):
    return hashlib.md5(packet[:8]).digest()


def encrypt(packet):
    body = packet[12:]
    n = 16 - len(body) % 16
    body += bytes([n]) * n
    enc = Cipher(algorithms.AES(key_of(packet)), modes.ECB()).encryptor()
    out = enc.update(body) + enc.finalize()
    return packet[:8] + struct.pack("<I", len(out)) + out


def decrypt(packet):
    if len(packet) % 16 != 12 or len(packet) < 28:
        raise ValueError("not an encrypted packet (%d bytes)" % len(packet))
    dec = Cipher(algorithms.AES(key_of(packet)), modes.ECB()).decryptor()
    body = dec.update(packet[12:]) + dec.finalize()
    pad = body[-1]
    if not 1 <= pad <= 16:
        raise ValueError("bad padding %d" % pad)
    body = body[:len(body) - pad]
    return packet[:8] + struct.pack("<I", len(body)) + body


class Reader:
    """Little-endian fields; counts the bytes of every string read."""

    def __init__(self, data):
        self.data = data
        self.pos = 0
        self.strings = 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("short at %d (+%d of %d)" % (self.pos, n, len(self.data)))
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack("<H", self.take(2))[0]

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def u64(self):
        return struct.unpack("<Q", self.take(8))[0]

    def text(self):
        n = self.u32()
        self.strings += n
        return self.take(n)

    def left(self):
        return len(self.data) - self.pos


def s(b):
    return b.decode("latin-1")


def ip_text(raw):
    return ".".join(str(x) for x in raw)


# ------------------------------------------------------------ hub reports

def parse_dw_stat(r, f):
    f["peerid"] = s(r.text())
    f["cid"] = r.text().hex()
    f["origin"] = s(r.text())
    f["referrer"] = s(r.text())
    f["url_kind"] = r.u32()
    f["size"] = r.u64()
    f["server_bytes"] = r.u64()
    f["peer_bytes"] = r.u64()
    f["cdn_bytes"] = r.u64()
    r.u32()
    f["time"] = r.u32()
    f["suffix"] = s(r.text())
    f["ended"] = "%d%d" % (r.u8(), r.u8())
    r.u8()
    for _ in range(5):
        r.u8(), r.u8(), r.u64(), r.u64()
    r.u32()
    f["product"] = "%#x" % r.u32()
    f["version"] = s(r.text())
    f["partner"] = s(r.text())
    r.u64(), r.u64()
    r.text()
    r.take(4)
    f["ip"] = ip_text(r.take(4))
    r.u32(), r.u32()
    f["gcid"] = r.text().hex()
    r.u8()
    r.text()
    f["flags"] = r.u32()
    r.u32()
    r.text()
    f["name"] = s(r.text())
    for _ in range(4):
        r.u64()
    r.text()


def parse_dw_fail(r, f):
    f["peerid"] = s(r.text())
    f["origin"] = s(r.text())
    f["failure"] = r.u32()
    f["referrer"] = s(r.text())
    f["cid"] = r.text().hex()
    f["size"] = r.u64()
    r.u32()
    f["product"] = "%#x" % r.u32()
    f["version"] = s(r.text())
    f["partner"] = s(r.text())
    r.text()
    r.take(4)
    f["ip"] = ip_text(r.take(4))
    r.u32(), r.u32()
    f["ended"] = r.u32()
    r.u32()
    r.u8()
    r.text()
    r.u32()
    f["percent"] = r.u32()


def parse_insertsres(r, f):
    f["peerid"] = s(r.text())
    f["origin"] = s(r.text())
    f["referrer"] = s(r.text())
    r.text()
    f["size"] = r.u64()
    f["cid"] = r.text().hex()
    f["gcid"] = r.text().hex()
    f["level"] = r.u32()
    f["block_size"] = r.u32()
    f["bcid_bytes"] = len(r.text())
    f["suffix"] = s(r.text())
    r.u32()
    f["has_user"] = r.u8()
    f["ip"] = ip_text(r.take(4))
    r.u32()
    f["insert"] = r.u32()
    f["partner"] = s(r.text())
    f["product"] = "%#x" % r.u32()
    r.u8()


HUB_PARSERS = {3009: parse_dw_stat, 3011: parse_dw_fail, 2005: parse_insertsres}


def decode_hub_report(packet):
    fields = {}
    plain = decrypt(packet)
    version, seq, length = struct.unpack("<III", plain[:12])
    fields.update(hub_version=version, seq=seq, length=length)
    r = Reader(plain[12:])
    r.u32(), r.u16()
    cmd = r.u16()
    fields["cmd"] = cmd
    parser = HUB_PARSERS.get(cmd)
    if parser is None:
        fields["parsed"] = 0
        return cmd, fields
    parser(r, fields)
    fields["parsed"] = 1 if r.left() == 0 and length == len(plain) - 12 else 0
    fields["base"] = length - r.strings
    return cmd, fields


# --------------------------------------------------------- common batches

def common_head(r, f, p):
    f[p + "version"] = s(r.text())
    f[p + "partner"] = s(r.text())
    f[p + "peerid"] = s(r.text())
    f[p + "kind"] = r.u32()
    f[p + "origin"] = s(r.text())
    f[p + "referrer"] = s(r.text())
    f[p + "cid"] = r.text().hex()
    f[p + "gcid"] = r.text().hex()
    f[p + "size"] = r.u64()
    f[p + "block_size"] = r.u32()
    f[p + "name"] = s(r.text())


def item_2101(r, f, p):
    common_head(r, f, p)
    f[p + "time"] = r.u32()
    f[p + "speed"] = r.u32()
    r.u32()


def item_2107(r, f, p):
    common_head(r, f, p)
    f[p + "failure"] = r.u32()
    f[p + "percent"] = r.u32()
    f[p + "ip"] = s(r.text())
    f[p + "time"] = r.u32()
    f[p + "speed"] = r.u32()
    r.u32()


def item_5101(r, f, p):
    common_head(r, f, p)
    f[p + "time"] = r.u32()
    f[p + "speed"] = r.u32()
    f[p + "flags"] = r.u32()
    f[p + "words0_5"] = ",".join(str(r.u32()) for _ in range(6))
    f[p + "bytes"] = ",".join(str(r.u64()) for _ in range(3))
    f[p + "state"] = r.u32()
    f[p + "failure"] = r.u32()
    f[p + "percent"] = r.u32()
    f[p + "words6_16"] = ",".join(str(r.u32()) for _ in range(11))
    f[p + "dm"] = ",".join(str(r.u64()) for _ in range(17))
    f[p + "cm"] = ",".join(str(r.u32()) for _ in range(22))
    f[p + "query"] = ",".join(str(r.u32()) for _ in range(15))
    f[p + "net_type"] = r.u32()


def item_9103(r, f, p):
    f[p + "version"] = s(r.text())
    f[p + "peerid"] = s(r.text())
    f[p + "time"] = r.u32()
    f[p + "ip"] = r.u32()
    f[p + "net_type"] = r.u32()
    r.u64(), r.u64()


def item_9101(r, f, p):
    f[p + "version"] = s(r.text())
    f[p + "peerid"] = s(r.text())
    f[p + "time"] = r.u32()
    f[p + "type"] = r.u32()
    f[p + "category"] = r.u32()
    f[p + "data"] = r.text().hex()


ITEM_PARSERS = {2101: item_2101, 2107: item_2107, 5101: item_5101, 9103: item_9103, 9101: item_9101}


def decode_common(data):
    fields = {}
    version, seq, length, count, flag = struct.unpack("<IIIII", data[:20])
    fields.update(version=version, seq=seq, length=length, count=count, compressed=flag)
    rest = data[20:]
    if flag == 1:
        fields["length_ok"] = 1 if length == len(rest) + 8 and count == 1 else 0
        items = gzip.decompress(rest)
    else:
        fields["length_ok"] = 1 if length == len(data) - 12 else 0
        items = rest
    r = Reader(items)
    n = 0
    first = None
    while r.left() > 0:
        p = "item%d." % n
        size = r.u32()
        body = Reader(r.take(size))
        cmd = body.u32()
        first = cmd if first is None else first
        fields[p + "cmd"] = cmd
        fields[p + "len"] = size
        parser = ITEM_PARSERS.get(cmd)
        if parser:
            parser(body, fields, p)
            fields[p + "parsed"] = 1 if body.left() == 0 else 0
            fields[p + "base"] = 12 + size - body.strings
        n += 1
    fields["items"] = n
    if flag == 0 and n != count:
        fields["length_ok"] = 0
    return first, fields


# ----------------------------------------------------------------- answers

def answer_packet(endpoint, seq, answer_id, interval):
    words = [0, 0, 0, 0, 0]
    if answer_id == 4102:
        words.append(interval)
    if endpoint == "emb":
        body = struct.pack("<I", answer_id) + b"".join(struct.pack("<I", w) for w in words)
        return struct.pack("<III", 1000, seq, len(body)) + body
    body = struct.pack("<IHH", 0, 0, answer_id)
    if answer_id == 4102:
        body += b"".join(struct.pack("<I", w) for w in words)
    else:
        body += struct.pack("<IIIIHHB", 0, 0, 0, 0, 0, 0, 0)
    return encrypt(struct.pack("<III", 54, seq, len(body)) + body)


def http_answer(packet, status="200 OK"):
    return ("HTTP/1.1 %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
            % (status, len(packet))).encode() + packet


# ----------------------------------------------------------------- server

class Server:
    def __init__(self, script, log_path):
        self.script = script
        self.log_path = log_path
        self.lock = threading.Lock()
        self.counts = {e: 0 for e in ENDPOINTS}
        self.stopping = False

    def log(self, endpoint, index, fault, fields):
        if not self.log_path:
            return
        lines = ["report endpoint=%s index=%d fault=%s" % (endpoint, index, fault)]
        lines += ["%s=%s" % (k, v) for k, v in fields.items()]
        with self.lock, open(self.log_path, "a") as f:
            f.write("\n".join(lines) + "\n\n")

    def fault_for(self, endpoint, index):
        faults = self.script.get("faults", {}).get(endpoint, [])
        return faults[index] if index < len(faults) else "none"

    def read_request(self, sock):
        buf = b""
        while b"\r\n\r\n" not in buf:
            chunk = sock.recv(65536)
            if not chunk:
                return None
            buf += chunk
        head, _, rest = buf.partition(b"\r\n\r\n")
        length = 0
        for line in head.decode("latin-1").split("\r\n")[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value.strip())
        while len(rest) < length:
            chunk = sock.recv(65536)
            if not chunk:
                return None
            rest += chunk
        return head.decode("latin-1"), rest[:length]

    def serve(self, endpoint, sock):
        try:
            got = self.read_request(sock)
            if got is None:
                return
            head, packet = got
            with self.lock:
                index = self.counts[endpoint]
                self.counts[endpoint] += 1
            fault = self.fault_for(endpoint, index)
            cmd = 0
            seq = 0
            try:
                if endpoint == "emb":
                    cmd, fields = decode_common(packet)
                else:
                    cmd, fields = decode_hub_report(packet)
                seq = fields.get("seq", 0)
            except (ValueError, struct.error, OSError, EOFError) as e:
                fields = {"error": str(e)}
            fields["request_line"] = head.split("\r\n")[0]
            fields["content_length_ok"] = 1 if ("Content-Length: %d" % len(packet)) in head else 0
            self.log(endpoint, index, fault, fields)
            self.answer(endpoint, sock, seq, cmd, fault)
        except OSError:
            pass
        finally:
            sock.close()

    def answer(self, endpoint, sock, seq, cmd, fault):
        if fault == "silent":
            while not self.stopping and sock.recv(65536):
                pass
            return
        answer_id = ACCEPTED.get(cmd, 7777)
        interval = 0
        status = "200 OK"
        if fault.startswith("interval:"):
            answer_id, interval = 4102, int(fault.split(":")[1])
        elif fault.startswith("id:"):
            answer_id = int(fault.split(":")[1])
        elif fault == "unknown_id":
            answer_id = 7777
        elif fault == "not200":
            status = "500 Internal Server Error"
        packet = answer_packet(endpoint, seq, answer_id, interval)
        if fault == "oversize":
            packet = packet[:8] + struct.pack("<I", 3000) + packet[12:] + bytes(3000)
        data = http_answer(packet, status)
        if fault == "longer":
            data += bytes(40)
        if fault == "close_early":
            data = data[:len(data) // 2]
        sock.sendall(data)


def serve_forever(server, endpoint, listener):
    while not server.stopping:
        try:
            sock, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=server.serve, args=(endpoint, sock), daemon=True).start()


def load_script(text):
    if not text:
        return {}
    if os.path.exists(text):
        with open(text) as f:
            return json.load(f)
    return json.loads(text)


def read_uac(path):
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 16:
        print("header size=%d" % len(data))
        return
    offset, end = struct.unpack("<QQ", data[:16])
    print("header offset=%d end=%d size=%d" % (offset, end, len(data)))
    pos = 16
    while pos < len(data):
        r = Reader(data[pos:])
        try:
            one, zero, length = r.u32(), r.u32(), r.u32()
            body = Reader(r.take(length))
            cmd = body.u32()
            body.text()
            ident = body.text()
            when, kind, category = body.u32(), body.u32(), body.u32()
            payload = body.text()
            ok = one == 1 and zero == 0 and cmd == 9101 and len(ident) == 16 and body.left() == 0
        except (ValueError, struct.error) as e:
            print("bad offset=%d error=%s" % (pos, e))
            return
        print("%s offset=%d type=%d category=%d time=%d data=%s"
              % ("record" if ok else "bad", pos, kind, category, when, payload.hex()))
        pos += 12 + length


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "read-uac":
        read_uac(sys.argv[2])
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--script", default="")
    parser.add_argument("--log", default="")
    parser.add_argument("--time-limit", type=float, default=300)
    args = parser.parse_args()

    server = Server(load_script(args.script), args.log)
    listeners = []
    for i, endpoint in enumerate(ENDPOINTS):
        ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        ls.bind(("127.0.0.1", args.port + i if args.port else 0))
        ls.listen(64)
        listeners.append(ls)
        threading.Thread(target=serve_forever, args=(server, endpoint, ls), daemon=True).start()
    print("ready " + " ".join(str(ls.getsockname()[1]) for ls in listeners), flush=True)

    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())

    def watch_stdin():
        while os.read(0, 4096):
            pass
        done.set()

    threading.Thread(target=watch_stdin, daemon=True).start()
    done.wait(args.time_limit)
    server.stopping = True
    for ls in listeners:
        ls.close()


if __name__ == "__main__":
    main()
