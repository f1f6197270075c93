#!/usr/bin/env bash
# Whole-engine download: the driver program fetches a random file of
# ENGINE_BENCH_MB (1024) MiB from nginx on loopback into one directory (its
# data is on storage when it ends; it ends there, leaving the engine's
# orderly stop out, --exit-at-end); `curl -o` followed by a `sync` of its file
# fetches the same in the same run. Prints MB/s, CPU seconds per GB and peak
# RSS of both and the ratio to curl (targets: 1.0x, at most 2x curl's CPU,
# at most 64 MiB) per round and for the median round, and the runtime pool's
# small allocations per thread and second during the engine's download.
# Usage: engine_vs_curl.sh <release build dir>
set -euo pipefail
build=$(cd "${1:?usage: $0 <build dir>}" && pwd)
driver="$build/engine/ev_driver"
[[ -x "$driver" ]] || { echo "engine_vs_curl: $driver missing" >&2; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
command -v nginx >/dev/null && command -v curl >/dev/null && [[ -x /usr/bin/time ]] ||
  { echo "engine_vs_curl: needs nginx, curl and GNU time (scripts/setup)" >&2; exit 1; }

mb=${ENGINE_BENCH_MB:-1024}
dir=$(mktemp -d)
cleanup() {
  bench_stop_nginx
  rm -rf "$dir"
}
trap cleanup EXIT

mkdir -p "$dir/www" "$dir/tmp" "$dir/out"
head -c $((mb * 1048576)) /dev/urandom > "$dir/www/file.bin"
port=$(bench_free_port)
bench_start_nginx "$port" "$dir/www" 64 "sendfile on;"
url="http://127.0.0.1:$port/file.bin"

# "<wall seconds> <cpu seconds> <peak RSS KiB> <exit status>" of a command;
# its standard output goes to $dir/stdout. GNU time measures the program
# itself (its peak RSS, not a wrapper's); for `sh -c` it is the largest of the
# shell and what it runs.
measure() {
  local rc=0
  /usr/bin/time -f "%e %U %S %M" -o "$dir/time" "$@" >"$dir/stdout" || rc=$?
  tail -1 "$dir/time" | awk -v rc="$rc" '{printf "%.3f %.3f %d %d\n", $1, $2 + $3, $4, rc}'
}

# Rounds alternate curl and the engine (ENGINE_BENCH_ROUNDS, default 3), so
# that both meet the same load on a shared machine; the median round counts.
rounds=${ENGINE_BENCH_ROUNDS:-3}
results=()
for ((round = 1; round <= rounds; ++round)); do
  read -r curl_wall curl_cpu curl_rss curl_rc < <(measure sh -c 'curl -s -o "$1" "$2" && sync "$1"' _ "$dir/out/curl.bin" "$url")
  [[ "$curl_rc" == 0 ]] || { echo "engine_vs_curl: curl failed" >&2; exit 1; }
  rm -f "$dir/out/curl.bin"
  read -r wall cpu rss rc < <(measure "$driver" --dir "$dir/out" --name engine.bin --url "$url" --exit-at-end)
  [[ "$rc" == 0 ]] || { echo "engine_vs_curl: the engine failed ($rc)" >&2; exit 1; }
  cmp -s "$dir/www/file.bin" "$dir/out/engine.bin" || { echo "engine_vs_curl: output differs" >&2; exit 1; }
  rm -f "$dir/out/engine.bin"
  results+=("$(awk -v mb="$mb" -v w="$wall" -v c="$cpu" -v r="$rss" -v cw="$curl_wall" -v cc="$curl_cpu" -v cr="$curl_rss" 'BEGIN {
    printf "%.4f %.4f %.1f %.1f %.2f %.1f %.1f %.2f %.1f", cw / w, c / cc, r / 1024, mb / w, c / (mb / 1024), r / 1024, mb / cw, cc / (mb / 1024), cr / 1024
  }')")
  # The driver's own figure: small allocations under the runtime pool's one
  # lock, per allocating thread and second of the download.
  pool=$(grep -o 'pool small allocations=.*' "$dir/stdout" || true)
  set -- ${results[-1]}
  printf "round %d: engine %.1f MB/s, %.2f CPU s/GB, peak RSS %.1f MiB; curl -o + sync %.1f MB/s, %.2f CPU s/GB, peak RSS %.1f MiB; speed ratio %.2fx (higher is better), CPU ratio %.2fx (lower is better)\n" \
    "$round" "$4" "$5" "$6" "$7" "$8" "$9" "$1" "$2"
done
# The median round by speed ratio.
median=$(printf '%s\n' "${results[@]}" | sort -n -k1,1 | sed -n "$(( (rounds + 1) / 2 ))p")
set -- $median
printf "engine: %8.1f MB/s, %.2f CPU s/GB, peak RSS %.1f MiB; curl -o + sync: %8.1f MB/s, %.2f CPU s/GB, peak RSS %.1f MiB\n" "$4" "$5" "$6" "$7" "$8" "$9"
printf "ratio engine-vs-curl: %.2fx (speed, higher is better; target 1.0x); CPU %.2fx of curl (lower is better; target at most 2x); peak RSS %.1f MiB (lower is better; target at most 64) [median of %d rounds]\n" "$1" "$2" "$3" "$rounds"
echo "engine ${pool:-pool small allocations: not printed}"
