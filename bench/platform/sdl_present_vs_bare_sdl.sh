#!/usr/bin/env bash
# Presents per second of the SDL2 backend against a bare SDL upload and
# present of the same pixels, and the idle window's CPU time, under Xvfb.
set -euo pipefail
build=${1:?usage: $0 <build dir>}
here=$(cd "$(dirname "$0")" && pwd)
bin="$build/benchmarks-x11/bench_sdl_present"
[[ -x "$bin" ]] || { echo "no $bin"; exit 0; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
SDL_VIDEODRIVER=x11 xvfb-run -a -n 160 -s "-screen 0 1280x1024x24 -nolisten tcp" "$bin" \
  --benchmark_format=console --benchmark_out="$out/present.json" --benchmark_out_format=json \
  --benchmark_repetitions="${BENCH_REPETITIONS:-5}" --benchmark_display_aggregates_only=true
python3 "$here/../ratio.py" "$out/present.json"
