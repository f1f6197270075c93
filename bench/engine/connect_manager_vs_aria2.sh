#!/usr/bin/env bash
# Multi-connection download: a connect manager with real HTTP pipes (rounds
# every 2 s, the cross-task dispatch every second, network type 0x80000, so
# up to 5 pipes on one server) fetches a random file of CM_BENCH_MB (400) MiB
# from one nginx origin that sends each connection at most CM_BENCH_RATE
# (1m) bytes per second; `aria2c -x5 -s5` fetches it in the same run.
# Prints the whole-run ratio and the steady-state ratio, counted from the
# moment all five pipes work (aria2c opens its five at once: its whole-run
# rate is its steady rate). Target 1.0x steady-state.
# Usage: connect_manager_vs_aria2.sh <release build dir>
set -euo pipefail
build=$(cd "${1:?usage: $0 <build dir>}" && pwd)
fetch="$build/bench-tools/cm_fetch"
[[ -x "$fetch" ]] || { echo "connect_manager_vs_aria2: $fetch missing" >&2; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
command -v nginx >/dev/null && command -v aria2c >/dev/null && command -v curl >/dev/null ||
  { echo "connect_manager_vs_aria2: needs nginx, aria2c and curl (scripts/setup)" >&2; exit 1; }

mb=${CM_BENCH_MB:-400}
rate=${CM_BENCH_RATE:-1m}
dir=$(mktemp -d)
cleanup() {
  bench_stop_nginx
  rm -rf "$dir"
}
trap cleanup EXIT

mkdir -p "$dir/www" "$dir/out"
head -c $((mb * 1048576)) /dev/urandom > "$dir/www/file.bin"
size=$((mb * 1048576))
port=$(bench_free_port)
bench_start_nginx "$port" "$dir/www" 64 "sendfile on;" "limit_rate $rate;"
url="http://127.0.0.1:$port/file.bin"

aria2_wall=$(python3 - "$dir/out" "$url" <<'PY'
import subprocess, sys, time
t = time.monotonic()
subprocess.run(["aria2c", "-q", "-x5", "-s5", "-k1M", "--file-allocation=none", "--allow-overwrite=true",
                "-d", sys.argv[1], "-o", "aria2.bin", sys.argv[2]], check=True)
print(f"{time.monotonic() - t:.3f}")
PY
)
cmp -s "$dir/www/file.bin" "$dir/out/aria2.bin" || { echo "connect_manager_vs_aria2: aria2c output differs" >&2; exit 1; }
rm -f "$dir/out/aria2.bin"

read -r bytes wall steady_at steady_bytes most < <("$fetch" "$url" "$dir/out/cm.bin" "$size" 2048)
cmp -s "$dir/www/file.bin" "$dir/out/cm.bin" || { echo "connect_manager_vs_aria2: output differs" >&2; exit 1; }
awk -v mb="$mb" -v b="$bytes" -v w="$wall" -v s="$steady_at" -v sb="$steady_bytes" -v n="$most" -v aw="$aria2_wall" 'BEGIN {
  full = b / w / 1048576
  aria = mb / aw
  printf "connect manager: %.2f MB/s whole run (%.1f s), %d pipes working from %.1f s\n", full, w, n, s
  printf "aria2c -x5 -s5: %.2f MB/s (%.1f s)\n", aria, aw
  printf "ratio connect-manager-vs-aria2c whole run: %.2fx\n", full / aria
  if (s >= 0 && w > s) {
    steady = (b - sb) / (w - s) / 1048576
    printf "ratio connect-manager-vs-aria2c steady state: %.2fx (target 1.0x); the ramp of one pipe per round cost %.1f s\n", steady / aria, w - (b / 1048576) / steady
  } else {
    print "connect manager: the pipes never all worked"
  }
}'
