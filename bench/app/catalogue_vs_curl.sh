#!/usr/bin/env bash
# A movie-list request through the catalogue layer, from the call to the
# page's callback (200 packed by nginx, 304, reuse of the cached file),
# against `curl --compressed -z` of the same address plus Python's parse of
# the file, in the same run on the same nginx. The task manager's small
# transfer alone is shown apart: it reports on a 100 ms sweep.
# Targets: 200 and 304 at most curl + parse + 150 ms; reuse under 5 ms.
# Usage: catalogue_vs_curl.sh <release build dir>
set -euo pipefail
build=$(cd "${1:?usage: $0 <build dir>}" && pwd)
tool="$build/bench-tools/catalogue_round_trip"
[[ -x "$tool" ]] || { echo "catalogue_vs_curl: $tool missing" >&2; exit 1; }
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
rounds=${CATALOGUE_ROUNDS:-15}
dir=$(mktemp -d)
source "$root/bench/lib.sh"
trap 'bench_stop_nginx; rm -rf "$dir"' EXIT

port=$(bench_free_port)
base="http://127.0.0.1:$port"
/usr/bin/python3 "$root/testing/servers/catalogue/generate.py" --out "$dir/cat" --base "$base" \
  --media "${TMPDIR:-/tmp}/kx-catalogue-media" >/dev/null
bench_start_nginx "$port" "$dir/cat" 64 "gzip on; gzip_types *; gzip_min_length 64;"

ours=$("$tool" "$base" "$rounds")
python3 - "$base" "$rounds" "$dir" "$ours" <<'PY'
import os, re, statistics, subprocess, sys, time
import xml.etree.ElementTree as ET
base, rounds, d, ours = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
url = base + "/list/movie_list_all_all_all_movie_h_1.cxml?ver=1.1.1.35"
out = os.path.join(d, "list.cxml")

def curl(since):
    start = time.perf_counter()
    subprocess.run(["curl", "-s", "--compressed", "-z", since, "-o", out, url], check=True)
    fetched = time.perf_counter() - start
    start = time.perf_counter()
    ET.parse(out)
    return fetched * 1000, (time.perf_counter() - start) * 1000

head = subprocess.run(["curl", "-sI", url], check=True, capture_output=True, text=True).stdout
last_modified = [l.split(":", 1)[1].strip() for l in head.splitlines() if l.lower().startswith("last-modified:")][0]
fresh, fresh_parse, revalidated, reval_parse = [], [], [], []
for _ in range(rounds):
    if os.path.exists(out):
        os.remove(out)
    f, p = curl("Thu, 01 Jan 1970 00:00:01 GMT")
    fresh.append(f); fresh_parse.append(p)
    f, p = curl(last_modified)  # 304: curl keeps the file it has
    revalidated.append(f); reval_parse.append(p)

figures = {}
for mode, median in re.findall(r"(layer_\w+|task_manager_transfer) ([\d.]+) [\d.]+ [\d.]+", ours):
    figures[mode] = float(median)
med = statistics.median
peer_200 = med(fresh) + med(fresh_parse)
peer_304 = med(revalidated) + med(reval_parse)
print(f"movie list request to callback, {rounds} rounds, medians in ms")
print(f"layer 200 (gzip): {figures['layer_200_gzip']:.1f}; curl --compressed {med(fresh):.1f} + parse {med(fresh_parse):.1f}")
print(f"layer 304: {figures['layer_304']:.1f}; curl -z {med(revalidated):.1f} + parse {med(reval_parse):.1f}")
print(f"layer reuse: {figures['layer_reuse']:.2f} (target < 5)")
print(f"task manager small transfer alone (its 100 ms sweep included): {figures['task_manager_transfer']:.1f}")
for mode, peer in (("layer_200_gzip", peer_200), ("layer_304", peer_304)):
    over = figures[mode] - peer
    print(f"{mode} over curl + parse: {over:+.1f} ms (target <= +150) {'ok' if over <= 150 else 'MISSED'}")
print(f"layer_reuse {'ok' if figures['layer_reuse'] < 5 else 'MISSED'}")
PY
