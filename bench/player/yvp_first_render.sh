#!/usr/bin/env bash
# The player core from the load command to the first picture handed to the
# video window (the headless demo on Mesa's GLES2), against
# `ffmpeg -i clip -frames:v 1 -f null -` on the same local clip, in the same run.
# Usage: yvp_first_render.sh <build dir>
set -euo pipefail
build=$(cd "${1:?usage: $0 <build dir>}" && pwd)
demo="$build/testing/yvp_play"
[[ -x "$demo" ]] || { echo "yvp_first_render: $demo missing" >&2; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

ffmpeg -nostdin -loglevel error -y -f lavfi -i "testsrc=size=320x240:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=44100" \
  -t 3 -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -c:a aac -shortest "$dir/clip.mp4"

ours=$("$demo" --file "$dir/clip.mp4" --png "$dir/out.png" --wav "$dir/out.wav" --at 0 --close-after 1 |
  awk '/^first_render_us/ {print $2}')
start=$(date +%s.%N)
ffmpeg -nostdin -loglevel error -i "$dir/clip.mp4" -frames:v 1 -f null - </dev/null
end=$(date +%s.%N)
peer=$(python3 -c "print(int(($end - $start) * 1e6))")
echo "load to first window_video_render: ours ${ours} us, ffmpeg ${peer} us, time ratio $(python3 -c "print(round($ours / $peer, 3))") (lower is better)"
