#!/usr/bin/python3
"""Raw HTTP client for the upload server tests.

Reads a JSON list of requests from stdin, each {"send": text, "source": addr
(optional), "chunks": [text, ...] (optional, sent one by one), "drop": true
(optional: close right after sending, reading nothing)}; text is
latin-1. Sends each on its own connection and reads until the server closes
it. Prints each reply as "<length>\n<bytes>", or "-1\n" when the connection
could not be made.
"""
import json
import socket
import sys


def exchange(port, item):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(20)
    if item.get("source"):
        s.bind((item["source"], 0))
    try:
        s.connect(("127.0.0.1", port))
    except OSError:
        return None
    chunks = item.get("chunks") or [item.get("send", "")]
    try:
        for c in chunks:
            s.sendall(c.encode("latin-1"))
    except OSError:
        pass
    if item.get("drop"):
        s.close()
        return b""
    data = b""
    try:
        while True:
            b = s.recv(65536)
            if not b:
                break
            data += b
    except OSError:
        pass
    s.close()
    return data


def main():
    port = int(sys.argv[1])
    items = json.load(sys.stdin)
    out = sys.stdout.buffer
    for i in items:
        r = exchange(port, i)
        out.write(b"-1\n" if r is None else b"%d\n" % len(r) + r)
    out.flush()


if __name__ == "__main__":
    main()
