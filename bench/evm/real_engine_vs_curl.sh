#!/usr/bin/env bash
# The task manager on the real engine against curl, in one run, nginx on
# loopback:
#  - EVM_BENCH_N (1000) sequential fetches of a 10 KB document into files
#    (evm_http_get_file) against one curl process fetching the same list
#    with "Connection: close": mean latency, ratio curl/ours (target at least
#    0.5x, i.e. at most twice curl's latency); then the same 16 at a time;
#  - a 5 MB poster into a file against curl -o: throughput ratio (target 0.5x);
#  - a 200 MB no-disk streaming task read in 64 KiB reads against curl into
#    a pipe, both compared with the file as they read: throughput ratio
#    (target 0.5x), CPU seconds per GB of both;
#    the read stops after EVM_BENCH_VOD_SECONDS (300) and is then measured
#    on what it read.
# Usage: real_engine_vs_curl.sh <release build dir>
set -euo pipefail
build=$(cd "${1:?usage: $0 <build dir>}" && pwd)
fetch="$build/bench-tools/evm_fetch"
[[ -x "$fetch" ]] || { echo "real_engine_vs_curl: $fetch missing" >&2; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
command -v nginx >/dev/null && command -v curl >/dev/null || { echo "real_engine_vs_curl: needs nginx and curl (scripts/setup)" >&2; exit 1; }

n=${EVM_BENCH_N:-1000}
dir=$(mktemp -d)
cleanup() {
  bench_stop_nginx
  rm -rf "$dir"
}
trap cleanup EXIT

mkdir -p "$dir/www" "$dir/ours" "$dir/curl"
for i in $(seq 0 9); do head -c 10240 /dev/urandom > "$dir/www/doc$i.xml"; done
head -c 5000000 /dev/urandom > "$dir/www/poster.jpg"
head -c 200000000 /dev/urandom > "$dir/www/movie.bin"
port=$(bench_free_port)
bench_start_nginx "$port" "$dir/www" 1024
base="http://127.0.0.1:$port"
for i in $(seq 0 $((n - 1))); do echo "$base/doc$((i % 10)).xml"; done > "$dir/urls"
k=0
while read -r url; do
  printf 'url = %s\noutput = %s/curl/%d\n' "$url" "$dir" "$k"
  k=$((k + 1))
done < "$dir/urls" > "$dir/curl.conf"

now() { date +%s.%N; }

# Small documents, one after another and 16 at a time.
for at_once in 1 16; do
  rm -f "$dir/ours/"* "$dir/curl/"*
  parallel=()
  [[ $at_once -gt 1 ]] && parallel=(--parallel --parallel-max "$at_once")
  t0=$(now)
  curl -s --no-progress-meter -H "Connection: close" "${parallel[@]}" -K "$dir/curl.conf"
  t1=$(now)
  read -r done bytes seconds latency < <("$fetch" files "$dir/urls" "$dir/ours" "$at_once")
  [[ "$done" == "$n" && "$bytes" == $((n * 10240)) ]] || { echo "real_engine_vs_curl: $done of $n documents, $bytes bytes" >&2; exit 1; }
  awk -v n="$n" -v a="$at_once" -v c0="$t0" -v c1="$t1" -v s="$seconds" -v l="$latency" 'BEGIN {
    # curl in one process: its mean latency is its time per document times
    # the documents in flight.
    curl = (c1 - c0) * 1000 / n * a
    printf "10 KB documents, %2d at a time: task manager %.2f ms mean latency (%.0f/s); curl %.2f ms (%.0f/s) (latency: lower is better)\n", a, l, n / s, curl, n / (c1 - c0)
    printf "ratio evm-documents-%d-vs-curl: %.2fx (latency curl/ours, higher is better; target 0.5x)\n", a, curl / l
  }'
done

# One poster into a file.
t0=$(now)
curl -s -H "Connection: close" -o "$dir/curl/poster.jpg" "$base/poster.jpg"
t1=$(now)
echo "$base/poster.jpg" > "$dir/poster.url"
rm -f "$dir/ours/"*
read -r done bytes seconds latency < <("$fetch" files "$dir/poster.url" "$dir/ours" 1)
cmp -s "$dir/ours/0" "$dir/www/poster.jpg" || { echo "real_engine_vs_curl: the poster differs" >&2; exit 1; }
awk -v c0="$t0" -v c1="$t1" -v s="$seconds" 'BEGIN {
  mb = 5000000 / 1e6
  printf "5 MB poster: task manager %.0f MB/s; curl -o %.0f MB/s (higher is better)\n", mb / s, mb / (c1 - c0)
  printf "ratio evm-poster-vs-curl: %.2fx (higher is better; target 0.5x)\n", (c1 - c0) / s
}'

# A no-disk streaming read of 200 MB; both sides' bytes are compared with
# the file as they come (curl's through a pipe to cmp, ours in the reader).
size=200000000
/usr/bin/time -o "$dir/curl.time" -f "%e %U %S" curl -s "$base/movie.bin" | cmp -s - "$dir/www/movie.bin" ||
  { echo "real_engine_vs_curl: curl's streamed copy differs" >&2; exit 1; }
read -r curl_s curl_user curl_sys < "$dir/curl.time"
vod_rc=0
vod_out=$("$fetch" vod "$base/movie.bin" "$size" "${EVM_BENCH_VOD_SECONDS:-300}" "$dir/www/movie.bin") || vod_rc=$?
[[ $vod_rc == 0 || $vod_rc == 3 ]] || { echo "real_engine_vs_curl: the streaming read failed" >&2; exit 1; }
read -r bytes seconds cpu <<< "$vod_out"
[[ $vod_rc == 0 ]] || echo "(the streaming read stopped at its bound after $bytes of $size bytes)"
awk -v cs="$curl_s" -v cu="$curl_user" -v cy="$curl_sys" -v s="$seconds" -v c="$cpu" -v b="$bytes" -v all="$size" 'BEGIN {
  printf "200 MB no-disk streaming read: task manager %.1f MB/s, %.2f CPU s/GB; curl %.0f MB/s, %.2f CPU s/GB (MB/s: higher is better; CPU: lower is better)\n", b / 1e6 / s, c / (b / 1e9), all / 1e6 / cs, (cu + cy) / (all / 1e9)
  printf "ratio evm-vod-read-vs-curl: %.3fx (higher is better; target 0.5x)\n", (b / s) / (all / cs)
}'
