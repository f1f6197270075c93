#!/usr/bin/env bash
# Bulk receive through the asynchronous frame (16 KB receives) against curl:
# both fetch the same 512 MB file from nginx on loopback, output discarded.
# Prints MB/s and CPU seconds per GB of each, and the frame-to-curl ratio of
# throughput. Usage: frame_recv_vs_curl.sh <release build dir>
set -euo pipefail
build=$(cd "${1:?usage: $0 <build dir>}" && pwd)
reader="$build/bench-tools/frame_http_reader"
[[ -x "$reader" ]] || { echo "frame_recv_vs_curl: $reader missing" >&2; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
command -v nginx >/dev/null && command -v curl >/dev/null || { echo "frame_recv_vs_curl: needs nginx and curl (scripts/setup)" >&2; exit 1; }

size_mb=${FRAME_BENCH_MB:-512}
rounds=${FRAME_BENCH_ROUNDS:-5}
dir=$(mktemp -d)
cleanup() {
  bench_stop_nginx
  rm -rf "$dir"
}
trap cleanup EXIT

mkdir -p "$dir/www" "$dir/tmp"
# Random bytes, so nothing along the way can make the transfer cheaper.
head -c $((size_mb * 1048576)) /dev/urandom > "$dir/www/file.bin"
port=$(bench_free_port)
bench_start_nginx "$port" "$dir/www" 64 "sendfile on;"

# Runs a fetch, printing "<transfer s> <cpu s>": the transfer time the tool
# reports on its stdout (last field), and user + system CPU of the process.
measure() {
  local out
  out=$( { TIMEFORMAT='%U %S'; time "$@"; } 2>&1 )
  awk 'NR == 1 { t = $NF } END { printf "%s %.3f\n", t, $1 + $2 }' <<<"$out"
}

median() {  # "<median transfer s> <median cpu s> <spread %>" over the rounds
  local ts=() cs=() t cpu
  for _ in $(seq "$rounds"); do
    read -r t cpu < <(measure "$@")
    [[ -n "$t" ]] || { echo "frame_recv_vs_curl: $* failed" >&2; exit 1; }
    ts+=("$t")
    cs+=("$cpu")
  done
  python3 -c 'import statistics, sys
n = len(sys.argv) // 2
t = [float(x) for x in sys.argv[1:n + 1]]
c = [float(x) for x in sys.argv[n + 1:]]
m = statistics.median(t)
print(f"{m} {statistics.median(c)} {(max(t) - min(t)) / m * 100:.0f}")' "${ts[@]}" "${cs[@]}"
}

url="http://127.0.0.1:$port/file.bin"
# Both must bring the whole file before their times mean anything.
want=$((size_mb * 1048576))
got_curl=$(curl -sf -o /dev/null -w '%{size_download}' "$url")
got_frame=$("$reader" "$port" /file.bin 4 | awk '{ print $2 }')
if [[ "$got_curl" != "$want" || "$got_frame" != "$want" ]]; then
  echo "frame_recv_vs_curl: sizes differ: file $want, curl $got_curl, frame $got_frame" >&2
  exit 1
fi
read -r curl_t curl_cpu curl_s < <(median curl -sf -o /dev/null -w '%{time_total}\n' "$url")
read -r one_t one_cpu one_s < <(median "$reader" "$port" /file.bin 1)
read -r four_t four_cpu four_s < <(median "$reader" "$port" /file.bin 4)
read -r plain_t plain_cpu plain_s < <(median "$reader" "$port" /file.bin 0)

echo "medians of $rounds rounds, spread of the transfer times in brackets"
awk -v mb="$size_mb" -v ct="$curl_t" -v cc="$curl_cpu" -v t1="$one_t" -v c1="$one_cpu" -v t4="$four_t" -v c4="$four_cpu" \
    -v tp="$plain_t" -v cp="$plain_cpu" -v s1="$one_s" -v s4="$four_s" -v sp="$plain_s" -v sc="$curl_s" 'BEGIN {
  gb = mb / 1024
  printf "frame, 1 receive posted at a time: %5.0f MB/s (±%s%%), %.2f CPU s/GB\n", mb / t1, s1, c1 / gb
  printf "frame, 4 receives kept posted:     %5.0f MB/s (±%s%%), %.2f CPU s/GB\n", mb / t4, s4, c4 / gb
  printf "plain 16 KB recv loop, no frame:   %5.0f MB/s (±%s%%), %.2f CPU s/GB\n", mb / tp, sp, cp / gb
  printf "curl (reads up to 100 KB at once): %5.0f MB/s (±%s%%), %.2f CPU s/GB\n", mb / ct, sc, cc / gb
  printf "throughput ratio frame-recv vs curl (4 posted): %.2fx, higher is better (target >= 0.8x)\n", ct / t4
  printf "throughput ratio frame-recv vs curl (1 posted): %.2fx, higher is better\n", ct / t1
  printf "throughput ratio frame-recv vs plain loop (4 posted): %.2fx, higher is better\n", tp / t4
}'
