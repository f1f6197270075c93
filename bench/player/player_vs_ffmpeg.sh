#!/usr/bin/env bash
# The player against the ffmpeg tool on the same clips, in the same run:
#  - decoding a 60 s 1280x720 H.264 clip and converting to type 3, against
#    `ffmpeg -threads 1 -i clip -f null -` (both one decoder thread): fps and ratio;
#  - from load to the first picture, against `ffmpeg -i clip -frames:v 1 -f null -`;
#  - the A/V measurement of an A/V clip and an audio-only clip (OpenAL Soft's
#    wave writer as the output).
# Usage: player_vs_ffmpeg.sh <release build dir>
set -euo pipefail
build=$(cd "${1:?usage: $0 <build dir>}" && pwd)
tool="$build/bench-tools/player_measure"
[[ -x "$tool" ]] || { echo "player_vs_ffmpeg: $tool missing" >&2; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

seconds=${PLAYER_BENCH_SECONDS:-60}
ffmpeg -nostdin -loglevel error -y -f lavfi -i "testsrc2=size=1280x720:rate=25" -t "$seconds" \
  -c:v libx264 -preset veryfast -g 50 -pix_fmt yuv420p "$dir/hd.mp4"
ffmpeg -nostdin -loglevel error -y -f lavfi -i "testsrc=size=640x360:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=44100" \
  -t 10 -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -c:a aac -shortest "$dir/av.mp4"
ffmpeg -nostdin -loglevel error -y -f lavfi -i "sine=frequency=440:sample_rate=44100" -t 10 -c:a aac "$dir/audio.mp4"

# Frames per second of the ffmpeg tool: frames / elapsed real time.
peer_fps() {
  local start end frames
  frames=$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$1")
  start=$(date +%s.%N)
  ffmpeg -nostdin -loglevel error -threads 1 -i "$1" -f null - </dev/null
  end=$(date +%s.%N)
  python3 -c "print(int($frames / ($end - $start)))"
}
ours=$("$tool" decode "$dir/hd.mp4" 1000 | awk '/^fps/ {print $2}')
peer=$(peer_fps "$dir/hd.mp4")
echo "decode 1280x720 to type 3: ours ${ours} fps, ffmpeg ${peer} fps, throughput ratio $(python3 -c "print(round($ours / $peer, 3))") (higher is better)"

first=$("$tool" first "$dir/av.mp4" | awk '/^first_picture_us/ {print $2}')
start=$(date +%s.%N)
ffmpeg -nostdin -loglevel error -i "$dir/av.mp4" -map 0:v:0 -frames:v 1 -f null - </dev/null
end=$(date +%s.%N)
peer_first=$(python3 -c "print(int(($end - $start) * 1e6))")
echo "load to first picture: ours ${first} us, ffmpeg ${peer_first} us, time ratio $(python3 -c "print(round($first / $peer_first, 3))") (lower is better)"

export ALSOFT_DRIVERS=wave
conf="$dir/alsoft.conf"
printf '[wave]\nfile=%s\n' "$dir/out.wav" > "$conf"
export ALSOFT_CONF="$conf"
echo "A/V clip:"
"$tool" av "$dir/av.mp4"
echo "audio-only clip:"
"$tool" av "$dir/audio.mp4"
