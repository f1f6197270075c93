#!/usr/bin/env bash
# Durable upload throughput: a 1 GiB body into our upload server (a client
# upload, `curl -T file -X POST` with the cookie, and a browser-style
# `curl -F`), which flushes the file before it takes its final name, against
# nginx's WebDAV PUT of the same body to the same file system, in the same
# run. The rounds alternate between the three so that a change in the disk's
# pace hits all alike; each stored file must equal the body byte for byte.
# nginx does not flush, so on a disk slower than memory its pace is out of
# reach for a flushed upload: `dd conv=fsync` of the same body in the same
# rounds, a plain flushed copy (it writes, then flushes all), shows what the
# disk allows.
# Prints the median MB/s of each and the ratios.
# Usage: upload_vs_nginx_put.sh <release build dir>
# UPLOAD_BENCH_MB (1024), UPLOAD_BENCH_ROUNDS (3), UPLOAD_BENCH_DIR (a
# directory on a real disk; default: the build directory).
set -euo pipefail
build=$(cd "${1:?usage: $0 <build dir>}" && pwd)
serve="$build/bench-tools/upload_serve"
[[ -x "$serve" ]] || { echo "upload_vs_nginx_put: $serve missing" >&2; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
for tool in nginx curl; do
  command -v $tool >/dev/null || { echo "upload_vs_nginx_put: needs $tool (scripts/setup)" >&2; exit 1; }
done

size_mb=${UPLOAD_BENCH_MB:-1024}
rounds=${UPLOAD_BENCH_ROUNDS:-3}
base=${UPLOAD_BENCH_DIR:-$build}
fs_type=$(stat -f -c %T "$base")
if [[ $fs_type == tmpfs || $fs_type == ramfs ]]; then
  echo "upload_vs_nginx_put: $base is on $fs_type, not a disk; set UPLOAD_BENCH_DIR" >&2
  exit 1
fi
dir=$(mktemp -d "$base/upload-bench.XXXXXX")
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
# One upload of the given kind: its time in seconds; the stored file must
# equal the body.
one() {
  local kind=$1 t stored=$uploaded
  rm -f "$uploaded" "$dir/dav/body.bin" "$dir/dd.bin"
  case $kind in
    client) t=$(curl -sf -o /dev/null -w '%{time_total}' -H 'Expect:' -H 'Cookie: KEY=1' -X POST -T "$dir/body.bin" \
                  "http://127.0.0.1:$ours_port/body.bin") ;;
    form)   t=$(curl -sf -o /dev/null -w '%{time_total}' -H 'Expect:' -F "file=@$dir/body.bin" \
                  "http://127.0.0.1:$ours_port/") ;;
    put)    t=$(curl -sf -o /dev/null -w '%{time_total}' -H 'Expect:' -T "$dir/body.bin" \
                  "http://127.0.0.1:$nginx_port/body.bin")
            stored="$dir/dav/body.bin" ;;
    dd)     local t0 t1
            t0=$(date +%s.%N)
            dd if="$dir/body.bin" of="$dir/dd.bin" bs=1M conv=fsync status=none
            t1=$(date +%s.%N)
            t=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
            stored="$dir/dd.bin" ;;
  esac
  cmp -s "$stored" "$dir/body.bin" || { echo "upload_vs_nginx_put: $kind stored a different file" >&2; exit 1; }
  echo "$t"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

: > "$dir/client.t"; : > "$dir/form.t"; : > "$dir/put.t"; : > "$dir/dd.t"
for _ in $(seq "$rounds"); do
  for kind in client put form dd; do one "$kind" >> "$dir/$kind.t"; done
done
rm -f "$uploaded" "$dir/dav/body.bin" "$dir/dd.bin"

client_t=$(median < "$dir/client.t")
form_t=$(median < "$dir/form.t")
put_t=$(median < "$dir/put.t")
dd_t=$(median < "$dir/dd.t")
awk -v mb="$size_mb" -v c="$client_t" -v f="$form_t" -v p="$put_t" -v d="$dd_t" -v fs="$fs_type" -v n="$rounds" 'BEGIN {
  printf "upload server, client upload (curl -T -X POST, flushed), %d MiB on %s: %6.0f MB/s median of %d (higher is better)\n", mb, fs, mb / c, n
  printf "upload server, browser form (curl -F, flushed), %d MiB on %s: %6.0f MB/s median of %d (higher is better)\n", mb, fs, mb / f, n
  printf "nginx WebDAV PUT (not flushed), %d MiB on %s: %6.0f MB/s median of %d (higher is better)\n", mb, fs, mb / p, n
  printf "dd conv=fsync (flushed copy), %d MiB on %s: %6.0f MB/s median of %d (higher is better)\n", mb, fs, mb / d, n
  printf "ratio client-upload-vs-nginx-put: %.2fx (higher is better; target >= 0.8x)\n", p / c
  printf "ratio form-upload-vs-nginx-put: %.2fx (higher is better; target >= 0.8x)\n", p / f
  printf "ratio client-upload-vs-dd-fsync: %.2fx (higher is better)\n", d / c
  printf "ratio form-upload-vs-dd-fsync: %.2fx (higher is better)\n", d / f
}'
