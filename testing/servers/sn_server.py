#!/usr/bin/python3
"""Stand-in for the SN-lookup server and the SN servers of the peer transfer
layer, on the Python codec of the transfer-layer datagrams.

One UDP port serves the lookup (GET_PEERSN, GET_MYSN); one or two more are
SNs (PING_SN, ICALLSOMEONE, BROKER2_REQ, UDP_BROKER_REQ). Peers register by
the source address they are seen from (GET_MYSN, PING_SN); every address this
server sends out is one it observed, never one written in a request.

    sn_server.py --port 0 [--sns 1|2] [--peersn-version 59] [--icall-version 59]
                 [--time-limit S]

Prints "ready <lookup port> <sn port> [<sn port>]", then one line per datagram
received: "recv <type name> <peer id or -> <address>:<port>". Commands on
standard input, one per line:
    logout <peer id>          SN2NN_LOGOUT to that peer from its SN
    drop <type name> <count>  drop the next <count> datagrams of that type
    delay <ms>                delay every answer by <ms>
    notfound <peer id>        GET_PEERSN for it is answered "not found"
    version peersn|icall <v>  the version of GET_PEERSN_RESP or ICALLSOMEONE_RESP
Exits on SIGTERM, when standard input closes, or at the time limit.
"""
import argparse
import asyncio
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peer_codec  # noqa: E402

NAMES = {v: k for k, v in peer_codec.PTL_TYPES.items()}
NAMES[132] = "TRANSFER_LAYER_CONTROL"


def log(line):
    # Whoever started us may have stopped reading.
    try:
        print(line, flush=True)
    except (BrokenPipeError, OSError):
        pass


def sn_id(i):
    return "SNSERVER%08d" % (i + 1)


class Server:
    def __init__(self, args):
        self.args = args
        self.endpoints = []  # [lookup, sn1, sn2]
        self.peers = {}  # peer id -> (address, port, sn index)
        self.drops = {}
        self.delay_ms = 0
        self.not_found = set()
        self.versions = {"peersn": args.peersn_version, "icall": args.icall_version}

    def send(self, endpoint, name, fields, to, version=None):
        if version is not None:
            fields = dict(fields, version=version)
        data = peer_codec.encode_ptl(name, fields)
        if self.delay_ms:
            asyncio.get_running_loop().call_later(self.delay_ms / 1000.0, endpoint.sendto, data, to)
        else:
            endpoint.sendto(data, to)

    def sn_port(self, i):
        return self.endpoints[1 + i].get_extra_info("sockname")[1]

    def received(self, index, data, addr):
        try:
            f = peer_codec.decode_ptl(data)
        except Exception:  # noqa: BLE001 - a malformed datagram is dropped
            log("recv malformed - %s:%d" % addr)
            return
        name = NAMES.get(f["type"], str(f["type"]))
        log("recv %s %s %s:%d" % (name, f.get("peer_id", "-"), addr[0], addr[1]))
        if self.drops.get(name, 0) > 0:
            self.drops[name] -= 1
            return
        ep = self.endpoints[index]
        if index == 0 and name == "GET_PEERSN":
            pid = f["peer_id"]
            known = self.peers.get(pid)
            if known and pid not in self.not_found:
                self.send(ep, "GET_PEERSN_RESP", {"result": 1, "sn_peer_id": sn_id(known[2]), "sn_ip": "127.0.0.1",
                                                  "sn_port": self.sn_port(known[2]), "peer_id": pid}, addr,
                          self.versions["peersn"])
            else:
                self.send(ep, "GET_PEERSN_RESP", {"result": 0, "sn_peer_id": "0" * 16, "sn_ip": "0.0.0.0",
                                                  "sn_port": 0, "peer_id": pid}, addr, self.versions["peersn"])
        elif index == 0 and name == "GET_MYSN":
            sns = len(self.endpoints) - 1
            choice = 0
            if f.get("flag") == 1 and sns > 1 and f.get("lost_sn_peer_id") == sn_id(0):
                choice = 1
            self.peers[f["peer_id"]] = (addr[0], addr[1], choice)
            self.send(ep, "GET_MYSN_RESP", {"result": 1, "sn_peer_id": sn_id(choice), "sn_ip": "127.0.0.1",
                                            "sn_port": self.sn_port(choice)}, addr)
        elif index > 0 and name == "PING_SN":
            self.peers[f["peer_id"]] = (addr[0], addr[1], index - 1)
            self.send(ep, "PING_SN_RESP", {"sn_peer_id": sn_id(index - 1)}, addr)
        elif index > 0 and name == "ICALLSOMEONE":
            callee = self.peers.get(f["target"])
            if not callee:
                self.send(ep, "ICALLSOMEONE_RESP", {"sn_peer_id": sn_id(index - 1), "target": f["target"],
                                                    "reachable": 0}, addr, self.versions["icall"])
                return
            self.send(ep, "ICALLSOMEONE_RESP", {"sn_peer_id": sn_id(index - 1), "target": f["target"], "reachable": 1,
                                                "ip": callee[0], "port": callee[1],
                                                "virtual_port": f["virtual_port"], "port2": callee[1],
                                                "port3": callee[1]}, addr, self.versions["icall"])
            self.send(self.endpoints[1 + callee[2]], "SOMEONECALLYOU",
                      {"peer_id": f["peer_id"], "ip": addr[0], "port": addr[1], "virtual_port": f["virtual_port"],
                       "port2": addr[1], "port3": addr[1]}, (callee[0], callee[1]))
        elif index > 0 and name == "BROKER2_REQ":
            callee = self.peers.get(f["target"])
            if callee:
                self.send(self.endpoints[1 + callee[2]], "BROKER2",
                          {"seq": f["seq"], "ip": addr[0], "tcp_port": f["tcp_port"]}, (callee[0], callee[1]))
        elif index > 0 and name == "UDP_BROKER_REQ":
            callee = self.peers.get(f["target"])
            if callee:
                self.send(self.endpoints[1 + callee[2]], "UDP_BROKER",
                          {"seq": f["seq"], "ip": addr[0], "udp_port": addr[1], "peer_id": f["peer_id"]},
                          (callee[0], callee[1]))

    def command(self, line):
        words = line.split()
        if not words:
            return
        if words[0] == "logout" and len(words) == 2 and words[1] in self.peers:
            addr, port, sn = self.peers[words[1]]
            self.send(self.endpoints[1 + sn], "SN2NN_LOGOUT", {"sn_peer_id": sn_id(sn)}, (addr, port))
        elif words[0] == "drop" and len(words) == 3:
            self.drops[words[1]] = int(words[2])
        elif words[0] == "delay" and len(words) == 2:
            self.delay_ms = float(words[1])
        elif words[0] == "notfound" and len(words) == 2:
            self.not_found.add(words[1])
        elif words[0] == "version" and len(words) == 3 and words[1] in self.versions:
            self.versions[words[1]] = int(words[2])
        log("done %s" % line.strip())


class Endpoint(asyncio.DatagramProtocol):
    def __init__(self, server, index):
        self.server = server
        self.index = index

    def datagram_received(self, data, addr):
        self.server.received(self.index, data, addr)


async def main(args):
    loop = asyncio.get_running_loop()
    server = Server(args)
    for i in range(1 + args.sns):
        transport, _ = await loop.create_datagram_endpoint(lambda i=i: Endpoint(server, i),
                                                           local_addr=("127.0.0.1", args.port if i == 0 else 0))
        server.endpoints.append(transport)
    done = loop.create_future()

    def stop():
        if not done.done():
            done.set_result(None)

    def stdin_ready():
        line = sys.stdin.readline()
        if not line:
            stop()
        else:
            server.command(line)

    loop.add_signal_handler(signal.SIGTERM, stop)
    loop.add_reader(sys.stdin.fileno(), stdin_ready)
    loop.call_later(args.time_limit, stop)
    print("ready " + " ".join(str(t.get_extra_info("sockname")[1]) for t in server.endpoints), flush=True)
    await done
    for t in server.endpoints:
        t.close()


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--sns", type=int, choices=(1, 2), default=1)
    p.add_argument("--peersn-version", type=int, default=59)
    p.add_argument("--icall-version", type=int, default=59)
    p.add_argument("--time-limit", type=float, default=600.0)
    asyncio.run(main(p.parse_args()))
