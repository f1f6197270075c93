#!/usr/bin/env bash
# Idle cost of the started client on the stand-in services: the CPU time it
# takes over IDLE_SECONDS (default 10) once it rests on the main frame
# (target: under 1% of a core), its busiest threads, and its resident memory.
# Measured headless, then in an SDL2 window on a private X server (Xvfb,
# stopped again before the script ends) when Xvfb is installed.
# Usage: idle_client.sh <release build dir>
set -euo pipefail
build=$(cd "${1:?usage: $0 <build dir>}" && pwd)
client="$build/app/vodclient"
[[ -x "$client" ]] || { echo "idle_client: $client missing" >&2; exit 1; }
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
seconds=${IDLE_SECONDS:-10}
hz=$(getconf CLK_TCK)
dir=$(mktemp -d)
run_pid=
xvfb_pid=
stop_xvfb() {
  if [[ -n "$xvfb_pid" ]]; then
    kill -TERM "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  xvfb_pid=
}
stop_run() {
  if [[ -n "$run_pid" ]]; then
    kill -TERM "$run_pid" 2>/dev/null || true
    wait "$run_pid" 2>/dev/null || true
  fi
  run_pid=
}
trap 'stop_run; stop_xvfb; rm -rf "$dir"' EXIT

ticks() { awk '{print $14 + $15}' "$1/stat"; }
# The client among the descendants of a process.
find_client() {
  local p
  for p in $(pgrep -P "$1" || true); do
    if [[ "$(cat "/proc/$p/comm" 2>/dev/null)" == vodclient ]]; then
      echo "$p"
      return
    fi
    find_client "$p"
  done
}
# Thread id, CPU ticks, name and voluntary context switches (its wake-ups).
threads() {
  local t
  for t in /proc/"$1"/task/*; do
    echo "$(basename "$t") $(ticks "$t") $(tr ' ' _ <"$t/comm") $(awk '/^voluntary_ctxt_switches/ {print $2}' "$t/status")"
  done 2>/dev/null | sort
}

# measure LABEL COMMAND...: runs the services and the client under COMMAND.
measure() {
  local label=$1
  shift
  local home="$dir/$label"
  mkdir -p "$home"
  KX_SNAPSHOT_DIR= RUN_SECONDS=$((seconds + 60)) \
    "$@" /usr/bin/python3 "$root/testing/servers/service_set.py" --dir "$home" --run "$client" >"$home/out.log" 2>&1 &
  run_pid=$!
  local pid=
  for _ in $(seq 1 600); do
    pid=$(find_client "$run_pid" | head -1)
    [[ -n "$pid" ]] && break
    sleep 0.1
  done
  if [[ -z "$pid" ]]; then
    echo "idle_client ($label): the client did not start" >&2
    cat "$home/out.log" >&2
    stop_run
    return 1
  fi
  # Start-up: the 2 s pause, then the loading page's 2 s; then it rests.
  sleep 8
  local t0 t1 rss
  t0=$(ticks "/proc/$pid")
  threads "$pid" >"$home/threads0"
  sleep "$seconds"
  t1=$(ticks "/proc/$pid")
  threads "$pid" >"$home/threads1"
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
  stop_run
  python3 - "$label" "$t0" "$t1" "$hz" "$seconds" "$rss" <<'PY'
import sys
label = sys.argv[1]
t0, t1, hz, secs, rss = (float(x) for x in sys.argv[2:])
ours = (t1 - t0) / hz / secs * 100
print("client idle CPU (%s): %.2f%% of a core over %d s (target under 1%%: %s)"
      % (label, ours, secs, "met" if ours < 1 else "NOT met"))
print("client resident memory (%s): %.1f MiB" % (label, rss / 1024))
PY
  echo "busiest threads ($label; thread id, name, % of a core, wake-ups per second):"
  join "$home/threads0" "$home/threads1" |
    awk -v hz="$hz" -v s="$seconds" '{printf "  %s %s %.2f %.1f\n", $1, $3, ($5 - $2) / hz / s * 100, ($7 - $4) / s}' |
    sort -k3 -g -r | head -4
}

measure headless env KX_BACKEND=headless
if command -v Xvfb >/dev/null; then
  # Its own server, on a display number it picks and writes to descriptor 5.
  Xvfb -displayfd 5 -screen 0 1280x1024x24 -nolisten tcp 5>"$dir/display" 2>"$dir/xvfb.log" &
  xvfb_pid=$!
  for _ in $(seq 1 100); do [[ -s "$dir/display" ]] && break; sleep 0.1; done
  [[ -s "$dir/display" ]] || { echo "idle_client: Xvfb did not start" >&2; cat "$dir/xvfb.log" >&2; exit 1; }
  measure window env DISPLAY=":$(head -1 "$dir/display")" KX_BACKEND=sdl
  stop_xvfb
fi
