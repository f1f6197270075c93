#!/usr/bin/env bash
# The Wi-Fi transfer window receiving a 1 GiB browser upload (`curl -F`, every
# progress event through the window's rows) against nginx's WebDAV PUT of the
# same body to the same file system, in the same run; then one refresh pass
# of the local videos over 500 records. Prints MB/s, the ratio and the times.
# Usage: wifi_window_vs_nginx_put.sh <release build dir>
set -euo pipefail
build=$(cd "${1:?usage: $0 <build dir>}" && pwd)
tool="$build/bench-tools/local_bench"
[[ -x "$tool" ]] || { echo "wifi_window_vs_nginx_put: $tool missing" >&2; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
for t in nginx curl; do
  command -v $t >/dev/null || { echo "wifi_window_vs_nginx_put: needs $t (scripts/setup)" >&2; exit 1; }
done

size_mb=${UPLOAD_BENCH_MB:-1024}
rounds=${UPLOAD_BENCH_ROUNDS:-2}
dir=$(mktemp -d)
tool_pid=
cleanup() {
  bench_stop_nginx
  exec 3>&- 2>/dev/null || true
  [[ -n "$tool_pid" ]] && wait "$tool_pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT

mkdir -p "$dir/dav"
head -c $((size_mb * 1048576)) /dev/urandom > "$dir/body.bin"
mkfifo "$dir/stdin"
"$tool" wifi "$(bench_free_port)" < "$dir/stdin" > "$dir/tool.out" 2> "$dir/tool.err" &
tool_pid=$!
exec 3> "$dir/stdin"
for _ in $(seq 200); do grep -q '^ready' "$dir/tool.out" 2>/dev/null && break; sleep 0.05; done
ours_port=$(awk '/^ready/ { print $2 }' "$dir/tool.out")
[[ -n "$ours_port" ]] || { echo "wifi_window_vs_nginx_put: the window did not open" >&2; cat "$dir/tool.err" >&2; exit 1; }

nginx_port=$(bench_free_port)
bench_start_nginx "$nginx_port" "$dir/dav" 64 "client_max_body_size 0;" "dav_methods PUT;"

best() {
  local kind=$1 best_t= t
  for i in $(seq "$rounds"); do
    case $kind in
      form) cp -f "$dir/body.bin" "$dir/body$i.bin"
            t=$(curl -sf -o /dev/null -w '%{time_total}' -H 'Expect:' -F "file=@$dir/body$i.bin" \
                  "http://127.0.0.1:$ours_port/")
            rm -f "$dir/body$i.bin" ;;
      put)  rm -f "$dir/dav/body.bin"
            t=$(curl -sf -o /dev/null -w '%{time_total}' -H 'Expect:' -T "$dir/body.bin" \
                  "http://127.0.0.1:$nginx_port/body.bin") ;;
    esac
    if [[ -z "$best_t" ]] || awk "BEGIN { exit !($t < $best_t) }"; then best_t=$t; fi
  done
  echo "$best_t"
}

form_t=$(best form)
put_t=$(best put)
awk -v mb="$size_mb" -v f="$form_t" -v p="$put_t" 'BEGIN {
  printf "Wi-Fi window, browser form (curl -F): %6.0f MB/s\n", mb / f
  printf "nginx WebDAV PUT:                     %6.0f MB/s\n", mb / p
  printf "ratio wifi-window-vs-nginx-put: %.2fx (higher is better; target >= 0.8x)\n", p / f
}'
exec 3>&-
wait "$tool_pid" 2>/dev/null || true
tool_pid=
"$tool" refresh 500
