#!/usr/bin/env bash
# Streaming start-up: nginx on loopback serves an FLV made by ffmpeg (about
# 1 Mbit/s for 60 s) with "limit_rate" at twice its bitrate. The engine starts
# a task and times its first 128 KiB read at 0 and, after that, a 128 KiB
# read at the middle of the file; `curl -r` fetches the same 128 KiB at 0 and
# at the middle from the same nginx. VOD_STARTUP_ROUNDS (3) rounds, the first
# tool alternating; every read is compared with the file. Prints each round,
# the medians and the time ratios engine/curl (lower is better; target at
# most 1.5x). nginx caps each request: curl's single range runs at the cap,
# the engine's shorter range requests may go faster.
# Floors: the streaming dispatch runs every 300 ms, and the engine answers
# the first read only once its start-up buffering ends, when 10 s of media
# are held ahead of the read or the file's index is buffered; curl's time
# for those 10 s of media is printed beside as that floor's measure.
# Usage: vod_startup_vs_curl.sh <release build dir>
set -euo pipefail
build=$(cd "${1:?usage: $0 <build dir>}" && pwd)
tool="$build/bench-tools/vod_startup"
[[ -x "$tool" ]] || { echo "vod_startup_vs_curl: $tool missing" >&2; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
for cmd in nginx curl ffmpeg ffprobe; do
  command -v $cmd >/dev/null || { echo "vod_startup_vs_curl: needs $cmd (scripts/setup)" >&2; exit 1; }
done

rounds=${VOD_STARTUP_ROUNDS:-3}
dir=$(mktemp -d)
cleanup() {
  bench_stop_nginx
  rm -rf "$dir"
}
trap cleanup EXIT

mkdir -p "$dir/www" "$dir/tmp" "$dir/out"
ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=480x360:rate=25 -f lavfi -i sine=sample_rate=22050 -t 60 \
  -vf noise=alls=30:allf=t -c:v flv1 -b:v 900k -c:a adpcm_swf -flvflags add_keyframe_index "$dir/www/media.flv"
size=$(stat -c %s "$dir/www/media.flv")
bitrate=$(ffprobe -v error -show_entries format=bit_rate -of csv=p=0 "$dir/www/media.flv")
rate_k=$((bitrate * 2 / 8 / 1024))
port=$(bench_free_port)
bench_start_nginx "$port" "$dir/www" 64 "sendfile on;" "limit_rate ${rate_k}k;"
url="http://127.0.0.1:$port/media.flv"
seek=$((size / 2))
read_len=131072
ten_s=$((bitrate / 8 * 10))

# curl_read <first byte> <length>: seconds of one range request, its bytes compared with the file.
curl_read() {
  local s
  s=$(curl -s -o "$dir/out/curl.part" -r "$1-$(($1 + $2 - 1))" -w '%{time_total}' "$url")
  [[ $(stat -c %s "$dir/out/curl.part") == "$2" ]] && cmp -s -i "0:$1" -n "$2" "$dir/out/curl.part" "$dir/www/media.flv" ||
    { echo "vod_startup_vs_curl: curl's range at $1 differs" >&2; exit 1; }
  rm -f "$dir/out/curl.part"
  echo "$s"
}

# Sets ef and es.
run_engine() {
  rm -rf "$dir/out/engine" && mkdir -p "$dir/out/engine"
  read -r ef es < <("$tool" "$dir/out/engine" "$url" "$seek" "$dir/www/media.flv" || echo "- -")
  [[ "$ef" != - ]] || { echo "vod_startup_vs_curl: the engine's reads failed" >&2; exit 1; }
}

# Sets cf and cs.
run_curl() {
  cf=$(curl_read 0 "$read_len")
  cs=$(curl_read "$seek" "$read_len")
}

efs=() ess=() cfs=() css=()
for ((i = 1; i <= rounds; ++i)); do
  if ((i % 2)); then
    run_engine; run_curl
  else
    run_curl; run_engine
  fi
  efs+=("$ef") ess+=("$es") cfs+=("$cf") css+=("$cs")
  awk -v i="$i" -v ef="$ef" -v es="$es" -v cf="$cf" -v cs="$cs" 'BEGIN {
    printf "round %d: engine first read %.3f s, after the seek %.3f s; curl -r the same 128 KiB %.3f s and %.3f s (lower is better)\n", i, ef, es, cf, cs
  }'
done
floor=$(curl_read 0 "$ten_s")
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
awk -v ef="$(median "${efs[@]}")" -v es="$(median "${ess[@]}")" -v cf="$(median "${cfs[@]}")" \
  -v cs="$(median "${css[@]}")" -v kb="$rate_k" -v n="$rounds" -v fl="$floor" 'BEGIN {
  printf "nginx limit_rate %dk; medians of %d rounds (lower is better): engine first 128 KiB %.3f s, after the seek %.3f s; curl -r %.3f s and %.3f s\n", kb, n, ef, es, cf, cs
  printf "start-up buffering floor: curl -r fetches the first 10 s of media in %.3f s (lower is better)\n", fl
  printf "ratio vod-startup engine/curl first read: %.2fx, after a seek %.2fx (time ratios, lower is better; target at most 1.5x)\n", ef / cf, es / cs
}'
