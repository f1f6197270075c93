#!/usr/bin/python3
"""Stand-in for the account service, its portal and the VIP service.

Speaks the binary account protocol in HTTP POST bodies on 127.0.0.1 and serves
an avatar JPEG on GET. Replies come from a JSON script; every request is
logged as one JSON line. The codec can also be used alone:

  account_server.py serve [--port P] [--script F] [--log F] [--key F] [--time-limit S]
  account_server.py decode-request [--key F] [--users JSON]  < request bytes
      prints the decoded request as key=value lines
  account_server.py encode-reply --command N [--spec JSON]
      prints the reply bytes as hexadecimal
  account_server.py encode-replies --file F
      the same for each [command, spec] of the JSON list in F, one line each

Wire: little-endian. Header: i32 100, i32 sequence, i32 bytes after this
field, i32 0, i16 0. Body: i16 command and its fields. A text is an i32 byte
count and the bytes.

Script: {"users": {"name": "password"}, "replies": {"<command>": [spec, ...]}}.
A login whose RSA field or double digest does not match the user's password
is answered with result 3 unless its spec names a result.
The specs of a command are used in turn, the last one repeating. A spec may
hold "delay" (seconds before replying), "drop" (close without a reply),
"truncate" (bytes cut from the end), "pad_to" (filler bytes appended up to
that many bytes in all, as a proxy or portal page would make a reply grow),
"raw_hex" (the whole reply), "seq", and
the reply fields of its command (see encode_reply). "{port}" in a text of a
spec is the server's own port, so that a script can point an avatar URL or a
portal entry back at the server.
"""
import base64
import hashlib
import http.server
import json
import signal
import socketserver
import struct
import sys
import threading
import time

HEADER_SIZE = 18
LOGIN, USER_INFO, LOGOUT, PING, LOGIN_VIP, PORTAL = 1, 3, 9, 17, 19, 23

AVATAR_JPEG = base64.b64decode(
    "/9j/4AAQSkZJRgABAgAAAQABAAD//gAQTGF2YzU5LjM3LjEwMAD/2wBDAAgEBAQEBAUFBQUFBQYGBgYGBgYGBgYGBgYH"
    "BwcICAgHBwcGBgcHCAgICAkJCQgICAgJCQoKCgwMCwsODg4RERT/xABMAAEBAAAAAAAAAAAAAAAAAAAABgEBAQAAAAAA"
    "AAAAAAAAAAAABgcQAQAAAAAAAAAAAAAAAAAAAAARAQAAAAAAAAAAAAAAAAAAAAD/wAARCAAIAAgDASIAAhEAAxEA/9oA"
    "DAMBAAIRAxEAPwCLAFF/f//Z")


class Short(Exception):
    pass


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, n):
        if n < 0 or self.pos + n > len(self.data):
            raise Short("need %d bytes at %d of %d" % (n, self.pos, len(self.data)))
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def u8(self):
        return self.take(1)[0]

    def i16(self):
        return struct.unpack("<h", self.take(2))[0]

    def u16(self):
        return struct.unpack("<H", self.take(2))[0]

    def i32(self):
        return struct.unpack("<i", self.take(4))[0]

    def u64(self):
        return struct.unpack("<Q", self.take(8))[0]

    def text(self):
        return self.take(self.i32())


class Writer:
    def __init__(self):
        self.out = bytearray()

    def u8(self, v):
        self.out += struct.pack("<B", v & 0xFF)

    def i16(self, v):
        self.out += struct.pack("<H", v & 0xFFFF)

    def i32(self, v):
        self.out += struct.pack("<I", v & 0xFFFFFFFF)

    def u64(self, v):
        self.out += struct.pack("<Q", v & 0xFFFFFFFFFFFFFFFF)

    def text(self, v):
        if isinstance(v, dict):  # {"len": n}: n filler bytes
            v = b"x" * v["len"]
        if isinstance(v, str):
            v = v.encode("utf-8")
        self.i32(len(v))
        self.out += v


def read_key(path):
    key = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 2:
                key[parts[0]] = int(parts[1], 16)
    return key


def md5_hex(data):
    return hashlib.md5(data).hexdigest()


def decrypt_password(rsa_text, key):
    """The 32 digest characters hidden in the two RSA blocks, and the padding."""
    digest, padding = "", ""
    for k in range(2):
        block = rsa_text[32 * k:32 * (k + 1)]
        plain = pow(int(block, 16), key["d"], key["n"])
        if plain >= 1 << 96:
            return None, None
        text = "%024X" % plain
        digest += text[:16].lower()
        padding += text[16:]
    return digest, padding


def decode_request(data, key=None, users=None):
    """Request bytes to a dict of its fields (texts as str, bytes kept as latin-1)."""
    r = Reader(data)
    req = {"size": len(data)}
    req["magic"], req["seq"], req["length"], req["zero1"] = (r.i32(), r.i32(), r.i32(), r.i32())
    req["zero2"] = r.i16()
    req["length_ok"] = int(req["length"] == len(data) - 12)
    cmd = req["command"] = r.i16()
    t = lambda: r.text().decode("latin-1")
    if cmd == LOGIN:
        req["user_name"] = t()
        req["reserved"] = r.u8()
        req["zero"] = r.i32()
        req["login_type"] = r.u8()
        req["version"] = t()
        req["rsa"] = t()
        req["peer_id"] = t()
        req["digest"] = t()
        rsa = req["rsa"]
        req["rsa_form_ok"] = int(len(rsa) == 64 and all(c in "0123456789ABCDEF" for c in rsa))
        if key and req["rsa_form_ok"]:
            digest, padding = decrypt_password(rsa, key)
            req["rsa_digest"] = digest or ""
            req["rsa_padding"] = padding or ""
            req["rsa_ok"] = int(digest is not None and digest == req["digest"])
        if users is not None:
            pw = users.get(req["user_name"])
            want = md5_hex(md5_hex(pw.encode()).encode()) if pw is not None else None
            req["digest_ok"] = int(want is not None and want == req["digest"])
    elif cmd in (USER_INFO, LOGOUT, PING):
        req["user_id"] = r.u64()
        req["session_id"] = t()
        req["kind"] = r.u8()
        req["version"] = t()
    elif cmd == LOGIN_VIP:
        req["user_id"] = r.u64()
        req["kind"] = r.u8()
        req["version"] = t()
    elif cmd == PORTAL:
        req["kind"] = r.u8()
        req["version"] = t()
        req["host"] = t()
        req["entry0_address"] = t()
        req["entry0_port"] = r.u16()
        req["service"] = r.i32()
    else:
        raise Short("unknown command %d" % cmd)
    req["trailing"] = len(data) - r.pos
    return req


def encode_reply(cmd, spec, seq=0):
    """Reply bytes for a command from a spec of its fields (defaults fill the rest)."""
    if "raw_hex" in spec:
        return bytes.fromhex(spec["raw_hex"])
    g = spec.get
    w = Writer()
    w.i16(cmd)
    if cmd == LOGIN_VIP:
        w.i16(g("result", 0))
    elif cmd != PORTAL:
        w.u8(g("result", 0))
    ok = g("result", 0) == 0
    if cmd == LOGIN and ok:
        w.u64(g("user_id", 42))
        w.text(g("name", "alice"))
        w.u64(g("user_number", 10001))
        w.u8(g("name_flag", 1))
        w.text(g("session", "sess-1"))
        skipped = bytes.fromhex(g("skipped_hex", "0102"))
        w.i32(g("skip_count", len(skipped)))
        w.out += skipped
        w.text(g("avatar_url", "http://127.0.0.1/avatar.jpg"))
    elif cmd == USER_INFO and ok:
        w.text(g("nickname", "Nick"))
        w.i32(g("points", 1234))
        w.u8(g("level", 7))
        w.i32(g("extra", 5))
        w.u8(g("b1", 1))
        for name in ("t1", "t2", "t3"):
            w.text(g(name, name))
        w.u8(g("b2", 2))
        w.u8(g("b3", 3))
        w.i32(g("i1", 11))
        w.i32(g("i2", 12))
        w.text(g("t4", "t4"))
    elif cmd == PING and ok:
        w.u64(g("value", 7))
        w.u8(g("flag", 1))
        w.text(g("text", "pong"))
        w.u8(g("status", 0))
    elif cmd == LOGIN_VIP and ok:
        w.u8(g("vip_flag", 1))
        w.i32(g("vip_field", 9))
        w.i16(g("grade", 3))
        w.i32(g("i1", 21))
        w.i32(g("i2", 22))
        w.text(g("t1", "vip"))
        w.text(g("t2", "gold"))
        w.u8(g("b1", 1))
        w.u8(g("b2", 2))
        w.i32(g("i3", 23))
    elif cmd == PORTAL:
        servers = g("servers", [])
        w.i32(g("n", len(servers)))
        for address, port in servers:
            w.text(address)
            w.i16(int(port))
    body = bytes(w.out)
    head = struct.pack("<iiiih", 100, spec.get("seq", seq), 6 + len(body), 0, 0)
    out = head + body
    cut = g("truncate", 0)
    if cut:
        out = out[:len(out) - cut]
    return out + b"x" * max(0, g("pad_to", 0) - len(out))


class Script:
    def __init__(self, script):
        self.users = script.get("users", {})
        self.replies = {int(k): list(v) for k, v in script.get("replies", {}).items()}
        self.used = {}
        self.lock = threading.Lock()

    def next_spec(self, cmd):
        with self.lock:
            specs = self.replies.get(cmd)
            if not specs:
                return None
            i = self.used.get(cmd, 0)
            self.used[cmd] = i + 1
            return specs[min(i, len(specs) - 1)]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def log_request_line(self, entry):
        with self.server.log_lock:
            if self.server.log:
                self.server.log.write(json.dumps(entry, sort_keys=True) + "\n")
                self.server.log.flush()

    def do_GET(self):
        self.log_request_line({"method": "GET", "path": self.path})
        self.send_response(200)
        self.send_header("Content-Type", "image/jpeg")
        self.send_header("Content-Length", str(len(AVATAR_JPEG)))
        self.end_headers()
        self.wfile.write(AVATAR_JPEG)

    def do_POST(self):
        size = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(size) if size > 0 else b""
        script = self.server.script
        try:
            req = decode_request(body, self.server.key, script.users)
        except Short as e:
            self.log_request_line({"method": "POST", "error": str(e), "size": len(body)})
            self.send_error(400)
            return
        req["method"] = "POST"
        self.log_request_line(req)
        cmd = req["command"]
        spec = script.next_spec(cmd)
        if spec is None:
            spec = {}
        # A login whose password does not check out is refused unless the
        # script names the result.
        if cmd == LOGIN and "result" not in spec and not (req.get("rsa_ok") and req.get("digest_ok")):
            spec = {"result": 3}
        port = str(self.server.server_address[1])
        spec = json.loads(json.dumps(spec).replace("{port}", port))
        if spec.get("delay"):
            time.sleep(spec["delay"])
        if spec.get("drop"):
            self.close_connection = True
            self.connection.close()
            return
        reply = encode_reply(cmd, spec, req["seq"])
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def option(args, name, default=None):
    if name in args:
        i = args.index(name)
        if i + 1 < len(args):
            return args[i + 1]
    return default


def serve(args):
    script = {}
    if option(args, "--script"):
        with open(option(args, "--script")) as f:
            script = json.load(f)
    server = Server(("127.0.0.1", int(option(args, "--port", "0"))), Handler)
    server.script = Script(script)
    server.key = read_key(option(args, "--key")) if option(args, "--key") else None
    server.log = open(option(args, "--log"), "a") if option(args, "--log") else None
    server.log_lock = threading.Lock()

    def stop(*_):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    threading.Timer(float(option(args, "--time-limit", "300")), stop).start()

    def watch_stdin():
        while sys.stdin.buffer.read(4096):
            pass
        stop()

    threading.Thread(target=watch_stdin, daemon=True).start()
    print("ready %d" % server.server_address[1], flush=True)
    server.serve_forever(poll_interval=0.05)
    server.server_close()
    for t in threading.enumerate():
        if isinstance(t, threading.Timer):
            t.cancel()


def main():
    args = sys.argv[1:]
    if not args:
        print(__doc__, file=sys.stderr)
        return 2
    mode = args[0]
    if mode == "serve":
        serve(args)
        return 0
    if mode == "decode-request":
        key = read_key(option(args, "--key")) if option(args, "--key") else None
        users = json.loads(option(args, "--users")) if option(args, "--users") else None
        try:
            req = decode_request(sys.stdin.buffer.read(), key, users)
        except Short as e:
            print("error=%s" % e)
            return 1
        for k in sorted(req):
            print("%s=%s" % (k, req[k]))
        return 0
    if mode == "encode-reply":
        spec = json.loads(option(args, "--spec", "{}"))
        sys.stdout.write(encode_reply(int(option(args, "--command")), spec).hex() + "\n")
        return 0
    if mode == "encode-replies":
        with open(option(args, "--file")) as f:
            for cmd, spec in json.load(f):
                sys.stdout.write(encode_reply(int(cmd), spec).hex() + "\n")
        return 0
    print("unknown mode %s" % mode, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
