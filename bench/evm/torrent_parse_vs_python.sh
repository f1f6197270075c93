#!/usr/bin/env bash
# The torrent parser against a plain Python bencode decoder (whole-file read,
# recursive decode, hashlib SHA-1 of the info slice) on one seed of 10,000
# files with a 100 MB pieces field, both as processes in the same run; prints
# the time ratio ours / Python (target: at most 0.5). Then the peak RSS of
# seed_info under GNU time for 1 MB and 100 MB pieces fields (target: within
# 1 MiB of each other). Usage: torrent_parse_vs_python.sh <release build dir>
set -euo pipefail
build=$(cd "${1:?usage: $0 <build dir>}" && pwd)
tool="$build/bench-tools/seed_info"
[[ -x "$tool" ]] || { echo "torrent_parse_vs_python: $tool missing" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "torrent_parse_vs_python: needs GNU time (scripts/setup)" >&2; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
rounds=${TORRENT_BENCH_ROUNDS:-3}

/usr/bin/python3 - "$dir" <<'PY'
import os, sys
out = sys.argv[1]
def enc(v):
    if isinstance(v, int): return b"i%de" % v
    if isinstance(v, str): v = v.encode()
    if isinstance(v, bytes): return b"%d:%s" % (len(v), v)
    if isinstance(v, list): return b"l" + b"".join(map(enc, v)) + b"e"
    return b"d" + b"".join(enc(k) + enc(x) for k, x in sorted(v.items())) + b"e"
files = [{"length": 1000 + i, "path": ["dir%d" % (i // 100), "file%05d.bin" % i]} for i in range(10000)]
for name, mb in (("p100", 100), ("p1", 1)):
    pieces = os.urandom(mb * 1048576 // 20 * 20)
    seed = {"announce": "http://tracker.test/announce",
            "info": {"name": "Bench", "piece length": 262144, "pieces": pieces, "files": files}}
    with open(os.path.join(out, name + ".torrent"), "wb") as f:
        f.write(enc(seed))
PY

cat > "$dir/decode.py" <<'PY'
import hashlib, sys
sys.setrecursionlimit(10000)
def decode(data, pos):
    c = data[pos]
    if c == 0x69:  # i
        end = data.index(b"e", pos)
        return int(data[pos + 1:end]), end + 1
    if 0x30 <= c <= 0x39:
        colon = data.index(b":", pos)
        n = int(data[pos:colon])
        return data[colon + 1:colon + 1 + n], colon + 1 + n
    pos += 1
    out = []
    while data[pos] != 0x65:
        v, pos = decode(data, pos)
        out.append(v)
    if c == 0x64:
        out = dict(zip(out[0::2], out[1::2]))
    return out, pos + 1
data = open(sys.argv[1], "rb").read()
pos, info = 1, None
while data[pos] != 0x65:
    key, pos = decode(data, pos)
    start = pos
    _, pos = decode(data, pos)
    if key == b"info" and info is None:
        info = hashlib.sha1(data[start:pos]).hexdigest()
root, _ = decode(data, 0)
print(info, len(root[b"info"][b"files"]))
PY

best() {  # best wall time in seconds of `rounds` runs of a command
  /usr/bin/python3 - "$rounds" "$@" <<'PY'
import subprocess, sys, time
rounds, cmd = int(sys.argv[1]), sys.argv[2:]
best = None
for _ in range(rounds):
    t = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    d = time.perf_counter() - t
    best = d if best is None or d < best else best
print("%.4f" % best)
PY
}

seed="$dir/p100.torrent"
ours_out=$("$tool" "$seed")
py_out=$(/usr/bin/python3 "$dir/decode.py" "$seed")
[[ "${ours_out%% *}" == "${py_out%% *}" ]] || { echo "info hashes differ: $ours_out / $py_out" >&2; exit 1; }
ours=$(best "$tool" "$seed")
py=$(best /usr/bin/python3 "$dir/decode.py" "$seed")
echo "torrent parse, 10,000 files, 100 MB pieces: ours ${ours} s, python ${py} s"
/usr/bin/python3 -c "print('ratio ours/python: %.3f (time ratio, lower is better; target <= 0.5)' % ($ours / $py))"

rss() { /usr/bin/time -v "$tool" "$1" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}'; }
small=$(rss "$dir/p1.torrent")
large=$(rss "$dir/p100.torrent")
echo "seed_info peak RSS: 1 MB pieces ${small} KiB, 100 MB pieces ${large} KiB, difference $((large - small)) KiB (target <= 1024)"
