#!/usr/bin/python3
"""A scripted HTTP origin on 127.0.0.1 for the engine's HTTP pipe tests.

  http_origin.py --port 0 [--log FILE] [--time-limit S]

Prints "ready <port>" once it listens; ends on SIGTERM, when its standard input
closes, or after the time limit. Each request is answered by the script of its
path; the n-th request to one URL (counted from 1) may get another answer.
With --log every request goes to FILE as one line: the request line, then
" | " and its Range header (or "-").

The body of every file is bytes((i * 7) & 0xFF) for i in 0..size-1.

  /junk?size=N          junk lines before "HTTP/", then the file
  /long-header          1,100 header bytes and never the blank line
  /split-header?size=N  the file, its header sent one byte per write
  /chunked              "hello" + "abc" as chunks of 5 and 3, split across writes
  /chunked-cut          chunks of 5 and 3 and a close before the zero chunk
  /chunk-line?width=W[&split=1]  "hello" in one chunk whose size line has W
                        characters; split: the chunks come 50 ms after the header
  /changing?size=N&grow=K  ranges of a file of N bytes; from the second
                        request on the file has N + K bytes
  /ignore-range?size=N  206 with the whole file whatever the Range asks
  /empty                200 with Content-Length: 0
  /cookies              200 "ok" with Set-Cookie lines a=1, b=2 and c=3
  /silent               reads the request and never answers
  /early-close?size=N   announces N bytes, sends half of them and closes
  /silent-body?size=N   a header that announces N bytes, then nothing
  /versioned?size=N&from=K[&rate=B]  the file with Range and If-Range support,
                        ETag and Last-Modified, at B bytes per second; from the
                        K-th request on it is version 2: same size, other
                        bytes, another ETag and Last-Modified; with drift=1
                        the bytes stay and every answer has an ETag of its own
  /file?size=N          the file, with Range support
"""
import argparse
import asyncio
import os
import signal
import sys
import time
import urllib.parse


def body_of(n, version=1):
    unit = bytes(((i * 7) + (version - 1) * 101) & 0xFF for i in range(256))
    return (unit * (n // 256 + 1))[:n]


class Origin:
    def __init__(self, log_path):
        self.log_path = log_path
        self.counts = {}
        self.bodies = {}

    def log(self, request_line, range_header):
        if not self.log_path:
            return
        with open(self.log_path, "a") as f:
            f.write("%s | %s\n" % (request_line, range_header or "-"))

    async def handle(self, reader, writer):
        try:
            while True:
                try:
                    head = await reader.readuntil(b"\r\n\r\n")
                except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
                    return
                lines = head.decode("latin-1").split("\r\n")
                request_line = lines[0]
                headers = {}
                for line in lines[1:]:
                    if ":" in line:
                        name, value = line.split(":", 1)
                        headers[name.strip().lower()] = value.strip()
                self.log(request_line, headers.get("range"))
                parts = request_line.split(" ")
                target = parts[1] if len(parts) > 1 else "/"
                if target.startswith("http://"):
                    target = "/" + target.split("/", 3)[3] if target.count("/") >= 3 else "/"
                url = urllib.parse.urlsplit(target)
                query = {k: int(v[0]) for k, v in urllib.parse.parse_qs(url.query).items()}
                self.counts[target] = self.counts.get(target, 0) + 1
                keep = await self.answer(url.path, query, self.counts[target], headers, writer)
                if not keep:
                    return
        finally:
            try:
                writer.close()
                await writer.wait_closed()
            except (ConnectionError, OSError):
                pass

    async def pieces(self, writer, parts, delay=0.01):
        for p in parts:
            writer.write(p)
            await writer.drain()
            await asyncio.sleep(delay)

    def versioned(self, size, version):
        key = (size, version)
        if key not in self.bodies:
            self.bodies[key] = body_of(size, version)
        return self.bodies[key]

    async def ranged(self, writer, data, range_header, ignore_range=False, extra="", rate=0):
        """200 or 206 for the file data, at `rate` bytes per second when not
        0; True keeps the connection."""
        total = len(data)
        start, end = 0, total - 1
        partial = False
        if range_header and range_header.startswith("bytes="):
            first, _, last = range_header[6:].partition("-")
            start = int(first) if first else 0
            end = min(int(last), total - 1) if last else total - 1
            partial = True
        if ignore_range:
            start, end, partial = 0, total - 1, False
        body = data[start:end + 1]
        if partial:
            head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes %d-%d/%d\r\n" % (start, end, total)
        else:
            head = "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\n"
        head += extra + "Content-Length: %d\r\n\r\n" % len(body)
        if not rate:
            writer.write(head.encode() + body)
            await writer.drain()
            return True
        writer.write(head.encode())
        piece = 16384
        for at in range(0, len(body), piece):
            writer.write(body[at:at + piece])
            await writer.drain()
            await asyncio.sleep(piece / rate)
        return True

    async def answer(self, path, query, nth, headers, writer):
        range_header = headers.get("range")
        size = query.get("size", 1000)
        if path == "/file":
            return await self.ranged(writer, body_of(size), range_header)
        if path == "/junk":
            writer.write(b"\r\nnoise\r\nmore noise ")
            await writer.drain()
            return await self.ranged(writer, body_of(size), range_header)
        if path == "/long-header":
            writer.write(b"HTTP/1.1 200 OK\r\nX-Long: " + b"a" * 1100)
            await writer.drain()
            await asyncio.sleep(3600)
            return False
        if path == "/split-header":
            head = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % size
            await self.pieces(writer, [head[i:i + 1] for i in range(len(head))], 0.001)
            writer.write(body_of(size))
            await writer.drain()
            return True
        if path in ("/chunked", "/chunked-cut"):
            head = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
            if path == "/chunked":
                await self.pieces(writer, [head + b"5\r\nhel", b"lo\r\n3", b"\r\nabc\r", b"\n0\r\n\r\n"])
                return True
            await self.pieces(writer, [head + b"5\r\nhello\r\n3\r\nab"])
            return False
        if path == "/chunk-line":
            width = query.get("width", 1)
            line = b"5".rjust(width, b"0")
            head = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
            rest = line + b"\r\nhello\r\n0\r\n\r\n"
            await self.pieces(writer, [head, rest] if query.get("split") else [head + rest], 0.05)
            return True
        if path == "/changing":
            grown = size + (query.get("grow", 0) if nth > 1 else 0)
            return await self.ranged(writer, body_of(grown), range_header)
        if path == "/ignore-range":
            data = body_of(size)
            head = b"HTTP/1.1 206 Partial Content\r\nContent-Length: %d\r\n\r\n" % len(data)
            writer.write(head + data)
            await writer.drain()
            return True
        if path == "/empty":
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
            await writer.drain()
            return True
        if path == "/cookies":
            writer.write(b"HTTP/1.1 200 OK\r\nSet-Cookie: a=1; Path=/\r\nSet-Cookie: b=2\r\n"
                         b"Set-Cookie: c=3; HttpOnly\r\nContent-Length: 2\r\n\r\nok")
            await writer.drain()
            return True
        if path == "/silent":
            await asyncio.sleep(3600)
            return False
        if path == "/silent-body":
            writer.write(b"HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: %d\r\n\r\n" % size)
            await writer.drain()
            await asyncio.sleep(3600)
            return False
        if path == "/versioned":
            version = 2 if nth >= query.get("from", 1) else 1
            if_range = headers.get("if-range")
            etag = '"v%d"' % version
            modified = "Thu, 0%d Jan 2026 00:00:00 GMT" % version
            if query.get("drift"):
                version, etag = 1, '"n%d"' % nth
            ignore = if_range is not None and if_range not in (etag, modified)
            return await self.ranged(writer, self.versioned(size, version), range_header, ignore,
                                     "ETag: %s\r\nLast-Modified: %s\r\n" % (etag, modified), query.get("rate", 0))
        if path == "/early-close":
            data = body_of(size)
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % size + data[:size // 2])
            await writer.drain()
            return False
        writer.write(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
        await writer.drain()
        return True


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--log", default="")
    parser.add_argument("--time-limit", type=float, default=300)
    args = parser.parse_args()
    origin = Origin(args.log)
    server = await asyncio.start_server(origin.handle, "127.0.0.1", args.port)
    port = server.sockets[0].getsockname()[1]
    print("ready %d" % port, flush=True)

    loop = asyncio.get_running_loop()
    done = loop.create_future()

    def finish():
        if not done.done():
            done.set_result(None)

    loop.add_signal_handler(signal.SIGTERM, finish)
    loop.add_reader(sys.stdin.fileno(), lambda: os.read(sys.stdin.fileno(), 4096) or finish())
    loop.call_later(args.time_limit, finish)
    await done
    server.close()
    os._exit(0)


if __name__ == "__main__":
    asyncio.run(main())
