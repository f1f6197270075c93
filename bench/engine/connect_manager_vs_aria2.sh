#!/usr/bin/env bash
# Multi-connection download: a connect manager with real HTTP pipes (rounds
# every 2 s, the cross-task dispatch every second, network type 0x80000, so
# up to 5 pipes on one server) fetches a random file of CM_BENCH_MB (400) MiB
# from one nginx origin that sends each connection at most CM_BENCH_RATE
# (1m) bytes per second; `aria2c -x5 -s5` fetches it from the same nginx.
# CM_BENCH_ROUNDS (3) rounds, the first tool alternating from round to round;
# both are timed the same way, from outside over the whole run (process
# start to exit), and each copy is compared with the file. Prints each round
# and the medians; every ratio line says which way is better. Target 1.0x.
# Floor of the ramp: a pipe round every 2 s opens one more pipe on a server
# only while none of its pipes still connects, so the fifth pipe comes at
# the fourth round; the harness's own report of when all five worked is
# printed beside, for reading the ramp, and is not compared.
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
rounds=${CM_BENCH_ROUNDS:-3}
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

# Seconds of one whole run of a command, its standard output kept in $dir/stdout.
timed() {
  python3 - "$dir/stdout" "$@" <<'PY'
import subprocess, sys, time
t = time.monotonic()
with open(sys.argv[1], "w") as out:
    subprocess.run(sys.argv[2:], check=True, stdout=out, stderr=subprocess.DEVNULL)
print(f"{time.monotonic() - t:.3f}")
PY
}

# Sets c (seconds), at and most (the harness's own view of the ramp).
run_cm() {
  rm -f "$dir/out/cm.bin"
  c=$(timed "$fetch" "$url" "$dir/out/cm.bin" "$size" 2048)
  cmp -s "$dir/www/file.bin" "$dir/out/cm.bin" || { echo "connect_manager_vs_aria2: output differs" >&2; exit 1; }
  # "<bytes> <seconds> <all pipes working from> <bytes then> <most pipes>"
  read -r _ _ at _ most < "$dir/stdout"
  rm -f "$dir/out/cm.bin"
}

# Sets a (seconds).
run_aria2() {
  rm -f "$dir/out/aria2.bin"
  a=$(timed aria2c -q -x5 -s5 -k1M --file-allocation=none --allow-overwrite=true -d "$dir/out" -o aria2.bin "$url")
  cmp -s "$dir/www/file.bin" "$dir/out/aria2.bin" || { echo "connect_manager_vs_aria2: aria2c output differs" >&2; exit 1; }
  rm -f "$dir/out/aria2.bin"
}

cm_times=()
aria2_times=()
for ((i = 1; i <= rounds; ++i)); do
  if ((i % 2)); then
    run_cm; run_aria2
  else
    run_aria2; run_cm
  fi
  cm_times+=("$c")
  aria2_times+=("$a")
  awk -v i="$i" -v mb="$mb" -v c="$c" -v a="$a" -v at="$at" -v n="$most" 'BEGIN {
    printf "round %d: connect manager %.2f MB/s (%.2f s; %d pipes all working from %.1f s in), aria2c -x5 -s5 %.2f MB/s (%.2f s); connect-manager-vs-aria2c %.2fx (higher is better)\n",
      i, mb / c, c, n, at, mb / a, a, a / c
  }'
done
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
mc=$(median "${cm_times[@]}")
ma=$(median "${aria2_times[@]}")
awk -v mb="$mb" -v c="$mc" -v a="$ma" -v n="$rounds" 'BEGIN {
  printf "median of %d rounds: connect manager %.2f MB/s (%.2f s), aria2c -x5 -s5 %.2f MB/s (%.2f s) (times: lower is better)\n", n, mb / c, c, mb / a, a
  printf "ratio connect-manager-vs-aria2c whole run: %.2fx (higher is better; target 1.0x)\n", a / c
}'
