#!/usr/bin/env bash
# The H.264 section path, in one run on the same clip:
#  - process CPU time per delivered picture on the section path against the
#    FFmpeg path (ours both; the ratio is the cost of cutting, writing and
#    reading back the sections);
#  - writing the clip's video packets as a section file against
#    `ffmpeg -c copy -f mp4` of the same packets.
# Usage: sections_vs_ffmpeg.sh <release build dir>
set -euo pipefail
build=$(cd "${1:?usage: $0 <build dir>}" && pwd)
tool="$build/bench-tools/sections_measure"
[[ -x "$tool" ]] || { echo "sections_vs_ffmpeg: $tool missing" >&2; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

seconds=${PLAYER_BENCH_SECONDS:-60}
ffmpeg -nostdin -loglevel error -y -f lavfi -i "testsrc2=size=640x360:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=44100" \
  -t "$seconds" -c:v libx264 -preset veryfast -g 30 -keyint_min 30 -sc_threshold 0 -pix_fmt yuv420p -c:a aac -shortest "$dir/clip.mp4"

sections=$("$tool" decode "$dir/clip.mp4" sections | awk '/^cpu_us_per_frame/ {print $2}')
plain=$("$tool" decode "$dir/clip.mp4" ffmpeg | awk '/^cpu_us_per_frame/ {print $2}')
echo "CPU per picture: section path ${sections} us, FFmpeg path ${plain} us, speed ratio (FFmpeg time / section time) $(python3 -c "print(round($plain / $sections, 3))") (higher is better)"

ours=$("$tool" mux "$dir/clip.mp4" "$dir/ours.m4v" | awk '/^mux_us/ {print $2}')
start=$(date +%s.%N)
ffmpeg -nostdin -loglevel error -y -i "$dir/clip.mp4" -map 0:v:0 -c copy -f mp4 "$dir/peer.mp4" </dev/null
end=$(date +%s.%N)
peer=$(python3 -c "print(int(($end - $start) * 1e6))")
echo "section writing: ours ${ours} us, ffmpeg -c copy ${peer} us, speed ratio (ffmpeg time / ours) $(python3 -c "print(round($peer / $ours, 3))") (higher is better)"
