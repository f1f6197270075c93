#!/usr/bin/env bash
# Peer download throughput: one peer pipe of a connect manager (peer_node in
# fetch mode, its stand-in owner writing each unit with pwrite) fetches a
# random file of PEER_BENCH_MB (512) MiB from peer_node in seed mode on
# loopback, once over TCP and once over the UDP transport; `curl -o` fetches
# the same file from nginx in the same run. Prints MB/s, CPU seconds per GB
# (fetcher and seeder together for the peers) and the ratio to curl.
# Usage: peer_pipe_vs_curl.sh <release build dir>
set -euo pipefail
build=$(cd "${1:?usage: $0 <build dir>}" && pwd)
node="$build/testing-bin/peer_node"
[[ -x "$node" ]] || { echo "peer_pipe_vs_curl: $node missing" >&2; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
command -v nginx >/dev/null && command -v curl >/dev/null || { echo "peer_pipe_vs_curl: needs nginx and curl (scripts/setup)" >&2; exit 1; }

mb=${PEER_BENCH_MB:-512}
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

read -r curl_wall curl_cpu curl_rc < <(measure curl -s -o "$dir/out/curl.bin" "http://127.0.0.1:$port/file.bin")
[[ "$curl_rc" == 0 ]] || { echo "peer_pipe_vs_curl: curl failed" >&2; exit 1; }
rm -f "$dir/out/curl.bin"

# way: name, this side's pinned address, the seeder's capability bits.
for way in "tcp 192.168.1.30 0x00" "udp-transport 203.0.113.5 0x40"; do
  read -r name local_ip cap <<<"$way"
  mkfifo "$dir/seed.in"
  "$node" --seed --peer-id SEEDER0000000001 --file "$dir/www/file.bin" --gcid "$gcid" --local-ip 203.0.113.9 \
    --quiet-data --time-limit 900 < "$dir/seed.in" > "$dir/seed.txt" 2>&1 &
  seed_pid=$!
  exec 4>"$dir/seed.in"
  for _ in $(seq 600); do grep -q '^ready' "$dir/seed.txt" && break; sleep 0.1; done
  read -r _ tcp udp < <(grep '^ready' "$dir/seed.txt")
  # The fetcher times itself from its start to the last unit written.
  rc=0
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
  awk -v mb="$mb" -v n="$name" -v w="$wall" -v c="$cpu" -v s="$seed_cpu" -v cw="$curl_wall" -v cc="$curl_cpu" 'BEGIN {
    gb = mb / 1024
    printf "peer pipe over %s: %8.1f MB/s, %.2f CPU s/GB (fetcher %.2f + seeder %.2f); curl -o from nginx: %8.1f MB/s, %.2f CPU s/GB\n", n, mb / w, (c + s) / gb, c / gb, s / gb, mb / cw, cc / gb
    printf "ratio peer-pipe-%s-vs-curl: %.2fx\n", n, cw / w
  }'
done
