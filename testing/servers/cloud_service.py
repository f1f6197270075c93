#!/usr/bin/python3
"""Stand-in for the cloud-storage service, and its body coder.

  cloud_service.py --port 0 [--time-limit S] [--fault NAME] [--record FILE]
  cloud_service.py encode KEYTEXT [--no-gzip] [--pad N] < plain > coded
  cloud_service.py decode KEYTEXT [--no-gzip] < coded > plain

Bodies are gzip-coded, then AES-128 encrypted block by block (ECB) with
padding bytes 1..16 whose value is their count; the key is the MD5 digest of
the session key text. The server answers POST /wireless_interface, takes the
key text from the cookie "sessionid=", records every decoded request (one per
line, newlines escaped) in the record file and answers per command type with
canned XML coded the same way. It prints "ready <port>" once it listens and
ends on SIGTERM, when its standard input closes, or after the time limit.

Faults: other_root, no_status, truncated, bad_padding, status_500, oversize,
late (answers after 12 s), list_404 and list_304 (that status for listings).
"""
import argparse
import gzip
import hashlib
import http.server
import os
import re
import signal
import socketserver
import sys
import threading
import time
import urllib.parse

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def key_of(text):
    return hashlib.md5(text.encode()).digest()


def encrypt(key_text, data, pad=None):
    n = 16 - len(data) % 16
    data = data + bytes([n if pad is None else pad]) * n
    enc = Cipher(algorithms.AES(key_of(key_text)), modes.ECB()).encryptor()
    return enc.update(data) + enc.finalize()


def decrypt(key_text, data):
    dec = Cipher(algorithms.AES(key_of(key_text)), modes.ECB()).decryptor()
    plain = dec.update(data) + dec.finalize()
    n = plain[-1]
    if not 1 <= n <= 16:
        raise ValueError("bad padding")
    return plain[:-n]


def encode(key_text, data, use_gzip=True, pad=None):
    if use_gzip:
        data = gzip.compress(data)
    return encrypt(key_text, data, pad)


def decode(key_text, data, use_gzip=True):
    data = decrypt(key_text, data)
    return gzip.decompress(data) if use_gzip else data


def reply(kind, status="200", inner=""):
    return ('<?xml version="1.0" encoding="utf-8"?>\r\n<Roamcase version="1.0">'
            '<Command type="%s" status="%s" message="ok"><Response %s</Response></Command></Roamcase>'
            % (kind, status, inner)).encode()


CANNED = {
    "logout_req": reply("logout_resp", inner=">"),
    "account_req": reply("account_resp", inner='cookie="c=1" total_space="5000" used_space="0" '
                         'ref_page="http://ref/" is_vip="true"><vip level="3" is_year="false" expire="2027-01-01" />'),
    "list_req": reply("list_resp", inner='num_nodes="2" total_nodes="2" dcid="dd">'
                      '<node name="a.mp4" type="1" revision="1" size="10" last_modified="5" icon="mp4" '
                      'has_thumbnail="false" dcid="x" num_files="0" num_dirs="0" url="http://f/a" />'
                      '<node name="sub" type="2" revision="1" size="0" last_modified="5" icon="" '
                      'has_thumbnail="false" dcid="y" num_files="1" num_dirs="0" />'),
    "query_req": reply("query_resp", inner='><node path="/a.txt" status="4" progress="10000" speed="0" '
                       'gcid="00112233445566778899AABBCCDDEEFF00112233" cid="00112233445566778899AABBCCDDEEFF00112233" '
                       'size="12" revision="2" url="" section="" />'),
}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        # Requests may name their target in absolute form (RFC 7230 5.3.2).
        if urllib.parse.urlsplit(self.path).path != "/wireless_interface":
            return self.answer(404, b"")
        m = re.search(r"sessionid=([^;\s]+)", self.headers.get("Cookie", ""))
        if not m:
            return self.answer(403, b"")
        key = m.group(1)
        use_gzip = True
        try:
            plain = decode(key, body, use_gzip)
        except Exception:
            return self.answer(400, b"")
        server = self.server
        if server.record:
            with open(server.record, "a") as f:
                f.write(plain.decode("utf-8", "replace").replace("\r", "\\r").replace("\n", "\\n") + "\n")
        m = re.search(rb'<Command type="([a-z_]+)"', plain)
        kind = m.group(1).decode() if m else ""
        doc = CANNED.get(kind, reply(kind.replace("_req", "_resp")))
        fault = server.fault
        if fault == "other_root":
            doc = doc.replace(b"Roamcase", b"Other")
        elif fault == "no_status":
            doc = doc.replace(b' status="200"', b"")
        elif fault == "truncated":
            doc = doc[:len(doc) // 2]
        elif fault in ("list_404", "list_304") and kind == "list_req":
            doc = reply("list_resp", status=fault[-3:], inner=">")
        elif fault == "status_500":
            return self.answer(500, b"")
        elif fault == "oversize":
            doc = doc.replace(b"</Roamcase>", b"<!--" + os.urandom(24000).hex().encode() + b"--></Roamcase>")
            return self.answer(200, encode(key, doc, use_gzip=False) + b"0" * 16)
        elif fault == "late":
            time.sleep(12)
        coded = encode(key, doc, use_gzip, pad=0 if fault == "bad_padding" else None)
        self.answer(200, coded)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def coder(args):
    data = sys.stdin.buffer.read()
    use_gzip = not args.no_gzip
    out = encode(args.key, data, use_gzip, args.pad) if args.mode == "encode" else decode(args.key, data, use_gzip)
    sys.stdout.buffer.write(out)


def main():
    if len(sys.argv) > 1 and sys.argv[1] in ("encode", "decode"):
        p = argparse.ArgumentParser()
        p.add_argument("mode")
        p.add_argument("key")
        p.add_argument("--no-gzip", action="store_true")
        p.add_argument("--pad", type=int)
        return coder(p.parse_args())
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--time-limit", type=float, default=300)
    p.add_argument("--fault", default="")
    p.add_argument("--record", default="")
    args = p.parse_args()
    server = Server(("127.0.0.1", args.port), Handler)
    server.fault = args.fault
    server.record = args.record
    signal.signal(signal.SIGTERM, lambda *a: os._exit(0))
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    threading.Timer(args.time_limit, lambda: os._exit(0)).start()
    print("ready %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
