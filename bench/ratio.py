#!/usr/bin/env python3
"""Prints throughput ratios, ours against each peer, from a Google Benchmark JSON file.

Benchmarks are named "<case>/ours[/...]" and "<case>/peer-<tool>[/...]"; rows
that agree on the case and the trailing parts are paired. Each benchmark ran
several repetitions: the median time of each side is compared, and the spread
of the repetitions ((max - min) / median) is printed beside it. A ratio is
ours' throughput over the peer's, so higher is better and 1.00x is a tie.
Counters named "same_output" (1 or 0) say whether a peer's output matched ours.
"""
import json
import statistics
import sys


def main(path):
    with open(path) as f:
        rows = [b for b in json.load(f)["benchmarks"] if b.get("run_type", "iteration") == "iteration"]
    runs = {}
    for b in rows:
        if b.get("error_occurred"):
            print(f"error {b['name']}: {b.get('error_message', '')}")
            continue
        runs.setdefault(b["name"], []).append(b)
    ours, peers = {}, {}
    for name, reps in runs.items():
        parts = name.split("/")
        if len(parts) < 2:
            continue
        # Google Benchmark's own suffixes say nothing about the case.
        rest = [x for x in parts[2:] if x not in ("real_time", "manual_time") and not x.startswith("iterations:")]
        key = (parts[0], "/".join(rest))
        if parts[1] == "ours":
            ours[key] = reps
        elif parts[1].startswith("peer-"):
            peers.setdefault(key, []).append((parts[1][5:], reps))

    def summary(reps):
        times = [r["real_time"] for r in reps]
        median = statistics.median(times)
        spread = (max(times) - min(times)) / median * 100 if median else 0.0
        return median, spread, reps[0]["time_unit"], len(times)

    for key, mine in ours.items():
        m_median, m_spread, unit, n = summary(mine)
        label = key[0] + (" " + key[1] if key[1] else "")
        for tool, theirs in peers.get(key, []):
            p_median, p_spread, p_unit, _ = summary(theirs)
            same = theirs[0].get("same_output")
            check = "" if same is None else ("  output matches" if same == 1 else "  OUTPUT DIFFERS")
            print(f"throughput ratio {label} vs {tool}: {p_median / m_median:.2f}x (higher is better)  "
                  f"median ours {m_median:.2f} {unit} ±{m_spread:.0f}%, {tool} {p_median:.2f} {p_unit} "
                  f"±{p_spread:.0f}%, {n} repetitions{check}")


if __name__ == "__main__":
    for p in sys.argv[1:]:
        main(p)
