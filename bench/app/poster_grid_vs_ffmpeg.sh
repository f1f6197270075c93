#!/usr/bin/env bash
# One stop-scroll reload of the detail page's poster grid at 640x960: the 36
# tiles of rows 0 to 35 (top row 6) decode their kept JPEG and stretch it to
# the poster rectangle in pixels (186x138), against the ffmpeg tool decoding
# the same 36 JPEGs and scaling them to RGBA at the same size in one process
# (`-benchmark` rtime: the transcode alone, without the process start; one
# decoder and one filter thread, bilinear), in the same run.
# Target: ours at most 1.5x ffmpeg. Each reload makes 36 new pixel buffers
# (tiles off the screen gave theirs back); the runtime keeps the freed heap,
# so they come without fresh page faults, as ffmpeg's frame pools do.
# Usage: poster_grid_vs_ffmpeg.sh <release build dir>
set -euo pipefail
build=$(cd "${1:?usage: $0 <build dir>}" && pwd)
tool="$build/bench-tools/poster_grid_reload"
[[ -x "$tool" ]] || { echo "poster_grid_vs_ffmpeg: $tool missing" >&2; exit 1; }
rounds=${POSTER_GRID_ROUNDS:-15}
size=${POSTER_GRID_JPEG:-200x150}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# 48 episodes, each poster a different picture.
ffmpeg -nostdin -loglevel error -f lavfi -i "testsrc2=size=$size:rate=1" -frames:v 48 -q:v 3 -start_number 0 \
  "$dir/%d.jpg"
ours=$("$tool" "$dir" 48 "$rounds")
pixels=$(awk '/^poster_pixels/ {print $2}' <<<"$ours")
tiles=$(awk '/^tiles_loaded/ {print $2}' <<<"$ours")
[[ "$tiles" == 36 ]] || { echo "poster_grid_vs_ffmpeg: $tiles tiles reloaded, 36 expected" >&2; exit 1; }

peer=()
walls=()
for _ in $(seq "$rounds"); do
  start=$(date +%s.%N)
  out=$(ffmpeg -nostdin -hide_banner -nostats -benchmark -threads 1 -filter_threads 1 -start_number 0 \
    -i "$dir/%d.jpg" -frames:v 36 -vf "scale=${pixels/x/:}:flags=bilinear,format=rgba" -f null - 2>&1 </dev/null)
  end=$(date +%s.%N)
  peer+=("$(sed -n 's/.*rtime=\([0-9.]*\)s.*/\1/p' <<<"$out")")
  walls+=("$(python3 -c "print($end - $start)")")
done
python3 - "$ours" "$size" "$pixels" "$rounds" "${peer[*]}" "${walls[*]}" <<'PY'
import statistics, sys
ours, size, pixels, rounds = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
peer = [float(x) * 1000 for x in sys.argv[5].split()]
walls = [float(x) * 1000 for x in sys.argv[6].split()]


def reload_ms(out):
    return [float(x) for x in [l for l in out.splitlines() if l.startswith("reload_ms")][0].split()[1:]]


med, lo, hi = reload_ms(ours)
p = statistics.median(peer)
print(f"poster grid stop-scroll reload, 36 tiles of {size} JPEG to {pixels} pixels, {rounds} rounds, medians")
print(f"ours {med:.2f} ms (min {lo:.2f}, max {hi:.2f}); ffmpeg {p:.2f} ms (min {min(peer):.2f}, max {max(peer):.2f}; "
      f"whole process {statistics.median(walls):.1f} ms)")
ratio = med / p if p else float("inf")
print(f"ratio ours / ffmpeg: {ratio:.2f}x (time ratio, lower is better; target <= 1.5x) {'ok' if ratio <= 1.5 else 'MISSED'}")
PY
