#!/usr/bin/env bash
# A whole engine task fed by one peer: the driver program's task new by cid
# and size learns the file's ids from the stand-in shub (no mirrors) and the
# seeding peer (peer_node in seed mode) from the stand-in phub, then fetches
# PEER_TASK_BENCH_MB (256) MiB of random bytes from it on loopback, over TCP
# and over the UDP transport; `curl -o` fetches the same file from nginx.
# PEER_TASK_BENCH_ROUNDS (3) rounds run curl and the two tasks in turn, the
# first of them turning each round; every copy is compared with the source.
# The driver ends once the file is whole under its final name
# (--exit-at-end): an application stops its engine at its own shut-down.
# Prints the median whole-run rates (higher is better), CPU seconds per GB of
# driver and seeder (lower is better) and the ratios of the medians to curl
# (higher is better), then the floor: the engine's start, whose frame and
# reactor threads are each waited for in 20 ms polls, and the ratio of the
# time above it to curl's (higher is better). Targets: TCP 0.5x, the UDP
# transport 0.25x; the task adds its hub round trip, block checks and file
# writes to the peer pipe of peer_pipe_vs_curl.sh.
# Usage: peer_task_vs_curl.sh <release build dir>
set -euo pipefail
build=$(cd "${1:?usage: $0 <build dir>}" && pwd)
driver="$build/engine/ev_driver"
node="$build/testing-bin/peer_node"
[[ -x "$driver" && -x "$node" ]] || { echo "peer_task_vs_curl: $driver or $node missing" >&2; exit 1; }
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../lib.sh"
command -v nginx >/dev/null && command -v curl >/dev/null || { echo "peer_task_vs_curl: needs nginx and curl (scripts/setup)" >&2; exit 1; }

mb=${PEER_TASK_BENCH_MB:-256}
rounds=${PEER_TASK_BENCH_ROUNDS:-3}
dir=$(mktemp -d)
seed_pid=
hub_pid=
cleanup() {
  [[ -n "$seed_pid" ]] && kill "$seed_pid" 2>/dev/null && wait "$seed_pid" 2>/dev/null
  [[ -n "$hub_pid" ]] && kill "$hub_pid" 2>/dev/null && wait "$hub_pid" 2>/dev/null
  bench_stop_nginx
  rm -rf "$dir"
}
trap cleanup EXIT

mkdir -p "$dir/www" "$dir/out"
head -c $((mb * 1048576)) /dev/urandom > "$dir/www/file.bin"
size=$((mb * 1048576))
port=$(bench_free_port)
bench_start_nginx "$port" "$dir/www" 64 "sendfile on;"
read -r cid gcid < <(/usr/bin/python3 "$here/../../testing/tools/cid_ref.py" "$dir/www/file.bin")

# "<wall seconds> <cpu seconds> <exit status>" of a command, its output kept in $out_file.
measure() {
  python3 - "$@" <<'PY'
import os, resource, subprocess, sys, time
t = time.monotonic()
with open(os.environ["out_file"], "w") as out:
    rc = subprocess.run(sys.argv[1:], stdout=out, stderr=subprocess.STDOUT).returncode
wall = time.monotonic() - t
ru = resource.getrusage(resource.RUSAGE_CHILDREN)
print(f"{wall:.3f} {ru.ru_utime + ru.ru_stime:.3f} {rc}")
PY
}
cpu_of() {
  awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$1/stat"
}

run_curl() {
  local wall cpu rc
  export out_file="$dir/curl.txt"
  read -r wall cpu rc < <(measure curl -s -o "$dir/out/curl.bin" "http://127.0.0.1:$port/file.bin")
  [[ "$rc" == 0 ]] || { echo "peer_task_vs_curl: curl failed" >&2; exit 1; }
  cmp -s "$dir/www/file.bin" "$dir/out/curl.bin" || { echo "peer_task_vs_curl: curl's copy differs" >&2; exit 1; }
  rm -f "$dir/out/curl.bin"
  echo "curl $wall $cpu 0" >> "$dir/results"
}

# name, the engine's pinned address, the seeder's capability bits.
run_task() {
  local name=$1 local_ip=$2 cap=$3 wall cpu rc seed_cpu tcp udp shub phub tracker cdn pair
  mkfifo "$dir/seed.in"
  "$node" --seed --peer-id SEEDER0000000001 --file "$dir/www/file.bin" --gcid "$gcid" --local-ip 203.0.113.9 \
    --quiet-data --time-limit 900 < "$dir/seed.in" > "$dir/seed.txt" 2>&1 &
  seed_pid=$!
  exec 4>"$dir/seed.in"
  for _ in $(seq 600); do grep -q '^ready' "$dir/seed.txt" && break; sleep 0.1; done
  read -r _ tcp udp < <(grep '^ready' "$dir/seed.txt")

  # The hub: the shub knows the file (its ids computed before the clock
  # runs), the phub names the seeder.
  /usr/bin/python3 - "$here/../../testing/servers" "$dir/www/file.bin" "$tcp" "$udp" "$cap" > "$dir/hub.json" <<'PY'
import json, sys
sys.path.insert(0, sys.argv[1])
import hub
answer = hub.file_ids(sys.argv[2])
peer = {"peerid": "SEEDER0000000001", "ip": "127.0.0.1", "tcp": int(sys.argv[3]), "udp": int(sys.argv[4]),
        "cap": int(sys.argv[5])}
print(json.dumps({"shub": answer, "phub": dict(answer, peers=[peer])}))
PY
  mkfifo "$dir/hub.in"
  /usr/bin/python3 "$here/../../testing/servers/hub.py" --script "$dir/hub.json" --time-limit 900 \
    < "$dir/hub.in" > "$dir/hub.ready" &
  hub_pid=$!
  exec 5> "$dir/hub.in"
  for _ in $(seq 600); do [[ -s "$dir/hub.ready" ]] && break; sleep 0.05; done
  read -r _ shub phub tracker cdn < "$dir/hub.ready"
  hub_settings=()
  for pair in "shub $shub" "phub $phub" "tracker $tracker" "cdn_manager $cdn"; do
    set -- $pair
    hub_settings+=(--set "res_query_setting.$1_addr=127.0.0.1" --set "res_query_setting.$1_port=$2")
  done

  export out_file="$dir/driver.txt"
  read -r wall cpu rc < <(measure "$driver" --dir "$dir/out" --name peer.bin --cid "$cid" --size "$size" \
    "${hub_settings[@]}" --set "system.local_ip=$local_ip" --exit-at-end)
  seed_cpu=$(cpu_of "$seed_pid")
  exec 4>&- 5>&-
  wait "$seed_pid" || true
  wait "$hub_pid" || true
  seed_pid=
  hub_pid=
  rm -f "$dir/seed.in" "$dir/hub.in" "$dir/hub.ready"
  [[ "$rc" == 0 ]] || { echo "peer_task_vs_curl: the $name task failed" >&2; tail -5 "$dir/driver.txt" >&2; exit 1; }
  cmp -s "$dir/www/file.bin" "$dir/out/peer.bin" || { echo "peer_task_vs_curl: $name output differs" >&2; exit 1; }
  grep -q "^bytes server=0 peer=$size" "$dir/driver.txt" ||
    { echo "peer_task_vs_curl: the $name task took bytes from elsewhere: $(grep '^bytes' "$dir/driver.txt")" >&2; exit 1; }
  rm -f "$dir/out/peer.bin"
  echo "$name $wall $(awk -v a="$cpu" -v b="$seed_cpu" 'BEGIN { print a + b }') $(sed -n 's/^engine start seconds=//p' "$dir/driver.txt")" >> "$dir/results"
}

: > "$dir/results"
# Each round runs all three, the one that starts turning from round to round,
# so no side always runs first or after the same other.
runs=(run_curl "run_task tcp 192.168.1.30 0" "run_task udp-transport 203.0.113.5 64")
for ((r = 0; r < rounds; ++r)); do
  for ((k = 0; k < 3; ++k)); do
    ${runs[(r + k) % 3]}
  done
done
echo "load average while measuring: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
python3 - "$dir/results" "$mb" <<'PY'
import statistics, sys
mb = float(sys.argv[2])
gb = mb / 1024
by = {}
start = {}
for name, wall, cpu, began in (l.split() for l in open(sys.argv[1])):
    by.setdefault(name, []).append((float(wall), float(cpu)))
    start.setdefault(name, []).append(float(began))
med = {n: (statistics.median(w for w, _ in v), statistics.median(c for _, c in v)) for n, v in by.items()}
cw, cc = med["curl"]
print(f"curl -o from nginx: {mb / cw:8.1f} MB/s (higher is better), {cc / gb:.2f} CPU s/GB (lower is better), "
      f"median of {len(by['curl'])}")
for name in ("tcp", "udp-transport"):
    w, c = med[name]
    rates = " ".join(f"{mb / x:.1f}" for x, _ in by[name])
    print(f"engine task from one peer over {name}: {mb / w:8.1f} MB/s (higher is better; rounds {rates}), "
          f"{c / gb:.2f} CPU s/GB driver and seeder (lower is better)")
    print(f"ratio peer-task-{name}-vs-curl: {cw / w:.2f}x (higher is better)")
    floor = statistics.median(start[name])
    print(f"floor peer-task-{name}: the engine's start {floor:.3f} s (its threads waited for in 20 ms polls); "
          f"ratio above the floor {cw / (w - floor):.2f}x (higher is better)")
PY
