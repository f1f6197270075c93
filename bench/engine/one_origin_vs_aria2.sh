#!/usr/bin/env bash
# One origin alone: the driver program's task by URL (no hub) against
# `aria2c -x5 -s5` on the same nginx, which serves a random file of
# ONE_ORIGIN_MB (64) MiB at most ONE_ORIGIN_RATE (2m) bytes per second on each
# connection. ONE_ORIGIN_ROUNDS (3) rounds, the first tool alternating from
# round to round; each download is timed over its whole run (process start to
# exit) and its bytes compared with the file. Prints each round and the
# medians; every ratio line says which way is better. Target 0.9x.
# Floor of the engine's ramp: pipe rounds run with the range dispatch every
# 2 s, and a round opens one more pipe on a server only while none of its
# pipes is still connecting, so the fifth pipe comes at the fourth round.
# Usage: one_origin_vs_aria2.sh <release build dir>
set -euo pipefail
build=$(cd "${1:?usage: $0 <build dir>}" && pwd)
driver="$build/engine/ev_driver"
[[ -x "$driver" ]] || { echo "one_origin_vs_aria2: $driver missing" >&2; exit 1; }
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../lib.sh"
command -v nginx >/dev/null && command -v aria2c >/dev/null && command -v curl >/dev/null ||
  { echo "one_origin_vs_aria2: needs nginx, aria2c and curl (scripts/setup)" >&2; exit 1; }

mb=${ONE_ORIGIN_MB:-64}
rate=${ONE_ORIGIN_RATE:-2m}
rounds=${ONE_ORIGIN_ROUNDS:-3}
dir=$(mktemp -d)
cleanup() {
  bench_stop_nginx
  rm -rf "$dir"
}
trap cleanup EXIT

mkdir -p "$dir/www" "$dir/out"
head -c $((mb * 1048576)) /dev/urandom > "$dir/www/file.bin"
port=$(bench_free_port)
bench_start_nginx "$port" "$dir/www" 64 "sendfile on;" "limit_rate $rate;"
url="http://127.0.0.1:$port/file.bin"

# Seconds of one whole run of a command; the output is checked by the caller.
timed() {
  python3 - "$@" <<'PY'
import subprocess, sys, time
t = time.monotonic()
subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
print(f"{time.monotonic() - t:.3f}")
PY
}

run_engine() {
  rm -rf "$dir/out/engine" && mkdir -p "$dir/out/engine"
  local s
  s=$(timed "$driver" --dir "$dir/out/engine" --name file.bin --url "$url" --exit-at-end)
  cmp -s "$dir/www/file.bin" "$dir/out/engine/file.bin" || { echo "one_origin_vs_aria2: engine output differs" >&2; exit 1; }
  echo "$s"
}

run_aria2() {
  rm -f "$dir/out/aria2.bin"
  local s
  s=$(timed aria2c -q -x5 -s5 -k1M --file-allocation=none --allow-overwrite=true -d "$dir/out" -o aria2.bin "$url")
  cmp -s "$dir/www/file.bin" "$dir/out/aria2.bin" || { echo "one_origin_vs_aria2: aria2c output differs" >&2; exit 1; }
  echo "$s"
}

engine_times=()
aria2_times=()
for ((i = 1; i <= rounds; ++i)); do
  if ((i % 2)); then
    e=$(run_engine); a=$(run_aria2)
  else
    a=$(run_aria2); e=$(run_engine)
  fi
  engine_times+=("$e")
  aria2_times+=("$a")
  awk -v i="$i" -v mb="$mb" -v e="$e" -v a="$a" 'BEGIN {
    printf "round %d: engine %.2f MB/s (%.2f s), aria2c -x5 -s5 %.2f MB/s (%.2f s); engine-vs-aria2c %.2fx (higher is better)\n",
      i, mb / e, e, mb / a, a, a / e
  }'
done
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
me=$(median "${engine_times[@]}")
ma=$(median "${aria2_times[@]}")
awk -v mb="$mb" -v e="$me" -v a="$ma" -v n="$rounds" 'BEGIN {
  printf "median of %d rounds: engine %.2f MB/s (%.2f s, lower time is better), aria2c %.2f MB/s (%.2f s)\n", n, mb / e, e, mb / a, a
  printf "ratio one-origin engine-vs-aria2c whole run: %.2fx (higher is better; target 0.9x)\n", a / e
}'
