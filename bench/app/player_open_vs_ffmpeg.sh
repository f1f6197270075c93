#!/usr/bin/env bash
# The player's opening in the real application against the catalogue
# stand-in: a tap on the detail page's play tile to the first video frame
# handed to the video window, split at the core's load command; the
# episode-detail round trip within it; `ffmpeg -i <the same URL> -frames:v 1
# -f null -` after each open, in the same run. Resident memory after 20
# open-and-leave cycles against the first.
# Targets: load to frame at most 3x ffmpeg; tap to load at most the
# episode-detail round trip + 100 ms; memory growth under 5%.
# Usage: player_open_vs_ffmpeg.sh <release build dir>
set -euo pipefail
build=$(cd "${1:?usage: $0 <build dir>}" && pwd)
tool="$build/bench-tools/player_open_bench"
[[ -x "$tool" ]] || { echo "player_open_vs_ffmpeg: $tool missing" >&2; exit 1; }
[[ -d "$build/app/Resource" ]] || { echo "player_open_vs_ffmpeg: $build/app/Resource missing" >&2; exit 1; }
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cycles=${PLAYER_OPEN_CYCLES:-20}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/run"
# The generated clips are kept between runs.
mkdir -p "${TMPDIR:-/tmp}/kx-catalogue-media"
ln -s "${TMPDIR:-/tmp}/kx-catalogue-media" "$dir/run/media"

cd "$dir"
KX_BACKEND=headless /usr/bin/python3 "$root/testing/servers/service_set.py" --dir run --time-limit 900 \
  --bundle "$build/app" --run "$tool" 1101 "$cycles" >"$dir/out" 2>"$dir/err" || true
# The gzip reader's end marker has no line end of its own.
ours=$(sed 's/@@@@####[$][$][$][$][$]total_read_size >= file_size -8 and break//g' "$dir/out" |
  grep -e '^open ' -e '^rss ' -e '^timed out') || true
if ! grep -q '^rss ' <<<"$ours"; then
  # The temp dir goes with the exit: the log is kept beside it.
  log="${TMPDIR:-/tmp}/player_open_vs_ffmpeg.log"
  cat "$dir/out" "$dir/err" >"$log"
  echo "player_open_vs_ffmpeg: the run did not finish (log: $log)" >&2
  tail -n 40 "$log" >&2
  exit 1
fi
python3 - "$ours" <<'PY'
import statistics, sys
opens, rss = [], None
for line in sys.argv[1].splitlines():
    w = line.split()
    if w[0] == "open":
        opens.append({w[i]: float(w[i + 1]) for i in range(2, len(w), 2)})
    elif w[0] == "rss":
        rss = line
med = lambda k, rows: statistics.median(r[k] for r in rows)
first, rest = opens[:1], opens[1:] or opens[:1]
print(f"player open, tap on the play tile to the first video frame, {len(opens)} opens, ms")
for name, rows in (("first open", first), (f"later opens (median of {len(rest)})", rest)):
    tl, ed, lf, ff = (med(k, rows) for k in ("tap_to_load", "episode_detail", "load_to_frame", "ffmpeg"))
    print(f"{name}: tap to load {tl:.1f} (episode detail {ed:.1f}), load to frame {lf:.1f}, ffmpeg {ff:.1f}")
    print(f"  load to frame / ffmpeg: {lf / ff:.2f} (target <= 3) {'ok' if lf <= 3 * ff else 'MISSED'}")
    print(f"  tap to load - episode detail: {tl - ed:+.1f} (target <= +100) {'ok' if tl <= ed + 100 else 'MISSED'}")
w = rss.split()
growth = float(w[-1].rstrip("%"))
print(f"resident memory: after the first cycle {w[2]} kB, after {w[8]} cycles {w[5]} kB, growth {growth:.2f}% "
      f"(target < 5%) {'ok' if growth < 5 else 'MISSED'}")
PY
