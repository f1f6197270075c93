#!/usr/bin/python3
"""A lossy link between two network namespaces, for benchmarks that compare
transports over the same impairment (TCP and UDP cross it alike).

Two namespaces, <prefix>a (10.77.0.1) and <prefix>b (10.77.0.2), each get a
TUN device; this process forwards every IP packet from one to the other,
dropping, duplicating, reordering and delaying by a seeded random generator.
Needs root, network namespaces and /dev/net/tun.

    lossy_link.py [--port 0] [--prefix kxll] [--seed N] [--loss P] [--dup P]
                  [--reorder P] [--delay-ms MS] [--time-limit S]

Prints "ready 0 <namespace a> <namespace b>" once packets flow, and on exit
(SIGTERM, standard input closed or the time limit) one line of counters,
"counters forwarded=N dropped=N duplicated=N reordered=N", after removing
the namespaces. Prints "skip: <reason>" and exits 3 where it cannot run.
"""
import argparse
import fcntl
import heapq
import os
import random
import select
import signal
import struct
import subprocess
import sys
import time

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000
ADDR = {"a": "10.77.0.1", "b": "10.77.0.2"}


def ip(*args):
    subprocess.run(["ip"] + list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def open_tun(name):
    fd = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    return fd


def cleanup(prefix):
    for side in "ab":
        subprocess.run(["ip", "netns", "del", prefix + side], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["ip", "link", "del", prefix + side], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def setup(prefix):
    fds = {}
    cleanup(prefix)
    for side in "ab":
        ns, dev = prefix + side, prefix + side
        ip("netns", "add", ns)
        ip("tuntap", "add", "dev", dev, "mode", "tun")
        fds[side] = open_tun(dev)
        ip("link", "set", dev, "netns", ns)
        ip("-n", ns, "link", "set", "lo", "up")
        ip("-n", ns, "addr", "add", ADDR[side] + "/32", "dev", dev)
        ip("-n", ns, "link", "set", dev, "up")
        other = ADDR["b" if side == "a" else "a"]
        ip("-n", ns, "route", "add", other + "/32", "dev", dev)
    return fds


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--prefix", default="kxll")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--loss", type=float, default=0.0)
    p.add_argument("--dup", type=float, default=0.0)
    p.add_argument("--reorder", type=float, default=0.0)
    p.add_argument("--delay-ms", type=float, default=0.0)
    p.add_argument("--time-limit", type=float, default=600.0)
    a = p.parse_args()
    if os.geteuid() != 0 or not os.path.exists("/dev/net/tun"):
        print("skip: needs root and /dev/net/tun", flush=True)
        return 3
    try:
        fds = setup(a.prefix)
    except (OSError, subprocess.CalledProcessError) as e:
        cleanup(a.prefix)
        print("skip: cannot make namespaces and TUN devices (%s)" % str(e).strip(), flush=True)
        return 3
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    rng = random.Random(a.seed)
    counters = {"forwarded": 0, "dropped": 0, "duplicated": 0, "reordered": 0}
    queue = []  # (due, order, fd, packet)
    order = 0
    to = {fds["a"]: fds["b"], fds["b"]: fds["a"]}
    print("ready 0 %sa %sb" % (a.prefix, a.prefix), flush=True)
    deadline = time.monotonic() + a.time_limit
    watch = [fds["a"], fds["b"], sys.stdin.fileno()]
    try:
        while not stop and time.monotonic() < deadline:
            now = time.monotonic()
            wait = max(0.0, queue[0][0] - now) if queue else 0.1
            try:
                readable, _, _ = select.select(watch, [], [], min(wait, 0.1))
            except InterruptedError:
                continue
            if sys.stdin.fileno() in readable:
                if not os.read(sys.stdin.fileno(), 4096):
                    break
            for fd in (fds["a"], fds["b"]):
                if fd not in readable:
                    continue
                for _ in range(64):
                    try:
                        packet = os.read(fd, 65536)
                    except BlockingIOError:
                        break
                    if rng.random() < a.loss:
                        counters["dropped"] += 1
                        continue
                    copies = 2 if rng.random() < a.dup else 1
                    if copies == 2:
                        counters["duplicated"] += 1
                    for _ in range(copies):
                        delay = a.delay_ms
                        if rng.random() < a.reorder:
                            delay += 1 + rng.uniform(0, 5)
                            counters["reordered"] += 1
                        order += 1
                        heapq.heappush(queue, (time.monotonic() + delay / 1000.0, order, to[fd], packet))
            now = time.monotonic()
            while queue and queue[0][0] <= now:
                _, _, fd, packet = heapq.heappop(queue)
                try:
                    os.write(fd, packet)
                    counters["forwarded"] += 1
                except OSError:
                    counters["dropped"] += 1
    finally:
        cleanup(a.prefix)
        print("counters " + " ".join("%s=%d" % kv for kv in counters.items()), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
