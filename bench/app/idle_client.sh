#!/usr/bin/env bash
# Idle cost of the started client, headless, on the stand-in services: the CPU
# time it takes over 10 s once it rests on the main frame (target: under 1% of
# a core), the busiest threads, and its resident memory.
# Usage: idle_client.sh <release build dir>
set -euo pipefail
build=$(cd "${1:?usage: $0 <build dir>}" && pwd)
client="$build/app/vodclient"
[[ -x "$client" ]] || { echo "idle_client: $client missing" >&2; exit 1; }
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
seconds=${IDLE_SECONDS:-10}
dir=$(mktemp -d)
ss_pid=
cleanup() {
  [[ -n "$ss_pid" ]] && kill -TERM "$ss_pid" 2>/dev/null && wait "$ss_pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

KX_BACKEND=headless KX_SNAPSHOT_DIR= RUN_SECONDS=$((seconds + 60)) \
  /usr/bin/python3 "$root/testing/servers/service_set.py" --dir "$dir" --run "$client" >"$dir/out.log" 2>&1 &
ss_pid=$!
pid=
for _ in $(seq 1 600); do
  pid=$(pgrep -P "$ss_pid" -x vodclient || true)
  [[ -n "$pid" ]] && break
  sleep 0.1
done
[[ -n "$pid" ]] || { echo "idle_client: the client did not start" >&2; cat "$dir/out.log" >&2; exit 1; }
# Start-up: the 2 s pause, then the loading page's 2 s; then it rests.
sleep 8
threads() { for t in /proc/"$pid"/task/*; do echo "$(basename "$t") $(awk '{print $14 + $15}' "$t/stat")"; done; }
t0=$(ticks "$pid")
threads >"$dir/threads0"
sleep "$seconds"
t1=$(ticks "$pid")
threads >"$dir/threads1"
rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
python3 - "$t0" "$t1" "$hz" "$seconds" "$rss" <<'PY'
import sys
t0, t1, hz, secs, rss = (float(x) for x in sys.argv[1:])
ours = (t1 - t0) / hz / secs * 100
print("client idle CPU: %.2f%% of a core over %d s (target under 1%%: %s)"
      % (ours, secs, "met" if ours < 1 else "NOT met"))
print("client resident memory: %.1f MiB" % (rss / 1024))
PY
echo "busiest threads (thread id, % of a core):"
join "$dir/threads0" "$dir/threads1" | awk -v hz="$hz" -v s="$seconds" '{printf "  %s %.2f\n", $1, ($3 - $2) / hz / s * 100}' |
  sort -k2 -n -r | head -4
