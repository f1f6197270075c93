#!/usr/bin/env bash
# Static GETs of the upload page: `ab -n 20000 -c 50` against our upload server
# and against nginx with one worker serving the same www directory, in the
# same run. Prints requests per second of both and the ratio.
# Usage: page_vs_nginx.sh <release build dir>
set -euo pipefail
build=$(cd "${1:?usage: $0 <build dir>}" && pwd)
serve="$build/bench-tools/upload_serve"
[[ -x "$serve" ]] || { echo "page_vs_nginx: $serve missing" >&2; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
for tool in nginx ab curl; do
  command -v $tool >/dev/null || { echo "page_vs_nginx: needs $tool (scripts/setup)" >&2; exit 1; }
done

requests=${UPLOAD_BENCH_REQUESTS:-20000}
dir=$(mktemp -d)
serve_pid=
cleanup() {
  bench_stop_nginx
  exec 3>&- 2>/dev/null || true
  [[ -n "$serve_pid" ]] && wait "$serve_pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT

www="$dir/bundle/Resource/640/www"
mkdir -p "$www" "$dir/docs" "$dir/tmp"
# A page of the upload page's size: a form, a script and a style sheet.
{
  echo '<html><head><meta charset="utf-8"><title>Upload</title><link rel="stylesheet" href="style.css">'
  echo '<script src="upload.js"></script></head><body><form method="post" enctype="multipart/form-data">'
  for i in $(seq 60); do echo "<p class=\"row\">Line $i of the upload page, choose a video file to send.</p>"; done
  echo '<input type="file" name="file"><input type="submit"></form></body></html>'
} > "$www/index.html"

mkfifo "$dir/stdin"
"$serve" "$dir/bundle" "$dir/docs" "$(bench_free_port)" < "$dir/stdin" > "$dir/serve.out" 2> "$dir/serve.err" &
serve_pid=$!
exec 3> "$dir/stdin"
for _ in $(seq 100); do grep -q '^ready' "$dir/serve.out" 2>/dev/null && break; sleep 0.05; done
ours_port=$(awk '/^ready/ { print $2 }' "$dir/serve.out")
[[ -n "$ours_port" ]] || { echo "page_vs_nginx: upload_serve did not start" >&2; cat "$dir/serve.err" >&2; exit 1; }

nginx_port=$(bench_free_port)
bench_start_nginx "$nginx_port" "$www" 1024

rate() {  # requests per second that ab reports; fails on any failed request
  local out
  out=$(ab -q -n "$requests" -c 50 "$1" 2>&1)
  grep -q '^Failed requests: *0$' <<<"$out" || { echo "page_vs_nginx: failed requests at $1" >&2; echo "$out" >&2; exit 1; }
  awk '/^Requests per second/ { print $4 }' <<<"$out"
}

ours=$(rate "http://127.0.0.1:$ours_port/")
theirs=$(rate "http://127.0.0.1:$nginx_port/")
awk -v o="$ours" -v t="$theirs" -v n="$requests" 'BEGIN {
  printf "upload server: %8.0f requests/s (ab -n %d -c 50, the upload page)\n", o, n
  printf "nginx, 1 worker: %6.0f requests/s\n", t
  printf "ratio upload-page-vs-nginx: %.2fx (higher is better; target >= 0.5x)\n", o / t
}'
