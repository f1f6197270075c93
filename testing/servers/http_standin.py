#!/usr/bin/python3
"""Small HTTP stand-in for the task manager's transfers, on 127.0.0.1.

  http_standin.py --port 0 [--time-limit S]

Prints "ready <port>" once it listens; ends on SIGTERM, when its standard input
closes, or after the time limit. Routes:
  POST /echo            200 with the request body (and its Content-Encoding)
  GET  /cookie          200 "ok" with Set-Cookie: session=abc123; Path=/
  GET  /slow?bytes=N&pieces=K&delay_ms=D   N bytes in K pieces, D ms apart
  GET  /drop?bytes=N    announces 2N bytes, sends N, closes the connection
  GET  /status/CODE     that status with a short body
  GET  /chunked?bytes=N N bytes with chunked transfer coding
"""
import argparse
import http.server
import os
import signal
import socketserver
import sys
import threading
import time
import urllib.parse


def body_of(n):
    return bytes((i * 7) & 0xFF for i in range(n))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, status, body, extra=()):
        self.send_response(status)
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        data = self.rfile.read(length)
        # Requests may name their target in absolute form (RFC 7230 5.3.2).
        if urllib.parse.urlsplit(self.path).path == "/echo":
            extra = []
            if self.headers.get("Content-Encoding"):
                extra.append(("Content-Encoding", self.headers["Content-Encoding"]))
            self.send_body(200, data, extra)
        else:
            self.send_body(404, b"no such route")

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = {k: int(v[0]) for k, v in urllib.parse.parse_qs(url.query).items()}
        if url.path == "/cookie":
            self.send_body(200, b"ok", [("Set-Cookie", "session=abc123; Path=/")])
        elif url.path == "/slow":
            n = query.get("bytes", 1000)
            pieces = max(1, query.get("pieces", 4))
            delay = query.get("delay_ms", 50) / 1000.0
            body = body_of(n)
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            step = (n + pieces - 1) // pieces
            for at in range(0, n, step):
                self.wfile.write(body[at:at + step])
                self.wfile.flush()
                time.sleep(delay)
        elif url.path == "/drop":
            n = query.get("bytes", 1000)
            self.send_response(200)
            self.send_header("Content-Length", str(2 * n))
            self.end_headers()
            self.wfile.write(body_of(n))
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(2)
        elif url.path.startswith("/status/"):
            code = int(url.path[len("/status/"):])
            self.send_body(code, b"status %d" % code)
        elif url.path == "/chunked":
            body = body_of(query.get("bytes", 1000))
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for at in range(0, len(body), 700):
                piece = body[at:at + 700]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.send_body(404, b"no such route")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    # Tests open many connections at once; a short accept queue overflows on
    # a busy machine and the kernel's SYN cookies can then reset a connection.
    request_queue_size = 128


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--time-limit", type=float, default=300)
    args = parser.parse_args()
    server = Server(("127.0.0.1", args.port), Handler)
    signal.signal(signal.SIGTERM, lambda *a: os._exit(0))

    def watch_stdin():
        sys.stdin.read()
        os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    threading.Timer(args.time_limit, lambda: os._exit(0)).start()
    print("ready %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
