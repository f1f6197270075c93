#!/usr/bin/env bash
# Peer download throughput: one peer pipe of a connect manager (peer_node in
# fetch mode, its stand-in owner writing each unit with pwrite) fetches a
# random file of PEER_BENCH_MB (256) MiB from peer_node in seed mode on
# loopback, over TCP and over the UDP transport; `curl -o` fetches the same
# file from nginx. PEER_BENCH_ROUNDS (3) rounds alternate curl, TCP and the
# UDP transport; every copy is compared with the source. Prints the median
# whole-run rate of each (the fetcher's start to its last unit written, and
# curl's whole run), CPU seconds per GB (fetcher and seeder together for the
# peers) and the ratios of the medians (targets: TCP 0.5x, UDP transport
# 0.25x). Every figure: higher is better, except CPU per GB (lower is better).
# Usage: peer_pipe_vs_curl.sh <release build dir>
set -euo pipefail
build=$(cd "${1:?usage: $0 <build dir>}" && pwd)
node="$build/testing-bin/peer_node"
[[ -x "$node" ]] || { echo "peer_pipe_vs_curl: $node missing" >&2; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
command -v nginx >/dev/null && command -v curl >/dev/null || { echo "peer_pipe_vs_curl: needs nginx and curl (scripts/setup)" >&2; exit 1; }

mb=${PEER_BENCH_MB:-256}
rounds=${PEER_BENCH_ROUNDS:-3}
gcid=00112233445566778899aabbccddeeff00112233
dir=$(mktemp -d)
seed_pid=
cleanup() {
  [[ -n "$seed_pid" ]] && kill "$seed_pid" 2>/dev/null && wait "$seed_pid" 2>/dev/null
  bench_stop_nginx
  rm -rf "$dir"
}
trap cleanup EXIT

mkdir -p "$dir/www" "$dir/tmp" "$dir/out"
head -c $((mb * 1048576)) /dev/urandom > "$dir/www/file.bin"
size=$(stat -c %s "$dir/www/file.bin")
port=$(bench_free_port)
bench_start_nginx "$port" "$dir/www" 64 "sendfile on;"

# "<wall seconds> <cpu seconds> <exit status>" of a command, its output thrown away.
measure() {
  python3 - "$@" <<'PY'
import resource, subprocess, sys, time
t = time.monotonic()
rc = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL).returncode
wall = time.monotonic() - t
ru = resource.getrusage(resource.RUSAGE_CHILDREN)
print(f"{wall:.3f} {ru.ru_utime + ru.ru_stime:.3f} {rc}")
PY
}

# CPU seconds a process has used so far (user + system), from /proc.
cpu_of() {
  awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$1/stat"
}

run_curl() {
  local wall cpu rc
  read -r wall cpu rc < <(measure curl -s -o "$dir/out/curl.bin" "http://127.0.0.1:$port/file.bin")
  [[ "$rc" == 0 ]] || { echo "peer_pipe_vs_curl: curl failed" >&2; exit 1; }
  cmp -s "$dir/www/file.bin" "$dir/out/curl.bin" || { echo "peer_pipe_vs_curl: curl's copy differs" >&2; exit 1; }
  rm -f "$dir/out/curl.bin"
  echo "curl $wall $cpu" >> "$dir/results"
}

# way: name, this side's pinned address, the seeder's capability bits.
run_peer() {
  local name=$1 local_ip=$2 cap=$3 rc=0 out wall cpu seed_cpu tcp udp
  mkfifo "$dir/seed.in"
  "$node" --seed --peer-id SEEDER0000000001 --file "$dir/www/file.bin" --gcid "$gcid" --local-ip 203.0.113.9 \
    --quiet-data --time-limit 900 < "$dir/seed.in" > "$dir/seed.txt" 2>&1 &
  seed_pid=$!
  exec 4>"$dir/seed.in"
  for _ in $(seq 600); do grep -q '^ready' "$dir/seed.txt" && break; sleep 0.1; done
  read -r _ tcp udp < <(grep '^ready' "$dir/seed.txt")
  # The fetcher times itself from its start to the last unit written.
  out=$("$node" --fetch --peer-id FETCHER000000001 --gcid "$gcid" --size "$size" --out "$dir/out/peer.bin" \
    --local-ip "$local_ip" --units-per-range 4096 --time-limit 900 --no-digest --seeder 127.0.0.1 \
    --tcp-port "$tcp" --udp-port "$udp" --remote-id SEEDER0000000001 --cap "$cap") || rc=$?
  read -r wall cpu < <(awk '/^fetched/ { print $4, $6 }' <<<"$out") || true
  seed_cpu=$(cpu_of "$seed_pid")
  exec 4>&-
  wait "$seed_pid" || true
  seed_pid=
  rm -f "$dir/seed.in"
  [[ "$rc" == 0 ]] || { echo "peer_pipe_vs_curl: the $name fetch failed" >&2; exit 1; }
  cmp -s "$dir/www/file.bin" "$dir/out/peer.bin" || { echo "peer_pipe_vs_curl: $name output differs" >&2; exit 1; }
  rm -f "$dir/out/peer.bin"
  echo "$name $wall $(awk -v a="$cpu" -v b="$seed_cpu" 'BEGIN { print a + b }')" >> "$dir/results"
}

: > "$dir/results"
for ((r = 0; r < rounds; ++r)); do
  run_curl
  run_peer tcp 192.168.1.30 0x00
  run_peer udp-transport 203.0.113.5 0x40
done

echo "load average while measuring: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
python3 - "$dir/results" "$mb" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
mb = float(sys.argv[2])
gb = mb / 1024
by = {}
for name, wall, cpu in rows:
    by.setdefault(name, []).append((float(wall), float(cpu)))
med = {n: (statistics.median(w for w, _ in v), statistics.median(c for _, c in v)) for n, v in by.items()}
cw, cc = med["curl"]
print(f"curl -o from nginx: {mb / cw:8.1f} MB/s (higher is better), {cc / gb:.2f} CPU s/GB (lower is better), "
      f"median of {len(by['curl'])}")
for name, target in (("tcp", 0.5), ("udp-transport", 0.25)):
    w, c = med[name]
    rates = " ".join(f"{mb / x:.1f}" for x, _ in by[name])
    print(f"peer pipe over {name}: {mb / w:8.1f} MB/s (higher is better; rounds {rates}), "
          f"{c / gb:.2f} CPU s/GB fetcher and seeder (lower is better)")
    print(f"ratio peer-pipe-{name}-vs-curl: {cw / w:.2f}x (higher is better; target {target}x)")
PY
