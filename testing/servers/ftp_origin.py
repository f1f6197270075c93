#!/usr/bin/python3
"""A scripted FTP server (asyncio) on 127.0.0.1 with the faults the FTP pipe must meet.

  ftp_origin.py --port 0 --root DIR [--log FILE] [--time-limit S] [fault ...]

Serves the files under DIR read-only in passive mode to any log-in; every
command line it receives is appended to the log file. Faults:
  --split             every reply goes out in two writes, split inside its line
  --no-rest-feat      FEAT lists no REST
  --feat-502 / --mdtm-502 / --rest-502   answer that command with 502
  --size-letter       SIZE answers "213 12a4"
  --no-size           SIZE answers 550 (the size comes with the 150 text)
  --line-451          a "451" line goes before the 331
  --abor-426          ABOR during a transfer answers 426 and then 226
  --cwd-550-dir D     CWD to anything but D answers "550 D: No such directory."
  --pasv-bad          227 without its address
  --pasv-host H       227 names host H (dotted) in place of 127.0.0.1
  --silent-data       data connections are accepted and left silent
  --size-short N      SIZE answers N bytes less than the file has (150 tells the truth)
  --answer-500 CMD    CMD is answered "500 Unknown command." (repeatable)
  --always-331        every command is answered "331 Password required."
  --data-cut N        a transfer sends N bytes, closes its data connection and
                      answers 226 as if the file ended there
Prints "ready <port>"; ends on SIGTERM, when its standard input closes, or after
the time limit.
"""
import argparse
import asyncio
import os
import signal
import sys
import threading


class Session:
    def __init__(self, args, reader, writer):
        self.args = args
        self.reader = reader
        self.writer = writer
        self.cwd = "/"
        self.rest = 0
        self.pasv_server = None
        self.data_conn = asyncio.get_running_loop().create_future()
        self.transfer = None

    async def reply(self, text):
        data = (text + "\r\n").encode("latin-1")
        if self.args.split and len(data) > 4:
            self.writer.write(data[:5])
            await self.writer.drain()
            await asyncio.sleep(0.05)
            self.writer.write(data[5:])
        else:
            self.writer.write(data)
        await self.writer.drain()

    def path_of(self, name):
        joined = os.path.normpath(os.path.join(self.cwd, name))
        if not joined.startswith("/"):
            joined = "/" + joined
        return os.path.join(self.args.root, joined.lstrip("/"))

    async def open_pasv(self):
        if self.pasv_server:
            self.pasv_server.close()
        self.data_conn = asyncio.get_running_loop().create_future()
        future = self.data_conn

        async def accepted(reader, writer):
            if not future.done():
                future.set_result((reader, writer))
            else:
                writer.close()

        self.pasv_server = await asyncio.start_server(accepted, "127.0.0.1", 0)
        port = self.pasv_server.sockets[0].getsockname()[1]
        return port

    async def send_file(self, path, start):
        try:
            reader, writer = await asyncio.wait_for(self.data_conn, 10)
        except asyncio.TimeoutError:
            await self.reply("425 No data connection.")
            return
        if self.args.silent_data:
            await asyncio.sleep(3600)
            return
        try:
            with open(path, "rb") as f:
                f.seek(start)
                left = self.args.data_cut or float("inf")
                while left > 0:
                    chunk = f.read(int(min(left, 65536)))
                    if not chunk:
                        break
                    left -= len(chunk)
                    writer.write(chunk)
                    await writer.drain()
            writer.close()
            await self.reply("226 Transfer complete.")
        except (ConnectionError, asyncio.CancelledError):
            writer.close()
            raise

    async def command(self, line):
        cmd, _, arg = line.partition(" ")
        cmd = cmd.upper()
        a = self.args
        if a.always_331:
            await self.reply("331 Password required.")
            return
        if cmd in a.answer_500:
            await self.reply("500 Unknown command.")
            return
        if cmd == "USER":
            if a.line_451:
                await self.reply("451 Local error, ignore.")
            await self.reply("331 Password required.")
        elif cmd == "PASS":
            await self.reply("230 Logged in.")
        elif cmd == "FEAT":
            if a.feat_502:
                await self.reply("502 No FEAT.")
            elif a.no_rest_feat:
                await self.reply("211-Features:\r\n MDTM\r\n SIZE\r\n211 End")
            else:
                await self.reply("211-Features:\r\n MDTM\r\n REST STREAM\r\n SIZE\r\n211 End")
        elif cmd == "CWD":
            target = os.path.normpath(os.path.join(self.cwd, arg))
            if a.cwd_550_dir and target.rstrip("/") != a.cwd_550_dir.rstrip("/"):
                await self.reply("550 %s: No such directory." % a.cwd_550_dir)
            elif os.path.isdir(self.path_of(arg)):
                self.cwd = target
                await self.reply("250 Directory changed.")
            else:
                await self.reply("550 No such directory.")
        elif cmd == "TYPE":
            await self.reply("200 Type set.")
        elif cmd == "MDTM":
            await self.reply("502 No MDTM." if a.mdtm_502 else "213 20260101000000")
        elif cmd == "SIZE":
            path = self.path_of(arg)
            if a.size_letter:
                await self.reply("213 12a4")
            elif a.no_size or not os.path.isfile(path):
                await self.reply("550 No size.")
            else:
                await self.reply("213 %d" % (os.path.getsize(path) - a.size_short))
        elif cmd == "PASV":
            port = await self.open_pasv()
            if a.pasv_bad:
                await self.reply("227 Entering Passive Mode.")
                return
            host = (a.pasv_host or "127.0.0.1").replace(".", ",")
            await self.reply("227 Entering Passive Mode (%s,%d,%d)." % (host, port >> 8, port & 255))
        elif cmd == "REST":
            if a.rest_502:
                await self.reply("502 No REST.")
            else:
                self.rest = int(arg)
                await self.reply("350 Restarting at %d." % self.rest)
        elif cmd == "RETR":
            path = self.path_of(arg)
            if not os.path.isfile(path):
                await self.reply("550 No such file.")
                return
            await self.reply("150 Opening BINARY mode data connection for %s (%d bytes)." %
                             (arg, os.path.getsize(path)))
            start, self.rest = self.rest, 0
            self.transfer = asyncio.ensure_future(self.send_file(path, start))
        elif cmd == "ABOR":
            if self.transfer and not self.transfer.done():
                self.transfer.cancel()
                if self.data_conn.done():
                    self.data_conn.result()[1].close()
                await self.reply("426 Transfer aborted.")
                await self.reply("226 Abort successful.")
            else:
                await self.reply("226 Nothing to abort." if a.abor_426 else "225 No transfer.")
        elif cmd == "QUIT":
            if self.transfer and not self.transfer.done():
                self.transfer.cancel()
                await self.reply("426 Transfer aborted.")
            await self.reply("221 Goodbye.")
            self.writer.close()
        else:
            await self.reply("502 Not implemented.")

    async def run(self):
        await self.reply("220 stand-in ready")
        try:
            while True:
                raw = await self.reader.readline()
                if not raw:
                    break
                line = raw.decode("latin-1").rstrip("\r\n")
                if self.args.log:
                    with open(self.args.log, "a") as log:
                        log.write(line + "\n")
                await self.command(line)
        except (ConnectionError, asyncio.CancelledError):
            pass
        finally:
            if self.transfer:
                self.transfer.cancel()
            if self.pasv_server:
                self.pasv_server.close()
            self.writer.close()


async def serve(args):
    async def session(reader, writer):
        await Session(args, reader, writer).run()

    server = await asyncio.start_server(session, "127.0.0.1", args.port)
    print("ready %d" % server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--root", required=True)
    parser.add_argument("--log")
    parser.add_argument("--time-limit", type=float, default=300)
    parser.add_argument("--split", action="store_true")
    parser.add_argument("--no-rest-feat", action="store_true")
    parser.add_argument("--feat-502", action="store_true")
    parser.add_argument("--mdtm-502", action="store_true")
    parser.add_argument("--rest-502", action="store_true")
    parser.add_argument("--size-letter", action="store_true")
    parser.add_argument("--no-size", action="store_true")
    parser.add_argument("--line-451", action="store_true")
    parser.add_argument("--abor-426", action="store_true")
    parser.add_argument("--cwd-550-dir")
    parser.add_argument("--pasv-bad", action="store_true")
    parser.add_argument("--pasv-host")
    parser.add_argument("--silent-data", action="store_true")
    parser.add_argument("--size-short", type=int, default=0)
    parser.add_argument("--answer-500", action="append", default=[], type=str.upper)
    parser.add_argument("--always-331", action="store_true")
    parser.add_argument("--data-cut", type=int, default=0)
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *a: os._exit(0))

    def watch_stdin():
        sys.stdin.read()
        os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    threading.Timer(args.time_limit, lambda: os._exit(0)).start()
    asyncio.run(serve(args))


if __name__ == "__main__":
    main()
