#!/usr/bin/env bash
# FTP download throughput: one FTP data pipe (its owner writing each buffer
# with pwrite) fetches a random file of FTP_BENCH_MB (1024) MiB from
# pyftpdlib on loopback, with "ftp_data_pipe.receive_ranges_number" 1 (the
# default) and 16; `curl ftp://` fetches it from the same server.
# FTP_BENCH_ROUNDS (3) rounds alternate curl and the two pipes, and every
# copy is compared with the source. Prints the median whole-run rates (higher
# is better), the ratio of the medians to curl (higher is better; target at
# least 0.9x), and the server's CPU share, which tells whether the server
# bounds both. Each round also fetches a 1-byte file with both, whose time is
# the fixed cost of a run: for the pipe's tool mostly the frame's start and
# stop, whose threads are waited for in 20 ms polls. Beside it: the ratio a
# pipe whose transfer took exactly curl's time would reach with that cost.
# Usage: ftp_pipe_vs_curl.sh <release build dir>
set -euo pipefail
build=$(cd "${1:?usage: $0 <build dir>}" && pwd)
fetch="$build/bench-tools/ftp_pipe_fetch"
[[ -x "$fetch" ]] || { echo "ftp_pipe_vs_curl: $fetch missing" >&2; exit 1; }
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../lib.sh"
command -v curl >/dev/null && /usr/bin/python3 -c 'import pyftpdlib' 2>/dev/null ||
  { echo "ftp_pipe_vs_curl: needs curl and python3-pyftpdlib (scripts/setup)" >&2; exit 1; }

mb=${FTP_BENCH_MB:-1024}
rounds=${FTP_BENCH_ROUNDS:-3}
dir=$(mktemp -d)
server_pid=
cleanup() {
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT

mkdir -p "$dir/root" "$dir/out"
head -c $((mb * 1048576)) /dev/urandom > "$dir/root/file.bin"
head -c 1 /dev/urandom > "$dir/root/tiny.bin"
mkfifo "$dir/stdin"
/usr/bin/python3 "$here/../../testing/servers/ftp_pyftpd.py" --root "$dir/root" --time-limit 3600 \
  < "$dir/stdin" > "$dir/ready" 2>/dev/null 3>&- &
server_pid=$!
exec 4> "$dir/stdin"
for _ in $(seq 100); do grep -q ready "$dir/ready" 2>/dev/null && break; sleep 0.05; done
port=$(awk '{print $2}' "$dir/ready")
url="ftp://127.0.0.1:$port/file.bin"

# "<wall seconds> <server cpu seconds> <rc>" of a command, its output thrown away.
measure() {
  /usr/bin/python3 - "$server_pid" "$@" <<'PY'
import os, subprocess, sys, time
def cpu(pid):
    with open(f"/proc/{pid}/stat") as f:
        parts = f.read().rsplit(")", 1)[1].split()
    return (int(parts[11]) + int(parts[12])) / os.sysconf("SC_CLK_TCK")
pid = int(sys.argv[1])
before = cpu(pid)
t = time.monotonic()
rc = subprocess.run(sys.argv[2:], stdout=subprocess.DEVNULL).returncode
wall = time.monotonic() - t
print(f"{wall:.3f} {cpu(pid) - before:.3f} {rc}")
PY
}

run() {
  local name=$1 wall server rc source=file.bin
  shift
  [[ "$name" == tiny-* ]] && source=tiny.bin
  read -r wall server rc < <(measure "$@")
  [[ "$rc" == 0 ]] || { echo "ftp_pipe_vs_curl: $name failed" >&2; exit 1; }
  cmp -s "$dir/root/$source" "$dir/out/copy.bin" || { echo "ftp_pipe_vs_curl: $name's copy differs" >&2; exit 1; }
  rm -f "$dir/out/copy.bin"
  echo "$name $wall $server" >> "$dir/results"
}

: > "$dir/results"
for ((r = 0; r < rounds; ++r)); do
  run curl curl -s -o "$dir/out/copy.bin" "$url"
  for units in 1 16; do run "$units" "$fetch" "$url" "$dir/out/copy.bin" "$units"; done
  run tiny-curl curl -s -o "$dir/out/copy.bin" "${url%/*}/tiny.bin"
  run tiny-pipe "$fetch" "${url%/*}/tiny.bin" "$dir/out/copy.bin" 1
done
echo "load average while measuring: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
/usr/bin/python3 - "$dir/results" "$mb" <<'PY'
import statistics, sys
mb = float(sys.argv[2])
by = {}
for name, wall, server in (l.split() for l in open(sys.argv[1])):
    by.setdefault(name, []).append((float(wall), float(server)))
def med(name):
    v = by[name]
    return statistics.median(w for w, _ in v), statistics.median(s / w for w, s in v)
cw, cs = med("curl")
print(f"curl ftp://: {mb / cw:8.1f} MB/s (higher is better; server busy {100 * cs:3.0f}%), median of {len(by['curl'])}")
for units in ("1", "16"):
    w, s = med(units)
    rates = " ".join(f"{mb / x:.1f}" for x, _ in by[units])
    print(f"ftp pipe, {int(units):2d} unit(s) per buffer: {mb / w:8.1f} MB/s (higher is better; rounds {rates}; "
          f"server busy {100 * s:3.0f}%)")
    print(f"ratio ftp-pipe-vs-curl at receive_ranges_number {units}: {cw / w:.2f}x (higher is better; target 0.9x)")
tc, tp = med("tiny-curl")[0], med("tiny-pipe")[0]
print(f"fixed cost of a run (a 1-byte file): pipe {tp:.3f} s, curl {tc:.3f} s (lower is better); "
      f"ratio it leaves a transfer as fast as curl's: {cw / (cw + tp - tc):.2f}x")
print("note: a server busy near 100% bounds both clients; the ratio then compares the server, not the clients")
PY
