#!/usr/bin/env bash
# Streaming through the real task manager and engine from nginx on loopback,
# each against its peer tool in the same run:
# - load to the first picture (ura_ on the engine) against
#   `ffmpeg -i http://127.0.0.1:P/clip.mp4 -frames:v 1 -f null -`;
# - the streamed read of the whole file (256 KiB, 500 ms, as the player's
#   reader) against curl fetching the same file, in alternating rounds, both
#   checked against the file and its size;
# - stalls and stall seconds of a whole play with the engine's download limit
#   at 1x, 1.5x and 3x the clip's bit rate.
# Usage: vod_vs_ffmpeg.sh <build dir>
set -euo pipefail
build=$(cd "${1:?usage: $0 <build dir>}" && pwd)
tool="$build/bench-tools/vod_measure"
[[ -x "$tool" ]] || { echo "vod_vs_ffmpeg: $tool missing" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d)
trap 'bench_stop_nginx; rm -rf "$dir"' EXIT
# shellcheck source=../lib.sh
source "$here/../lib.sh"

mkdir -p "$dir/www"
# Ten seconds of a noisy picture at a steady rate, and a 64 MiB file to read.
ffmpeg -nostdin -loglevel error -y -f lavfi -i "testsrc=size=640x360:rate=25" \
  -f lavfi -i "sine=frequency=440:sample_rate=44100" -t 10 -vf noise=alls=30:allf=t \
  -c:v libx264 -preset veryfast -b:v 800k -maxrate 800k -bufsize 400k -g 25 -pix_fmt yuv420p \
  -c:a aac -b:a 64k -shortest "$dir/www/clip.mp4"
ffmpeg -nostdin -loglevel error -y -i "$dir/www/clip.mp4" -c copy -flvflags add_keyframe_index "$dir/www/clip.flv"
head -c 64M /dev/urandom > "$dir/www/big.bin"
port=$(bench_free_port)
bench_start_nginx "$port" "$dir/www" 256
base="http://127.0.0.1:$port"

field() { awk -v k="$1" '$1 == k {print $2}'; }
home() { local h; h=$(mktemp -d "$dir/home.XXXXXX"); echo "$h"; }
ratio() { python3 -c "print(round($1 / $2, 3))"; }

# Load to the first picture.
ours=$("$tool" first "$(home)" "$base/clip.mp4" | field first_picture_us)
start=$(date +%s.%N)
ffmpeg -nostdin -loglevel error -i "$base/clip.mp4" -frames:v 1 -f null - </dev/null
end=$(date +%s.%N)
peer=$(python3 -c "print(int(($end - $start) * 1e6))")
echo "load to first picture over nginx: ours ${ours} us, ffmpeg ${peer} us, time ratio $(ratio "$ours" "$peer") (lower is better; target <= 3)"

# The streamed read against curl: VOD_READ_ROUNDS (3) rounds, the first
# alternating, both timed from the request to the last byte and both
# compared with the file (ours in the reader, curl's through a pipe to cmp).
big_size=$(stat -c %s "$dir/www/big.bin")
ours_mbs=() curl_mbs=()
read_ours() {
  local out
  out=$("$tool" read "$(home)" "$base/big.bin" "$dir/www/big.bin")
  [[ $(echo "$out" | field bytes) == "$big_size" ]] || { echo "vod_vs_ffmpeg: the streamed read fell short" >&2; exit 1; }
  ours_mbs+=("$(python3 -c "print(round($big_size / $(echo "$out" | field read_us), 1))")")
}
read_curl() {
  curl -s -w '%{stderr}%{time_total}' "$base/big.bin" 2>"$dir/curl.time" | cmp -s - "$dir/www/big.bin" ||
    { echo "vod_vs_ffmpeg: curl's copy differs" >&2; exit 1; }
  curl_mbs+=("$(python3 -c "print(round($big_size / 1e6 / $(cat "$dir/curl.time"), 1))")")
}
for ((i = 1; i <= ${VOD_READ_ROUNDS:-3}; ++i)); do
  if ((i % 2)); then read_ours; read_curl; else read_curl; read_ours; fi
done
median() { python3 -c "import statistics, sys; print(round(statistics.median(map(float, sys.argv[1:])), 1))" "$@"; }
echo "streamed read of 64 MiB, rounds (MB/s, higher is better): ours ${ours_mbs[*]}, curl ${curl_mbs[*]}"
m_ours=$(median "${ours_mbs[@]}")
m_curl=$(median "${curl_mbs[@]}")
echo "streamed read of 64 MiB, medians: ours ${m_ours} MB/s, curl ${m_curl} MB/s, throughput ratio $(ratio "$m_ours" "$m_curl") (higher is better)"

# Stalls against the download limit.
size=$(stat -c %s "$dir/www/clip.flv")
rate_kb=$((size / 10 / 1024))
echo "a whole play at each download limit (every column but the limit: lower is better)"
printf '%-8s %-10s %-16s %-8s %-14s %s\n' limit "KB/s" first_picture_s stalls stall_seconds wall_s
for x in 1 1.5 3; do
  limit=$(python3 -c "print(max(1, int($rate_kb * $x)))")
  if out=$("$tool" play "$(home)" "$base/clip.flv" "$limit"); then
    printf '%-8s %-10s %-16s %-8s %-14s %s\n' "${x}x" "$limit" \
      "$(python3 -c "print(round($(echo "$out" | field first_picture_us) / 1e6, 2))")" \
      "$(echo "$out" | field stalls)" "$(echo "$out" | field stall_seconds)" \
      "$(python3 -c "print(round($(echo "$out" | field wall_us) / 1e6, 2))")"
  else
    printf '%-8s %-10s %s\n' "${x}x" "$limit" "play failed"
  fi
done
