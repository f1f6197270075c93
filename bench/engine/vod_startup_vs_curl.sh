#!/usr/bin/env bash
# Streaming start-up: nginx on loopback serves an FLV made by ffmpeg (about
# 1 Mbit/s for 60 s) with "limit_rate" at twice its bitrate. The engine starts
# a task and times its first 128 KiB read at 0 (which waits until the start-up
# buffering is done) and, after that, a read at the middle of the file;
# `curl -r` fetches the bytes of 10 s of media from 0 and 128 KiB from the
# middle from the same nginx in the same run. Prints the times and the ratios
# engine/curl (target at most 1.5x). nginx caps each request: curl's single
# range runs at the cap, the engine's shorter range requests may go faster.
# Usage: vod_startup_vs_curl.sh <release build dir>
set -euo pipefail
build=$(cd "${1:?usage: $0 <build dir>}" && pwd)
tool="$build/bench-tools/vod_startup"
[[ -x "$tool" ]] || { echo "vod_startup_vs_curl: $tool missing" >&2; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
for cmd in nginx curl ffmpeg ffprobe; do
  command -v $cmd >/dev/null || { echo "vod_startup_vs_curl: needs $cmd (scripts/setup)" >&2; exit 1; }
done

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
ten_s=$((bitrate / 8 * 10))

curl_time() {
  curl -s -o /dev/null -r "$1" -w '%{time_total}' "$url"
}
c_first=$(curl_time "0-$((ten_s - 1))")
c_seek=$(curl_time "$seek-$((seek + 131071))")
read -r e_first e_seek < <("$tool" "$dir/out" "$url" "$seek")
awk -v ef="$e_first" -v es="$e_seek" -v cf="$c_first" -v cs="$c_seek" -v kb="$rate_k" 'BEGIN {
  printf "nginx limit_rate %dk; engine: first read %.3f s, after the seek %.3f s; curl -r: 10 s of media %.3f s, 128 KiB at the seek %.3f s\n", kb, ef, es, cf, cs
  printf "ratio vod-startup engine/curl: %.2fx, after a seek %.2fx (target at most 1.5x)\n", ef / cf, es / cs
}'
