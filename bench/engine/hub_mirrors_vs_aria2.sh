#!/usr/bin/env bash
# Downloads whose sources come from the hubs, against aria2c in the same run.
# nginx serves a random file of HUB_BENCH_MB (1024) MiB on three loopback
# ports, each connection capped at HUB_BENCH_RATE (4m) bytes per second.
# 1. Three mirrors: the driver program's task new by cid and size takes the
#    three URLs from the stand-in shub; `aria2c -x5 -s15` gets the same three
#    URLs. Target 1.0x.
# 2. The origin alone: a task by URL (no hub) against `aria2c -x5 -s5`,
#    printed for the whole run and for the steady state, counted from the
#    moment the engine's pipes stop growing (it opens one more per round).
#    Target 0.9x.
# Usage: hub_mirrors_vs_aria2.sh <release build dir>
set -euo pipefail
build=$(cd "${1:?usage: $0 <build dir>}" && pwd)
driver="$build/engine/ev_driver"
[[ -x "$driver" ]] || { echo "hub_mirrors_vs_aria2: $driver missing" >&2; exit 1; }
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../lib.sh"
command -v nginx >/dev/null && command -v aria2c >/dev/null && command -v curl >/dev/null ||
  { echo "hub_mirrors_vs_aria2: needs nginx, aria2c and curl (scripts/setup)" >&2; exit 1; }

mb=${HUB_BENCH_MB:-1024}
rate=${HUB_BENCH_RATE:-4m}
dir=$(mktemp -d)
hub_pid=
cleanup() {
  [[ -n "$hub_pid" ]] && kill "$hub_pid" 2>/dev/null && wait "$hub_pid" 2>/dev/null
  bench_stop_nginx
  rm -rf "$dir"
}
trap cleanup EXIT

mkdir -p "$dir/www" "$dir/out"
head -c $((mb * 1048576)) /dev/urandom > "$dir/www/file.bin"
size=$((mb * 1048576))
p1=$(bench_free_port); p2=$(bench_free_port); p3=$(bench_free_port)
bench_start_nginx "$p1" "$dir/www" 256 "sendfile on;" \
  "limit_rate $rate; listen 127.0.0.1:$p2; listen 127.0.0.1:$p3;"
urls=("http://127.0.0.1:$p1/file.bin" "http://127.0.0.1:$p2/file.bin" "http://127.0.0.1:$p3/file.bin")
read -r cid _ < <(/usr/bin/python3 "$here/../../testing/tools/cid_ref.py" "$dir/www/file.bin")

# The stand-in hub: the shub knows the file (its ids computed here, before
# the clock runs) and names the three mirrors.
/usr/bin/python3 - "$here/../../testing/servers" "$dir/www/file.bin" "${urls[@]}" > "$dir/hub.json" <<'PY'
import json, sys
sys.path.insert(0, sys.argv[1])
import hub
answer = hub.file_ids(sys.argv[2])
answer["servers"] = [{"url": u} for u in sys.argv[3:]]
print(json.dumps({"shub": answer}))
PY
mkfifo "$dir/hub.in"
/usr/bin/python3 "$here/../../testing/servers/hub.py" --script "$dir/hub.json" --time-limit 3600 \
  < "$dir/hub.in" > "$dir/hub.ready" &
hub_pid=$!
exec 4> "$dir/hub.in"  # held open: the stand-in ends when it closes
for _ in $(seq 600); do [[ -s "$dir/hub.ready" ]] && break; sleep 0.05; done
read -r _ shub phub tracker cdn < "$dir/hub.ready"
hub_settings=()
for pair in "shub $shub" "phub $phub" "tracker $tracker" "cdn_manager $cdn"; do
  set -- $pair
  hub_settings+=(--set "res_query_setting.$1_addr=127.0.0.1" --set "res_query_setting.$1_port=$2")
done

# Seconds a command takes.
wall() {
  python3 - "$@" <<'PY'
import subprocess, sys, time
t = time.monotonic()
subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL)
print(f"{time.monotonic() - t:.3f}")
PY
}

aria2=(aria2c -q -k1M --file-allocation=none --allow-overwrite=true -d "$dir/out" -o aria2.bin)

# 1. Three mirrors.
aria_wall=$(wall "${aria2[@]}" -x5 -s15 "${urls[@]}")
cmp -s "$dir/www/file.bin" "$dir/out/aria2.bin" || { echo "hub_mirrors_vs_aria2: aria2c output differs" >&2; exit 1; }
rm -f "$dir/out/aria2.bin"
t0=$(date +%s.%N)
"$driver" --dir "$dir/out" --name mirrors.bin --cid "$cid" --size "$size" "${hub_settings[@]}" > "$dir/mirrors.log"
t1=$(date +%s.%N)
cmp -s "$dir/www/file.bin" "$dir/out/mirrors.bin" || { echo "hub_mirrors_vs_aria2: mirrors output differs" >&2; exit 1; }
rm -f "$dir/out/mirrors.bin"
awk -v mb="$mb" -v t0="$t0" -v t1="$t1" -v aw="$aria_wall" 'BEGIN {
  w = t1 - t0
  printf "engine, three mirrors from the shub: %.2f MB/s (%.1f s); aria2c -x5 -s15: %.2f MB/s (%.1f s)\n", mb / w, w, mb / aw, aw
  printf "ratio hub-mirrors-vs-aria2c: %.2fx (target 1.0x)\n", aw / w
}'

# 2. The origin alone.
aria_wall=$(wall "${aria2[@]}" -x5 -s5 "${urls[0]}")
rm -f "$dir/out/aria2.bin"
"$driver" --dir "$dir/out" --name origin.bin --url "${urls[0]}" --trace > "$dir/origin.log"
cmp -s "$dir/www/file.bin" "$dir/out/origin.bin" || { echo "hub_mirrors_vs_aria2: origin output differs" >&2; exit 1; }
awk -v mb="$mb" -v aw="$aria_wall" '
  /^info t=/ {
    for (i = 2; i <= NF; ++i) { split($i, kv, "="); f[kv[1]] = kv[2] }
    t = f["t"] / 1000; d = f["downloaded"]; p = f["pipes"] + 0
    if (p > most) { most = p; steady_t = t; steady_d = d }
    end_t = t; end_d = d
  }
  END {
    aria = mb / aw
    whole = mb / end_t
    printf "engine, task by URL on the origin: %.2f MB/s (%.1f s), %d pipes from %.1f s; aria2c -x5 -s5: %.2f MB/s (%.1f s)\n", whole, end_t, most, steady_t, aria, aw
    printf "ratio origin-task-vs-aria2c whole run: %.2fx\n", whole / aria
    if (end_t > steady_t)
      printf "ratio origin-task-vs-aria2c steady state: %.2fx (target 0.9x)\n", (end_d - steady_d) / (end_t - steady_t) / 1048576 / aria
  }' "$dir/origin.log"
