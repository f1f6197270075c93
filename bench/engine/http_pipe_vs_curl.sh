#!/usr/bin/env bash
# HTTP download throughput: one HTTP data pipe (its owner writing each buffer
# with pwrite) fetches a random file of HTTP_BENCH_MB (1024) MiB from nginx on
# loopback, with "http_data_pipe.receive_ranges_number" 1 (the default), 4
# and 16; `curl -o` fetches it into the same directory in the same run.
# Prints MB/s, CPU seconds per GB and the ratio to curl (target 1.0x).
# Usage: http_pipe_vs_curl.sh <release build dir>
set -euo pipefail
build=$(cd "${1:?usage: $0 <build dir>}" && pwd)
fetch="$build/bench-tools/http_pipe_fetch"
[[ -x "$fetch" ]] || { echo "http_pipe_vs_curl: $fetch missing" >&2; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
command -v nginx >/dev/null && command -v curl >/dev/null || { echo "http_pipe_vs_curl: needs nginx and curl (scripts/setup)" >&2; exit 1; }

mb=${HTTP_BENCH_MB:-1024}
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

# "<wall seconds> <cpu seconds>" of a command, its output thrown away.
measure() {
  python3 - "$@" <<'PY'
import resource, subprocess, sys, time
t = time.monotonic()
rc = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL).returncode
wall = time.monotonic() - t
ru = resource.getrusage(resource.RUSAGE_CHILDREN)
print(f"{wall:.3f} {ru.ru_utime + ru.ru_stime:.3f} {rc}")
PY
}

read -r curl_wall curl_cpu curl_rc < <(measure curl -s -o "$dir/out/curl.bin" "$url")
[[ "$curl_rc" == 0 ]] || { echo "http_pipe_vs_curl: curl failed" >&2; exit 1; }
rm -f "$dir/out/curl.bin"
for units in 1 4 16; do
  read -r wall cpu rc < <(measure "$fetch" "$url" "$dir/out/pipe.bin" "$units")
  [[ "$rc" == 0 ]] || { echo "http_pipe_vs_curl: the pipe failed at $units" >&2; exit 1; }
  cmp -s "$dir/www/file.bin" "$dir/out/pipe.bin" || { echo "http_pipe_vs_curl: output differs at $units" >&2; exit 1; }
  rm -f "$dir/out/pipe.bin"
  awk -v mb="$mb" -v u="$units" -v w="$wall" -v c="$cpu" -v cw="$curl_wall" -v cc="$curl_cpu" 'BEGIN {
    gb = mb / 1024
    printf "http pipe, %2d unit(s) per buffer: %8.1f MB/s, %.2f CPU s/GB; curl -o: %8.1f MB/s, %.2f CPU s/GB\n", u, mb / w, c / gb, mb / cw, cc / gb
    printf "ratio http-pipe-vs-curl at receive_ranges_number %d: %.2fx (higher is better; target 1.0x)\n", u, cw / w
  }'
done
