#!/usr/bin/python3
"""Far end of the engine's HTTP tunnel, for tests.

Reads the tunnel's requests ("POST /p2p/index.html" with a Content-Length
body, "GET /p2p/index.html") on 127.0.0.1 and answers each with the next
scripted response. Prints "ready <port>" once it listens; logs every request
to --log as "POST <length> <body hex> <host>" or "GET <host>"; ends on SIGTERM, when its
standard input closes, or after --time-limit seconds.

With --relay PORT it is instead the far end of a real tunnel: each
connection gets its own plain TCP connection to 127.0.0.1:PORT (a peer's
listener), every POST body is written there, and every request is answered
with one response whose body holds what came back from there meanwhile
(waiting up to 200 ms for some; an empty body when nothing came).

--script is a JSON list, one entry per request in arrival order (over all
connections); null or a missing entry sends nothing. An entry is an object:
  body       response body (text; bytes 0-255 as code points)
  no_length  leave out the Content-Length line
  length     Content-Length to announce instead of the body's length
  head_size  pad the head with an X-Pad line to exactly this many bytes
  raw        send this text as it stands instead of a built response
  split      sizes of the pieces the response bytes are written in
  delay_ms   pause between pieces (default 50)
  more       further entries sent right after this one, unasked
"""
import argparse
import asyncio
import json
import os
import signal
import sys


def build(entry):
    if "raw" in entry:
        return entry["raw"].encode("latin-1")
    body = entry.get("body", "").encode("latin-1")
    lines = ["HTTP/1.1 200 OK"]
    if not entry.get("no_length"):
        lines.append("Content-Length: %d" % entry.get("length", len(body)))
    head = "\r\n".join(lines) + "\r\n"
    if "head_size" in entry:
        pad = entry["head_size"] - len(head) - len("X-Pad: \r\n") - 2
        if pad < 0:
            raise ValueError("head_size too small")
        head += "X-Pad: " + "a" * pad + "\r\n"
    head += "\r\n"
    return head.encode("latin-1") + body


class Peer:
    def __init__(self, script, log_path):
        self.script = list(script)
        self.next = 0
        self.log_path = log_path

    def log(self, line):
        if self.log_path:
            with open(self.log_path, "a") as f:
                f.write(line + "\n")

    def take(self):
        entry = self.script[self.next] if self.next < len(self.script) else None
        self.next += 1
        return entry

    async def send(self, writer, entry):
        data = build(entry)
        sizes = entry.get("split") or [len(data)]
        delay = entry.get("delay_ms", 50) / 1000.0
        pos = 0
        for i, size in enumerate(sizes):
            if pos >= len(data):
                break
            piece = data[pos:pos + size] if i < len(sizes) - 1 else data[pos:]
            pos += len(piece)
            writer.write(piece)
            await writer.drain()
            if pos < len(data):
                await asyncio.sleep(delay)
        for extra in entry.get("more", []):
            await asyncio.sleep(entry.get("delay_ms", 50) / 1000.0)
            await self.send(writer, extra)

    async def serve(self, reader, writer):
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                text = head.decode("latin-1")
                method = text.split(" ", 1)[0]
                length = 0
                host = ""
                for line in text.split("\r\n")[1:]:
                    name, _, value = line.partition(":")
                    if name.strip().lower() == "content-length":
                        length = int(value.strip())
                    elif name.strip().lower() == "host":
                        host = value.strip()
                body = await reader.readexactly(length) if length else b""
                if method == "POST":
                    self.log("POST %d %s %s" % (length, body.hex(), host))
                else:
                    self.log("%s %s" % (method, host))
                entry = self.take()
                if entry is not None:
                    await self.send(writer, entry)
        except (asyncio.IncompleteReadError, ConnectionError, asyncio.LimitOverrunError):
            pass
        finally:
            writer.close()


class Relay:
    def __init__(self, port, log_path):
        self.port = port
        self.log_path = log_path

    def log(self, line):
        if self.log_path:
            with open(self.log_path, "a") as f:
                f.write(line + "\n")

    async def serve(self, reader, writer):
        pending = bytearray()
        arrived = asyncio.Event()
        try:
            up_reader, up_writer = await asyncio.open_connection("127.0.0.1", self.port)
        except OSError:
            writer.close()
            return

        async def pull():
            while True:
                data = await up_reader.read(65536)
                if not data:
                    break
                pending.extend(data)
                arrived.set()

        puller = asyncio.ensure_future(pull())
        try:
            while True:
                head = (await reader.readuntil(b"\r\n\r\n")).decode("latin-1")
                method = head.split(" ", 1)[0]
                length = 0
                for line in head.split("\r\n")[1:]:
                    name, _, value = line.partition(":")
                    if name.strip().lower() == "content-length":
                        length = int(value.strip())
                body = await reader.readexactly(length) if length else b""
                self.log("%s %d" % (method, length))
                if body:
                    up_writer.write(body)
                    await up_writer.drain()
                if not pending:
                    arrived.clear()
                    try:
                        await asyncio.wait_for(arrived.wait(), 0.2)
                    except asyncio.TimeoutError:
                        pass
                out = bytes(pending)
                del pending[:]
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(out) + out)
                await writer.drain()
                if puller.done() and not pending:
                    break
        except (asyncio.IncompleteReadError, ConnectionError, asyncio.LimitOverrunError):
            pass
        finally:
            puller.cancel()
            up_writer.close()
            writer.close()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--script", default="[]")
    parser.add_argument("--log", default="")
    parser.add_argument("--time-limit", type=float, default=120)
    parser.add_argument("--relay", type=int, default=0)
    args = parser.parse_args()

    peer = Relay(args.relay, args.log) if args.relay else Peer(json.loads(args.script), args.log)
    server = await asyncio.start_server(peer.serve, "127.0.0.1", args.port)
    port = server.sockets[0].getsockname()[1]
    print("ready %d" % port, flush=True)
    # The test reads one line; later output would go to a closed pipe.
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    os.close(devnull)

    done = asyncio.get_running_loop().create_future()
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, lambda: done.done() or done.set_result(None))
    loop.add_reader(0, lambda: os.read(0, 4096) or (done.done() or done.set_result(None)))
    try:
        await asyncio.wait_for(done, args.time_limit)
    except asyncio.TimeoutError:
        pass
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
