#!/usr/bin/python3
"""A lossy UDP relay between two endpoints, for transport tests.

Datagrams from the target go back to the last other sender (the client);
datagrams from anyone else go to the target. Each datagram may be dropped,
duplicated, held back behind later ones (reordered) or delayed, by a seeded
random generator, so a run can be repeated.

    lossy_relay.py --port 0 --target 127.0.0.1:PORT [--seed N] [--loss P]
                   [--dup P] [--reorder P] [--delay-ms MS] [--jitter-ms MS]
                   [--time-limit S]

Prints "ready <port>", then on exit (SIGTERM, standard input closed or the
time limit) one line of counters:
"counters forwarded=N dropped=N duplicated=N reordered=N".
"""
import argparse
import asyncio
import random
import signal
import sys


class Relay(asyncio.DatagramProtocol):
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        host, port = args.target.rsplit(":", 1)
        self.target = (host, int(port))
        self.client = None
        self.transport = None
        self.counters = {"forwarded": 0, "dropped": 0, "duplicated": 0, "reordered": 0}

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        if addr == self.target:
            if self.client is None:
                return
            to = self.client
        else:
            self.client = addr
            to = self.target
        a = self.args
        if self.rng.random() < a.loss:
            self.counters["dropped"] += 1
            return
        copies = 2 if self.rng.random() < a.dup else 1
        if copies == 2:
            self.counters["duplicated"] += 1
        for _ in range(copies):
            delay = a.delay_ms
            if a.jitter_ms:
                delay += self.rng.uniform(0, a.jitter_ms)
            if self.rng.random() < a.reorder:
                # Held back long enough for later datagrams to pass it.
                delay += 2 + self.rng.uniform(0, 8)
                self.counters["reordered"] += 1
            self.counters["forwarded"] += 1
            if delay <= 0:
                self.transport.sendto(data, to)
            else:
                asyncio.get_running_loop().call_later(delay / 1000.0, self.send, data, to)

    def send(self, data, to):
        if not self.transport.is_closing():
            self.transport.sendto(data, to)


async def main(args):
    loop = asyncio.get_running_loop()
    done = loop.create_future()

    def stop():
        if not done.done():
            done.set_result(None)

    loop.add_signal_handler(signal.SIGTERM, stop)
    loop.add_signal_handler(signal.SIGINT, stop)
    loop.add_reader(sys.stdin.fileno(), lambda: stop() if not sys.stdin.buffer.read1(4096) else None)
    loop.call_later(args.time_limit, stop)
    transport, relay = await loop.create_datagram_endpoint(lambda: Relay(args), local_addr=("127.0.0.1", args.port))
    print("ready %d" % transport.get_extra_info("sockname")[1], flush=True)
    await done
    transport.close()
    print("counters " + " ".join("%s=%d" % kv for kv in relay.counters.items()), flush=True)


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--target", required=True)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--loss", type=float, default=0.0)
    p.add_argument("--dup", type=float, default=0.0)
    p.add_argument("--reorder", type=float, default=0.0)
    p.add_argument("--delay-ms", type=float, default=0.0)
    p.add_argument("--jitter-ms", type=float, default=0.0)
    p.add_argument("--time-limit", type=float, default=600.0)
    asyncio.run(main(p.parse_args()))
