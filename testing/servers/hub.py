#!/usr/bin/python3
"""Stand-in hub servers for tests: shub, phub, tracker and the CDN manager.

Server mode (default): four listeners on 127.0.0.1 (shub, phub, tracker, CDN
manager; --port 0 picks free ports, another --port takes it and the next
three), printed as "ready <shub> <phub> <tracker> <cdn>". Each HTTP request
is decoded and answered from --script (a JSON file or text). Ends on SIGTERM,
when standard input closes, or after --time-limit seconds.

Other modes:
  hub.py decode-request < request bytes     key=value lines of one request
  hub.py encode-answers --file F            one hex line per answer in F
                                            (a JSON list of answer entries)

Script (server mode):
  {"shub": ANSWER, "phub": ANSWER, "tracker": ANSWER, "cdn": ANSWER,
   "answers": {"shub": [ANSWER, ...], ...},   the n-th request's answer, in
                                              place of the kind's ANSWER
   "faults": {"shub": [FAULT, ...], ...},     the n-th request gets the n-th
   "by_url": {"shub": {URL: ANSWER, ...}},    the answer for a query whose
                                              URL or origin URL is URL
   "connection": {"shub": "keep"|"close"}}    (default keep)
ANSWER fields (all optional):
  file        a file whose size, cid, gcid, block size, block ids and suffix
              are computed and used
  result, size, cid, gcid (hex), block_size, bcid (hex), level, suffix,
  control, error_kind, error_extra
  servers     [{"url", "ref", "type", "url_len", "len"}]   (shub)
  peers       [{"peerid", "ip", "tcp", "udp", "level", "cap", "skip",
                "short", "pad", "len"}]                     (phub, tracker)
  value       the tracker's answer value
  nodes       [["1.2.3.4", 80], ...]                         (cdn)
  body        the CDN reply body as it stands
FAULT: "none", "silent", "delay:<ms>", "close_early", "wrong_seq",
  "wrong_version", "bad_padding", "altered", "plain", "announce_2mib",
  "longer", "shorter", "id_1006", "gcid_len_0", "result0_extra", "drip",
  "big_header"; several joined by "+" (a delay first: "delay:500+wrong_seq")
An encode-answers entry is an ANSWER with "kind" (shub, phub, tracker, cdn),
"seq" and "fault".

The packet body after the 12-byte header is AES-128-ECB under the MD5 of the
packet's first 8 bytes, padded with n bytes of value n.
"""
import argparse
import hashlib
import json
import os
import signal
import socket
import struct
import sys
import threading
import time

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

KINDS = ["shub", "phub", "tracker", "cdn"]
UNIT = 16384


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
    """(plain packet, padding byte) of an encrypted packet."""
    if len(packet) % 16 != 12 or len(packet) < 28:
        return packet, None
    dec = Cipher(algorithms.AES(key_of(packet)), modes.ECB()).decryptor()
    body = dec.update(packet[12:]) + dec.finalize()
    pad = body[-1]
    return packet[:12] + body[:len(body) - pad if 1 <= pad <= 16 else len(body)], pad


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("short packet at %d (+%d of %d)" % (self.pos, n, len(self.data)))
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
        return self.take(self.u32())


def ip_text(raw):
    return socket.inet_ntoa(raw)


def decode_packet(packet):
    """The fields of a query packet as an ordered list of (key, value)."""
    f = []
    r = Reader(packet)
    version, seq, length = r.u32(), r.u32(), r.u32()
    f += [("version", version), ("seq", seq), ("length", length), ("packet_len", len(packet))]
    plain, pad = decrypt(packet)
    f.append(("padding", pad))
    r = Reader(plain)
    r.take(12)
    if version == 54:
        f.append(("reserved0", r.u32()))
        f.append(("reserved1", r.u16()))
        f.append(("cmd", r.u16()))
        qtype = r.u8()
        f.append(("query_type", qtype))
        first = r.text()
        f.append(("url_or_gcid", first.hex() if qtype & 4 else first.decode("latin-1")))
        f.append(("url_or_gcid_len", len(first)))
        f.append(("cid", r.text().hex()))
        f.append(("file_size", r.u64()))
        f.append(("origin_url", r.text().decode("latin-1")))
        f.append(("wanted", r.u32()))
        f.append(("bonus", r.u8()))
        f.append(("peerid", r.text().decode("latin-1")))
        f.append(("local_ip", ip_text(r.take(4))))
        f.append(("capability", r.u8()))
        f.append(("query_seq", r.u32()))
        f.append(("reserved2", r.u8()))
        f.append(("refer_url", r.text().decode("latin-1")))
        f.append(("partner_id", r.text().decode("latin-1")))
        f.append(("product_flag", "0x%08x" % r.u32()))
    else:
        cmd = r.u8()
        f.append(("cmd", cmd))
        if cmd == 59:
            f.append(("peerid", r.text().decode("latin-1")))
            f.append(("cid", r.text().hex()))
            f.append(("file_size", r.u64()))
            f.append(("gcid", r.text().hex()))
            f.append(("capability", r.u32()))
            f.append(("local_ip", ip_text(r.take(4))))
            f.append(("reserved0", r.u32()))
            f.append(("bonus", r.u8()))
            f.append(("reserved1", r.u8()))
            f.append(("reserved2", r.u32()))
            f.append(("reserved3", r.u32()))
            f.append(("p2p_capability", r.u32()))
            f.append(("reserved4", r.take(4).hex()))
            f.append(("reserved5", r.u16()))
            f.append(("reserved6", r.u8()))
        elif cmd == 22:
            f.append(("last_value", r.u32()))
            f.append(("reserved0", r.u8()))
            f.append(("gcid", r.text().hex()))
            f.append(("file_size", r.u64()))
            f.append(("peerid", r.text().decode("latin-1")))
            f.append(("local_ip", ip_text(r.take(4))))
            f.append(("tcp_port", r.u16()))
            f.append(("wanted", r.u8()))
            f.append(("reserved1", r.u32()))
            f.append(("reserved2", r.u8()))
            f.append(("reserved3", r.u64()))
            f.append(("capability", r.u32()))
            f.append(("reserved4", r.u32()))
            f.append(("reserved5", r.take(4).hex()))
            f.append(("reserved6", r.u16()))
            f.append(("p2p_capability", r.u32()))
            f.append(("udp_port", r.u16()))
            f.append(("reserved7", r.u8()))
        else:
            raise ValueError("unknown command %d" % cmd)
        f.append(("partner_id", r.text().decode("latin-1")))
        f.append(("product_flag", "0x%08x" % r.u32()))
    f.append(("left_over", len(plain) - r.pos))
    return f


def split_http(data):
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append((name.strip(), value.strip()))
    return lines[0], headers, body


def decode_request(data):
    start, headers, body = split_http(data)
    f = [("request_line", start)]
    for name, value in headers:
        f.append(("header." + name, value))
    f.append(("head_text", data.partition(b"\r\n\r\n")[0].hex()))
    if start.startswith("GET "):
        path = start.split(" ")[1]
        f.append(("path", path))
        return f
    f.append(("body_len", len(body)))
    return f + decode_packet(body)


# ------------------------------------------------------------ content ids

def sha1(data):
    return hashlib.sha1(data).digest()


def block_size_for(size):
    bs = 262144
    while bs < 2097152 and bs * 512 < size:
        bs *= 2
    return bs


def file_ids(path):
    with open(path, "rb") as fh:
        data = fh.read()
    size = len(data)
    if size > 61440:
        third = size // 3
        cid = sha1(data[0:20480] + data[third:third + 20480] + data[size - 20480:])
    else:
        cid = sha1(data)
    bs = block_size_for(size)
    bcid = b"".join(sha1(data[i:i + bs]) for i in range(0, size, bs))
    suffix = os.path.splitext(path)[1][1:]
    return {"size": size, "cid": cid.hex(), "gcid": sha1(bcid).hex(), "block_size": bs,
            "bcid": bcid.hex(), "suffix": suffix}


def with_file(answer):
    a = dict(answer)
    if "file" in a:
        ids = file_ids(a["file"])
        for k, v in ids.items():
            a.setdefault(k, v)
    return a


# ---------------------------------------------------------------- answers

def s(b):
    return struct.pack("<I", len(b)) + b


def shub_body(a, fault):
    out = struct.pack("<IHH", 0, 0, 1006 if fault == "id_1006" else 2002)
    result = a.get("result", 1)
    out += bytes([result])
    if result == 0:
        kind = a.get("error_kind", 0)
        out += struct.pack("<I", kind)
        if kind == 1:
            out += struct.pack("<I", a.get("error_extra", 0))
        if fault == "result0_extra":
            out += b"\x00"
        return out
    out += struct.pack("<Q", a.get("size", 0))
    out += s(bytes.fromhex(a.get("cid", "")))
    out += struct.pack("<Q", 0)
    servers = a.get("servers", [])
    out += struct.pack("<I", len(servers))
    for srv in servers:
        url = srv.get("url", "").encode("latin-1")
        ref = srv.get("ref", "").encode("latin-1")
        rec = struct.pack("<I", srv.get("url_len", len(url))) + url + s(ref)
        rec += struct.pack("<IBIBBBIBIB", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)
        rec += bytes([srv.get("type", 0)])
        out += struct.pack("<I", srv.get("len", len(rec))) + rec
    out += b"\x00"
    out += s(bytes.fromhex(a.get("gcid", "")))
    out += struct.pack("<II", a.get("block_size", 0), a.get("level", 0))
    out += b"\x00"
    out += s(bytes.fromhex(a.get("bcid", "")))
    out += b"\x00" * 4 + struct.pack("<5I", 0, 0, 0, 0, 0) + b"\x00" + struct.pack("<I", 0) + b"\x00" * 5
    out += s(a.get("suffix", "").encode("latin-1"))
    out += struct.pack("<I", 0) + b"\x00" + bytes([a.get("control", 0)])
    return out


def peer_record(p, tracker):
    pid = p.get("peerid", "ABCDEF012345003V").encode("latin-1")
    ip = socket.inet_aton(p.get("ip", "127.0.0.1"))
    if tracker:
        return (s(pid) + ip + struct.pack("<HHBBI", p.get("tcp", 0), p.get("udp", 0), p.get("level", 0), 0,
                                          p.get("cap", 0)))
    skip = b"\x00" * p.get("skip", 0)
    rec = s(pid) + s(skip) + ip + struct.pack("<H", p.get("tcp", 0))
    if p.get("short"):
        rec += bytes([p.get("cap", 0)])
    else:
        rec += struct.pack("<HBBI", p.get("udp", 0), p.get("level", 0), 0, p.get("cap", 0))
    rec += b"\x00" * p.get("pad", 0)
    # The record length leaves out the skipped bytes.
    return struct.pack("<I", p.get("len", len(rec) - len(skip))) + rec


def phub_body(a, fault):
    out = bytes([60, a.get("result", 0)])
    if a.get("result", 0):
        return out
    out += s(bytes.fromhex(a.get("cid", "")))
    out += struct.pack("<Q", a.get("size", 0))
    out += s(b"" if fault == "gcid_len_0" else bytes.fromhex(a.get("gcid", "")))
    out += b"\x00"
    peers = a.get("peers", [])
    out += struct.pack("<I", len(peers))
    for p in peers:
        out += peer_record(p, False)
    return out + struct.pack("<IH", 0, 0)


def tracker_body(a, fault):
    out = bytes([236, a.get("result", 0)])
    if a.get("result", 0):
        return out
    peers = a.get("peers", [])
    out += struct.pack("<I", len(peers))
    for p in peers:
        out += peer_record(p, True)
    return out + struct.pack("<IIH", 0, a.get("value", 0), 0)


def hub_answer(kind, a, seq, fault):
    """The HTTP response bytes (None for no answer)."""
    a = with_file(a)
    if kind == "cdn":
        if "body" in a:
            body = a["body"]
        else:
            body = "<html><script>var r={list:[%s]};</script></html>" % ",".join(
                '{ip:"%s",port:%d}' % (ip, port) for ip, port in a.get("nodes", []))
        body = body.encode("latin-1")
        return b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body
    version = 54 if kind == "shub" else 65
    if fault == "wrong_version":
        version = 99
    if fault == "wrong_seq":
        seq += 1
    build = {"shub": shub_body, "phub": phub_body, "tracker": tracker_body}[kind]
    body = build(a, fault)
    if fault == "bad_padding":
        # The last padding byte becomes 0: encrypt by hand.
        n = 16 - len(body) % 16
        padded = body + bytes([n]) * (n - 1) + b"\x00"
        head = struct.pack("<II", version, seq)
        enc = Cipher(algorithms.AES(hashlib.md5(head).digest()), modes.ECB()).encryptor()
        packet = head + struct.pack("<I", len(padded)) + enc.update(padded) + enc.finalize()
    elif fault == "plain":
        if (12 + len(body)) % 16 == 12:
            body += b"\x00"
        packet = struct.pack("<III", version, seq, len(body)) + body
    else:
        packet = encrypt(struct.pack("<III", version, seq, len(body)) + body)
    if fault == "altered":
        packet = packet[:12] + bytes([packet[12] ^ 0x5A]) + packet[13:]
    announced = len(packet) - 12
    if fault == "announce_2mib":
        announced = 2 * 1024 * 1024
    if fault == "shorter":
        announced += 16
    packet = packet[:8] + struct.pack("<I", announced) + packet[12:]
    head = b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
    if fault == "big_header":
        head += b"X-Pad: " + b"a" * 9000 + b"\r\n"
    head += b"Content-Length: %d\r\n\r\n" % len(packet)
    out = head + packet
    if fault == "longer":
        out += b"\x00" * 40
    if fault == "announce_2mib":
        out = head + packet[:12]
    return out


# ----------------------------------------------------------------- server

class Hub:
    def __init__(self, script, log_path):
        self.script = script
        self.log_path = log_path
        self.lock = threading.Lock()
        self.counts = {k: 0 for k in KINDS}
        self.conns = {k: 0 for k in KINDS}
        self.stopping = False

    def log(self, kind, conn, index, fields):
        if not self.log_path:
            return
        lines = ["request hub=%s conn=%d index=%d" % (kind, conn, index)]
        lines += ["%s=%s" % (k, v) for k, v in fields]
        with self.lock, open(self.log_path, "a") as f:
            f.write("\n".join(lines) + "\n\n")

    def fault_for(self, kind, index):
        faults = self.script.get("faults", {}).get(kind, [])
        return faults[index] if index < len(faults) else "none"

    def answer_for(self, kind, index):
        answers = self.script.get("answers", {}).get(kind, [])
        return answers[index] if index < len(answers) else self.script.get(kind, {})

    def read_request(self, sock, buf):
        while b"\r\n\r\n" not in buf:
            chunk = sock.recv(65536)
            if not chunk:
                return None, buf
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
                return None, buf
            rest += chunk
        return head + b"\r\n\r\n" + rest[:length], rest[length:]

    def serve(self, kind, sock):
        with self.lock:
            self.conns[kind] += 1
            conn = self.conns[kind]
        buf = b""
        try:
            while not self.stopping:
                request, buf = self.read_request(sock, buf)
                if request is None:
                    return
                with self.lock:
                    index = self.counts[kind]
                    self.counts[kind] += 1
                try:
                    fields = decode_request(request)
                except (ValueError, struct.error) as e:
                    fields = [("error", str(e))]
                fault = self.fault_for(kind, index)
                fields.append(("fault", fault))
                self.log(kind, conn, index, fields)
                seq = dict(fields).get("seq", 0)
                answer = self.answer_for(kind, index)
                by_url = self.script.get("by_url", {}).get(kind, {})
                named = dict(fields)
                for key in ("url_or_gcid", "origin_url"):
                    if named.get(key) in by_url:
                        answer = by_url[named[key]]
                        break
                if not self.answer(kind, sock, seq, fault, answer):
                    return
                if self.script.get("connection", {}).get(kind, "keep") == "close":
                    return
        except OSError:
            pass
        finally:
            sock.close()

    def answer(self, kind, sock, seq, fault, script_answer):
        """False when the connection is to end."""
        for part in fault.split("+")[:-1]:
            if part.startswith("delay:"):
                time.sleep(int(part.split(":")[1]) / 1000.0)
        fault = fault.split("+")[-1]
        if fault == "silent":
            while sock.recv(65536):
                pass
            return False
        if fault.startswith("delay:"):
            time.sleep(int(fault.split(":")[1]) / 1000.0)
        if kind == "cdn" and fault == "no_end":
            sock.sendall(b"HTTP/1.1 200 OK\r\n\r\n<script>{ip:\"1.2.3.4\",port:80}")
            while sock.recv(65536):
                pass
            return False
        data = hub_answer(kind, script_answer, seq, fault)
        if fault == "close_early":
            sock.sendall(data[:len(data) // 2])
            return False
        if fault == "drip":
            # The status line and a long header, a byte at a time.
            for b in b"HTTP/1.1 200 OK\r\nX-Slow: " + b"a" * 6000:
                if self.stopping:
                    return False
                sock.sendall(bytes([b]))
                time.sleep(0.01)
            return False
        sock.sendall(data)
        if fault in ("shorter", "announce_2mib"):
            return False
        return True


def serve_forever(hub, kind, listener):
    while not hub.stopping:
        try:
            sock, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=hub.serve, args=(kind, sock), daemon=True).start()


def load_script(text):
    if not text:
        return {}
    if os.path.exists(text):
        with open(text) as f:
            return json.load(f)
    return json.loads(text)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "decode-request":
        data = sys.stdin.buffer.read()
        try:
            fields = decode_request(data)
        except (ValueError, struct.error) as e:
            fields = [("error", str(e))]
        for k, v in fields:
            print("%s=%s" % (k, v))
        return
    if len(sys.argv) > 1 and sys.argv[1] == "encode-answers":
        parser = argparse.ArgumentParser()
        parser.add_argument("mode")
        parser.add_argument("--file", required=True)
        args = parser.parse_args()
        with open(args.file) as f:
            entries = json.load(f)
        for e in entries:
            data = hub_answer(e["kind"], e, e.get("seq", 0), e.get("fault", "none"))
            print(data.hex())
        return

    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--script", default="")
    parser.add_argument("--log", default="")
    parser.add_argument("--time-limit", type=float, default=300)
    args = parser.parse_args()

    hub = Hub(load_script(args.script), args.log)
    # The cipher's backend loads on first use: load it before any client waits on it.
    decrypt(encrypt(bytes(28)))
    listeners = []
    for i, kind in enumerate(KINDS):
        ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        ls.bind(("127.0.0.1", args.port + i if args.port else 0))
        ls.listen(16)
        listeners.append(ls)
        threading.Thread(target=serve_forever, args=(hub, kind, ls), daemon=True).start()
    print("ready " + " ".join(str(ls.getsockname()[1]) for ls in listeners), flush=True)

    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())

    def watch_stdin():
        while os.read(0, 4096):
            pass
        done.set()

    threading.Thread(target=watch_stdin, daemon=True).start()
    done.wait(args.time_limit)
    hub.stopping = True
    for ls in listeners:
        ls.close()


if __name__ == "__main__":
    main()
