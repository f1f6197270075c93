#!/usr/bin/python3
"""A minimal peer of the reliable UDP transport, on the Python codec of the
transfer-layer datagrams, for interoperability tests against the engine.

It sets a connection up with SYN (request, answer, acknowledgement), sends
ADVANCED_DATA packets of at most 1407 bytes in a fixed window with
retransmission on a timer, acknowledges every data packet with a cumulative
ADVANCED_ACK, and ends with RESET. The stream carried is: u64 little-endian
length, the bytes; the receiver answers the 32-byte SHA-256 of what it got.

    udt_peer.py --peer-id ID [--port 0] [--time-limit S]
                (--listen | --connect HOST:PORT --remote-id ID)
                (--send FILE | --recv [FILE])

Binds 127.0.0.1, prints "ready <port>", then "received <n> sha256 <hex>" or
"sent <n> sha256 <hex> confirmed"; exits 0 on success, on SIGTERM, when
standard input closes, or at the time limit (status 124).
"""
import argparse
import hashlib
import os
import random
import select
import signal
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peer_codec  # noqa: E402

MSS = 1407
WINDOW_BYTES = 327680
SEND_WINDOW = 48  # packets in flight
RESEND_S = 0.2
SYN_RESEND_S = 1.0


def elf_hash(peer_id):
    h = 0
    for ch in peer_id.encode()[:16]:
        if ch == 0:
            break
        v = ch - 256 if ch > 127 else ch
        h = ((h << 4) + v) & 0xFFFFFFFF
        high = h & 0xF0000000
        if high:
            h ^= high >> 24
        h &= ~high & 0xFFFFFFFF
    return h


def seq_lt(a, b):
    return ((a - b) & 0xFFFFFFFF) >= 0x80000000


class Peer:
    def __init__(self, args, sock):
        self.a = args
        self.sock = sock
        self.own_hash = elf_hash(args.peer_id)
        self.vport = random.randint(1, 0xFFFF)
        self.dst_port = 0
        self.peer_hash = elf_hash(args.remote_id) if args.remote_id else None
        self.remote = None
        self.isn = random.getrandbits(32)
        self.state = "idle"
        self.next_send = (self.isn + 1) & 0xFFFFFFFF
        self.send_base = self.next_send
        self.next_packet = 1
        self.peer_window = WINDOW_BYTES
        self.out = b""  # bytes not yet packetised
        self.unacked = []  # [seq, packet, payload, sent_at]
        self.next_expected = None
        self.next_expected_packet = 1
        self.stored = {}
        self.inbox = bytearray()
        self.highest_seen = 0
        self.syn_sent_at = 0.0

    # ---- datagrams ----
    def send(self, name, fields):
        self.sock.sendto(peer_codec.encode_ptl(name, fields), self.remote)

    def send_syn(self, answer):
        self.send("SYN", {"answer": answer, "src_port": self.vport, "dst_port": self.dst_port,
                          "hash": self.own_hash, "isn": self.isn,
                          "ack": self.next_expected if answer else 0, "window": WINDOW_BYTES})
        self.syn_sent_at = time.monotonic()

    def send_ack(self):
        self.send("ADVANCED_ACK", {"src_port": self.vport, "dst_port": self.dst_port, "hash": self.own_hash,
                                   "window": WINDOW_BYTES, "next_send": self.next_send,
                                   "ack": self.next_expected, "highest": self.highest_seen,
                                   "next_packet": self.next_expected_packet, "bits": 0})

    def send_packet(self, entry):
        seq, packet, payload, _ = entry
        entry[3] = time.monotonic()
        self.send("ADVANCED_DATA", {"src_port": self.vport, "dst_port": self.dst_port, "hash": self.own_hash,
                                    "seq": seq, "ack": self.next_expected, "window": WINDOW_BYTES,
                                    "packet": packet, "data": payload.hex()})

    def reset(self):
        if self.remote and self.state in ("connected", "answering", "requesting"):
            self.send("RESET", {"src_port": self.vport, "dst_port": self.dst_port, "hash": self.own_hash})

    # ---- set-up ----
    def connect(self, remote):
        self.remote = remote
        self.state = "requesting"
        self.send_syn(0)

    def connected(self):
        self.state = "connected"

    # ---- flow ----
    def queue(self, data):
        self.out += data

    def pump(self):
        if self.state != "connected":
            if self.state in ("requesting", "answering") and time.monotonic() - self.syn_sent_at > SYN_RESEND_S:
                self.send_syn(1 if self.state == "answering" else 0)
            return
        now = time.monotonic()
        for entry in self.unacked:
            if now - entry[3] > RESEND_S:
                self.send_packet(entry)
        while self.out and len(self.unacked) < SEND_WINDOW:
            in_flight = (self.next_send - self.send_base) & 0xFFFFFFFF
            if in_flight + min(MSS, len(self.out)) > self.peer_window:
                break
            payload, self.out = self.out[:MSS], self.out[MSS:]
            entry = [self.next_send, self.next_packet, payload, 0.0]
            self.next_send = (self.next_send + len(payload)) & 0xFFFFFFFF
            self.next_packet += 1
            self.unacked.append(entry)
            self.send_packet(entry)

    def on_ack(self, ack, window):
        if seq_lt(ack, self.send_base) or seq_lt(self.next_send, ack):
            return
        self.send_base = ack
        self.peer_window = window
        self.unacked = [e for e in self.unacked if seq_lt(ack, (e[0] + len(e[2])) & 0xFFFFFFFF)]

    def on_datagram(self, data, addr):
        try:
            f = peer_codec.decode_ptl(data)
        except (peer_codec.Malformed, struct.error, IndexError):
            return
        t = f["type"]
        if t == 6 and self.state == "idle" and f["answer"] == 0 and self.a.listen:
            self.remote = addr
            self.dst_port = f["src_port"]
            self.vport = f["dst_port"]
            self.peer_hash = f["hash"]
            self.next_expected = (f["isn"] + 1) & 0xFFFFFFFF
            self.highest_seen = f["isn"]
            self.peer_window = f["window"]
            self.state = "answering"
            self.send_syn(1)
            return
        if addr != self.remote or f.get("hash") != self.peer_hash:
            return
        if f.get("dst_port") != self.vport or f.get("src_port") != self.dst_port and self.state != "requesting":
            return
        if t == 6:
            if self.state == "requesting" and f["answer"] == 1 and f["ack"] == (self.isn + 1) & 0xFFFFFFFF:
                self.dst_port = f["src_port"]
                self.next_expected = (f["isn"] + 1) & 0xFFFFFFFF
                self.highest_seen = f["isn"]
                self.peer_window = f["window"]
                self.connected()
                self.send_ack()
            elif self.state == "answering" and f["answer"] == 0:
                self.send_syn(1)
            elif self.state == "connected" and f["answer"] == 1:
                self.send_ack()
        elif t == 7:
            self.state = "reset"
        elif t == 17:
            if self.state == "answering" and f["ack"] == (self.isn + 1) & 0xFFFFFFFF:
                self.connected()
            if self.state == "connected":
                self.on_ack(f["ack"], f["window"])
        elif t == 18:
            if self.state == "answering" and f["ack"] == (self.isn + 1) & 0xFFFFFFFF:
                self.connected()
            if self.state != "connected":
                return
            seq = f["seq"]
            payload = bytes.fromhex(f["data"])
            if seq_lt(self.highest_seen, seq):
                self.highest_seen = seq
            if payload and not seq_lt(seq, self.next_expected):
                self.stored.setdefault(seq, (payload, f["packet"]))
            while self.next_expected in self.stored:
                chunk, packet = self.stored.pop(self.next_expected)
                self.inbox += chunk
                self.next_expected = (self.next_expected + len(chunk)) & 0xFFFFFFFF
                self.next_expected_packet = packet + 1
            self.send_ack()
            self.on_ack(f["ack"], f["window"])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--peer-id", required=True)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--time-limit", type=float, default=120)
    p.add_argument("--listen", action="store_true")
    p.add_argument("--connect")
    p.add_argument("--remote-id")
    p.add_argument("--send")
    p.add_argument("--recv", nargs="?", const="")
    a = p.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", a.port))
    print("ready %d" % sock.getsockname()[1], flush=True)
    peer = Peer(a, sock)
    body = b""
    if a.send is not None:
        with open(a.send, "rb") as f:
            body = f.read()
        peer.queue(struct.pack("<Q", len(body)) + body)
    if a.connect:
        host, port = a.connect.rsplit(":", 1)
        peer.connect((host, int(port)))
    deadline = time.monotonic() + a.time_limit
    expected = None
    digest_sent_at = None
    watch = [sock, sys.stdin]
    while time.monotonic() < deadline:
        readable, _, _ = select.select(watch, [], [], 0.02)
        if sys.stdin in readable and not os.read(sys.stdin.fileno(), 4096):
            watch.remove(sys.stdin)
            return 0
        if sock in readable:
            for _ in range(256):
                try:
                    data, addr = sock.recvfrom(2048, socket.MSG_DONTWAIT)
                except BlockingIOError:
                    break
                peer.on_datagram(data, addr)
        peer.pump()
        if a.send is not None:
            if len(peer.inbox) >= 32:
                want = hashlib.sha256(body).digest()
                ok = bytes(peer.inbox[:32]) == want
                print("sent %d sha256 %s %s" % (len(body), want.hex(), "confirmed" if ok else "mismatch"), flush=True)
                peer.reset()
                return 0 if ok else 5
        else:
            if expected is None and len(peer.inbox) >= 8:
                expected = struct.unpack("<Q", bytes(peer.inbox[:8]))[0]
            if expected is not None and digest_sent_at is None and len(peer.inbox) >= 8 + expected:
                got = bytes(peer.inbox[8:8 + expected])
                digest = hashlib.sha256(got).digest()
                print("received %d sha256 %s" % (expected, digest.hex()), flush=True)
                if a.recv:
                    with open(a.recv, "wb") as f:
                        f.write(got)
                peer.queue(digest)
                digest_sent_at = time.monotonic()
            if digest_sent_at is not None and (peer.state == "reset" or time.monotonic() - digest_sent_at > 3):
                return 0
        if peer.state == "reset" and a.send is not None:
            print("reset by the peer", file=sys.stderr)
            return 4
    print("time limit", file=sys.stderr)
    return 124


if __name__ == "__main__":
    sys.exit(main())
