#!/usr/bin/env bash
# Upload throughput: a 1 GiB body into our upload server (a client upload,
# `curl -T file -X POST` with the cookie, and a browser-style `curl -F`)
# against nginx's WebDAV PUT writing the same body to the same file system,
# in the same run. Prints MB/s of each and the ratios.
# Usage: upload_vs_nginx_put.sh <release build dir>
set -euo pipefail
build=$(cd "${1:?usage: $0 <build dir>}" && pwd)
serve="$build/bench-tools/upload_serve"
[[ -x "$serve" ]] || { echo "upload_vs_nginx_put: $serve missing" >&2; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
for tool in nginx curl; do
  command -v $tool >/dev/null || { echo "upload_vs_nginx_put: needs $tool (scripts/setup)" >&2; exit 1; }
done

size_mb=${UPLOAD_BENCH_MB:-1024}
rounds=${UPLOAD_BENCH_ROUNDS:-2}
dir=$(mktemp -d)
serve_pid=
cleanup() {
  bench_stop_nginx
  exec 3>&- 2>/dev/null || true
  [[ -n "$serve_pid" ]] && wait "$serve_pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT

mkdir -p "$dir/bundle/Resource/640/www" "$dir/docs" "$dir/dav" "$dir/tmp"
echo page > "$dir/bundle/Resource/640/www/index.html"
head -c $((size_mb * 1048576)) /dev/urandom > "$dir/body.bin"
mkfifo "$dir/stdin"
"$serve" "$dir/bundle" "$dir/docs" "$(bench_free_port)" < "$dir/stdin" > "$dir/serve.out" 2> "$dir/serve.err" &
serve_pid=$!
exec 3> "$dir/stdin"
for _ in $(seq 100); do grep -q '^ready' "$dir/serve.out" 2>/dev/null && break; sleep 0.05; done
ours_port=$(awk '/^ready/ { print $2 }' "$dir/serve.out")
[[ -n "$ours_port" ]] || { echo "upload_vs_nginx_put: upload_serve did not start" >&2; cat "$dir/serve.err" >&2; exit 1; }

nginx_port=$(bench_free_port)
bench_start_nginx "$nginx_port" "$dir/dav" 64 "client_max_body_size 0;" "dav_methods PUT;"

uploaded="$dir/docs/.config/VDWifi/body.bin"
# Prints the best transfer time of the rounds; the stored file must match.
best() {
  local kind=$1 best_t= t
  for _ in $(seq "$rounds"); do
    rm -f "$uploaded" "$dir/dav/body.bin"
    case $kind in
      client) t=$(curl -sf -o /dev/null -w '%{time_total}' -H 'Expect:' -H 'Cookie: KEY=1' -X POST -T "$dir/body.bin" \
                    "http://127.0.0.1:$ours_port/body.bin") ;;
      form)   t=$(curl -sf -o /dev/null -w '%{time_total}' -H 'Expect:' -F "file=@$dir/body.bin" \
                    "http://127.0.0.1:$ours_port/") ;;
      put)    t=$(curl -sf -o /dev/null -w '%{time_total}' -H 'Expect:' -T "$dir/body.bin" \
                    "http://127.0.0.1:$nginx_port/body.bin") ;;
    esac
    local stored=$uploaded
    [[ $kind == put ]] && stored="$dir/dav/body.bin"
    cmp -s "$stored" "$dir/body.bin" || { echo "upload_vs_nginx_put: $kind stored a different file" >&2; exit 1; }
    if [[ -z "$best_t" ]] || awk "BEGIN { exit !($t < $best_t) }"; then best_t=$t; fi
  done
  echo "$best_t"
}

client_t=$(best client)
form_t=$(best form)
put_t=$(best put)
awk -v mb="$size_mb" -v c="$client_t" -v f="$form_t" -v p="$put_t" 'BEGIN {
  printf "upload server, client upload (curl -T -X POST): %6.0f MB/s\n", mb / c
  printf "upload server, browser form (curl -F):          %6.0f MB/s\n", mb / f
  printf "nginx WebDAV PUT:                               %6.0f MB/s\n", mb / p
  printf "ratio client-upload-vs-nginx-put: %.2fx (target >= 0.8x)\n", p / c
  printf "ratio form-upload-vs-nginx-put: %.2fx (target >= 0.8x)\n", p / f
}'
