#!/usr/bin/python3
"""A real FTP server (Debian's python3-pyftpdlib) on 127.0.0.1 for tests and benchmarks.

  ftp_pyftpd.py --port 0 --root DIR [--user NAME:PASSWORD:DIR] [--log FILE]
                [--no-abor] [--time-limit S]

The root is served read-only to anonymous users; --user adds an account with
its own read-only home. Every command line the server receives is appended to
the log file (one line each, "PASS" arguments included: test accounts only).
--no-abor answers ABOR with 502. Prints "ready <port>" once it listens; ends
on SIGTERM, when its standard input closes, or after the time limit.
"""
import argparse
import logging
import os
import signal
import sys
import threading

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--root", required=True)
    parser.add_argument("--user", action="append", default=[])
    parser.add_argument("--log")
    parser.add_argument("--no-abor", action="store_true")
    parser.add_argument("--time-limit", type=float, default=300)
    args = parser.parse_args()
    logging.disable(logging.CRITICAL)

    authorizer = DummyAuthorizer()
    authorizer.add_anonymous(args.root)
    for spec in args.user:
        name, password, home = spec.split(":", 2)
        authorizer.add_user(name, password, home, perm="elr")

    log = open(args.log, "a", buffering=1) if args.log else None

    class Handler(FTPHandler):
        def pre_process_command(self, line, cmd, arg):
            if log:
                log.write(line + "\n")
            return super().pre_process_command(line, cmd, arg)

        def ftp_ABOR(self, line):
            if args.no_abor:
                self.respond("502 ABOR not implemented.")
                return
            return super().ftp_ABOR(line)

    Handler.authorizer = authorizer
    Handler.passive_ports = None
    Handler.banner = "stand-in ready"
    server = FTPServer(("127.0.0.1", args.port), Handler)
    signal.signal(signal.SIGTERM, lambda *a: os._exit(0))

    def watch_stdin():
        sys.stdin.read()
        os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    threading.Timer(args.time_limit, lambda: os._exit(0)).start()
    print("ready %d" % server.address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
