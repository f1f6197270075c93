#!/usr/bin/env bash
# Small requests: MINI_HTTP_BENCH_N (500) sequential GETs of a 10 KB file from
# nginx on loopback through the engine HTTP client (a new connection per
# request, as the client works) against one curl process fetching the same
# URLs (curl keeps its connection). Prints requests per second and the ratio
# to curl (target at least 0.5x).
# Usage: mini_http_vs_curl.sh <release build dir>
set -euo pipefail
build=$(cd "${1:?usage: $0 <build dir>}" && pwd)
fetch="$build/bench-tools/mini_http_fetch"
[[ -x "$fetch" ]] || { echo "mini_http_vs_curl: $fetch missing" >&2; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
command -v nginx >/dev/null && command -v curl >/dev/null || { echo "mini_http_vs_curl: needs nginx and curl (scripts/setup)" >&2; exit 1; }

n=${MINI_HTTP_BENCH_N:-500}
dir=$(mktemp -d)
cleanup() {
  bench_stop_nginx
  rm -rf "$dir"
}
trap cleanup EXIT

mkdir -p "$dir/www"
for i in $(seq 0 9); do head -c 10240 /dev/urandom > "$dir/www/doc$i.bin"; done
port=$(bench_free_port)
bench_start_nginx "$port" "$dir/www" 1024
for i in $(seq 0 $((n - 1))); do echo "http://127.0.0.1:$port/doc$((i % 10)).bin"; done > "$dir/urls"
sed 's/^/url = /; s/$/\noutput = \/dev\/null/' "$dir/urls" > "$dir/curl.conf"

t0=$(date +%s.%N)
curl -s -K "$dir/curl.conf"
t1=$(date +%s.%N)
read -r done bytes seconds < <("$fetch" "$dir/urls")
[[ "$done" == "$n" && "$bytes" == $((n * 10240)) ]] || { echo "mini_http_vs_curl: $done of $n requests, $bytes bytes" >&2; exit 1; }
awk -v n="$n" -v c0="$t0" -v c1="$t1" -v s="$seconds" 'BEGIN {
  curl = n / (c1 - c0); ours = n / s
  printf "engine http client: %7.0f requests/s; curl (one process): %7.0f requests/s\n", ours, curl
  printf "ratio mini-http-vs-curl: %.2fx (higher is better; target 0.5x)\n", ours / curl
}'
