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
command -v nginx >/dev/null || PATH="$PATH:/usr/sbin"
command -v nginx >/dev/null && command -v curl >/dev/null || { echo "limiter_vs_curl: needs nginx and curl (scripts/setup)" >&2; exit 1; }

seconds=${LIMITER_BENCH_SECONDS:-20}
dir=$(mktemp -d)
nginx_pid=
cleanup() {
  [[ -n "$nginx_pid" ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT

mkdir -p "$dir/www" "$dir/tmp"
head -c $((64 * 1048576)) /dev/urandom > "$dir/www/file.bin"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$dir/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
error_log $dir/error.log;
pid $dir/nginx.pid;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  server {
    listen 127.0.0.1:$port;
    root $dir/www;
  }
}
CONF
nginx -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -sf -o /dev/null "http://127.0.0.1:$port/file.bin" -r 0-0 && break
  sleep 0.05
done

url="http://127.0.0.1:$port/file.bin"
for kb in 100 500 2000; do
  read -r ours_bytes ours_t < <("$reader" "$port" /file.bin "$kb" "$seconds")
  read -r curl_bytes curl_t < <(curl -s -o /dev/null --limit-rate "${kb}K" --max-time "$seconds" \
                                  -w '%{size_download} %{time_total}\n' "$url" || true)
  awk -v kb="$kb" -v ob="$ours_bytes" -v ot="$ours_t" -v cb="$curl_bytes" -v ct="$curl_t" 'BEGIN {
    limit = kb * 1024; ours = ob / ot; theirs = cb / ct
    printf "limit %4d KB/s: engine %8.0f B/s = %.3f of the limit; curl %8.0f B/s = %.3f of the limit\n", kb, ours, ours / limit, theirs, theirs / limit
    printf "ratio limiter-vs-curl at %d KB/s: %.2fx (engine target 0.9 to 1.15 of the limit)\n", kb, ours / theirs
  }'
done
