#!/usr/bin/env bash
# Speed-limit accuracy: receives from nginx on loopback through the engine's
# socket proxy under download limits of 100, 500 and 2,000 KB/s for
# LIMITER_BENCH_SECONDS (20) each, and curl --limit-rate at the same values
# in the same run. Prints each mean rate as a fraction of its limit and the
# ratio to curl (target 0.9 to 1.15 of the limit).
# Usage: limiter_vs_curl.sh <release build dir>
set -euo pipefail
build=$(cd "${1:?usage: $0 <build dir>}" && pwd)
reader="$build/bench-tools/limited_http_reader"
[[ -x "$reader" ]] || { echo "limiter_vs_curl: $reader missing" >&2; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
command -v nginx >/dev/null && command -v curl >/dev/null || { echo "limiter_vs_curl: needs nginx and curl (scripts/setup)" >&2; exit 1; }

seconds=${LIMITER_BENCH_SECONDS:-20}
dir=$(mktemp -d)
cleanup() {
  bench_stop_nginx
  rm -rf "$dir"
}
trap cleanup EXIT

mkdir -p "$dir/www" "$dir/tmp"
head -c $((64 * 1048576)) /dev/urandom > "$dir/www/file.bin"
port=$(bench_free_port)
bench_start_nginx "$port" "$dir/www" 64

url="http://127.0.0.1:$port/file.bin"
for kb in 100 500 2000; do
  read -r ours_bytes ours_t < <("$reader" "$port" /file.bin "$kb" "$seconds")
  read -r curl_bytes curl_t < <(curl -s -o /dev/null --limit-rate "${kb}K" --max-time "$seconds" \
                                  -w '%{size_download} %{time_total}\n' "$url" || true)
  awk -v kb="$kb" -v ob="$ours_bytes" -v ot="$ours_t" -v cb="$curl_bytes" -v ct="$curl_t" 'BEGIN {
    limit = kb * 1024; ours = ob / ot; theirs = cb / ct
    printf "limit %4d KB/s: engine %8.0f B/s = %.3f of the limit; curl %8.0f B/s = %.3f of the limit\n", kb, ours, ours / limit, theirs, theirs / limit
    printf "ratio limiter-vs-curl at %d KB/s: %.2fx (neither way is better: the engine's target is 0.9 to 1.15 of the limit)\n", kb, ours / theirs
  }'
done
