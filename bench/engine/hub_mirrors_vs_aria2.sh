#!/usr/bin/env bash
# Downloads whose sources come from the hubs, against aria2c in the same run.
# nginx serves a random file of HUB_BENCH_MB (1024) MiB on three loopback
# hosts (127.0.0.1, 127.0.0.2, 127.0.0.3), each connection capped at
# HUB_BENCH_RATE (4m) bytes per second. Both sides may open the same
# connections: the engine at most 5 per server and 15 per task, aria2c
# -x5 (per server) -s15 (per download).
# 1. Three mirrors: the driver program's task new by cid and size takes the
#    three URLs from the stand-in shub; aria2c gets the same three URLs.
#    Target 1.0x.
# 2. The origin alone: a task by URL (no hub) against `aria2c -x5 -s5`, both
#    whole runs. Target 0.9x.
# Rounds alternate which side goes first (HUB_BENCH_ROUNDS, default 3); every
# output is compared with the served file; medians are printed, as speed
# ratios ours / aria2c (higher is better).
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
  "limit_rate $rate; listen 127.0.0.2:$p2; listen 127.0.0.3:$p3;"
urls=("http://127.0.0.1:$p1/file.bin" "http://127.0.0.2:$p2/file.bin" "http://127.0.0.3:$p3/file.bin")
for u in "${urls[@]}"; do
  curl -sf -r 0-0 -o /dev/null "$u" || { echo "hub_mirrors_vs_aria2: $u does not answer" >&2; exit 1; }
done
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

# Seconds a command takes, timed the same way for both sides; its output must
# equal the served file.
timed() {
  local out=$1
  shift
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null
  t1=$(date +%s.%N)
  cmp -s "$dir/www/file.bin" "$out" || { echo "hub_mirrors_vs_aria2: $(basename "$out") differs" >&2; exit 1; }
  rm -f "$out"
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

aria2=(aria2c -q -k1M --file-allocation=none --allow-overwrite=true -d "$dir/out" -o aria2.bin)
rounds=${HUB_BENCH_ROUNDS:-3}

# compare LABEL ARIA2-ARGS -- ENGINE-ARGS: alternating rounds (each on the
# standard error), then "<engine s> <aria2c s> <ratio>", medians.
compare() {
  local label=$1
  shift
  local aria_args=() engine_args=()
  while [[ $1 != -- ]]; do aria_args+=("$1"); shift; done
  shift
  engine_args=("$@")
  local ours=() theirs=() ratios=() a e
  for ((round = 1; round <= rounds; ++round)); do
    if ((round % 2)); then
      a=$(timed "$dir/out/aria2.bin" "${aria2[@]}" "${aria_args[@]}")
      e=$(timed "$dir/out/engine.bin" "$driver" --dir "$dir/out" --name engine.bin "${engine_args[@]}")
    else
      e=$(timed "$dir/out/engine.bin" "$driver" --dir "$dir/out" --name engine.bin "${engine_args[@]}")
      a=$(timed "$dir/out/aria2.bin" "${aria2[@]}" "${aria_args[@]}")
    fi
    ours+=("$e")
    theirs+=("$a")
    ratios+=("$(awk -v a="$a" -v e="$e" 'BEGIN { printf "%.4f", a / e }')")
    awk -v r="$round" -v mb="$mb" -v a="$a" -v e="$e" -v l="$label" 'BEGIN {
      printf "round %d, %s: engine %.2f MB/s (%.1f s); aria2c %.2f MB/s (%.1f s)\n", r, l, mb / e, e, mb / a, a }' >&2
  done
  echo "$(median "${ours[@]}") $(median "${theirs[@]}") $(median "${ratios[@]}")"
}

# 1. Three mirrors.
read -r e a r < <(compare "three mirrors" -x5 -s15 "${urls[@]}" -- --cid "$cid" --size "$size" "${hub_settings[@]}")
awk -v mb="$mb" -v e="$e" -v a="$a" -v r="$r" -v n="$rounds" 'BEGIN {
  printf "engine, three mirrors from the shub: %.2f MB/s (%.1f s); aria2c -x5 -s15 on the three: %.2f MB/s (%.1f s) [medians of %d rounds]\n", mb / e, e, mb / a, a, n
  printf "ratio hub-mirrors-vs-aria2c: %.2fx (speed, higher is better; target 1.0x)\n", r
}'

# 2. The origin alone.
read -r e a r < <(compare "origin" -x5 -s5 "${urls[0]}" -- --url "${urls[0]}")
awk -v mb="$mb" -v e="$e" -v a="$a" -v r="$r" -v n="$rounds" 'BEGIN {
  printf "engine, task by URL on the origin: %.2f MB/s (%.1f s); aria2c -x5 -s5: %.2f MB/s (%.1f s) [medians of %d rounds]\n", mb / e, e, mb / a, a, n
  printf "ratio origin-task-vs-aria2c whole run: %.2fx (speed, higher is better; target 0.9x)\n", r
}'
