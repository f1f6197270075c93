#!/usr/bin/env python3
"""Prints ours/peer time ratios from a Google Benchmark JSON file.

Benchmarks are named "<case>/ours[/...]" and "<case>/peer-<tool>[/...]"; rows
that agree on the case and the trailing parts are paired.
"""
import json
import sys


def main(path):
    with open(path) as f:
        rows = [b for b in json.load(f)["benchmarks"] if b.get("run_type", "iteration") == "iteration"]
    ours, peers = {}, {}
    for b in rows:
        parts = b["name"].split("/")
        if len(parts) < 2:
            continue
        key = (parts[0], "/".join(parts[2:]))
        if parts[1] == "ours":
            ours[key] = b
        elif parts[1].startswith("peer-"):
            peers[key] = (parts[1][5:], b)
    for key, mine in ours.items():
        if key not in peers:
            continue
        tool, theirs = peers[key]
        ratio = mine["real_time"] / theirs["real_time"]
        label = key[0] + (" " + key[1] if key[1] else "")
        print(f"ratio {label}: ours {mine['real_time']:.1f} {mine['time_unit']} vs {tool} "
              f"{theirs['real_time']:.1f} {theirs['time_unit']} = {ratio:.2f}x")


if __name__ == "__main__":
    for p in sys.argv[1:]:
        main(p)
