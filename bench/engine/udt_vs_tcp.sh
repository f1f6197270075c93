#!/usr/bin/env bash
# The reliable UDP transport against TCP over the same lossy link: two network
# namespaces joined by testing/servers/lossy_link.py at 1 % loss and 10 ms
# each way. UDT_BENCH_MB (64) MiB go from one peer_node to another, and
# `iperf3 -n` moves as much over TCP in the same run. Prints MB/s and CPU
# seconds per GB of both ends, the ratio (target 0.5x) and the most the
# transport's tick and window allow against the same TCP figure. Also prints the
# loss-free loopback figures (no target; the transport's 30 ms tick and its
# window bound it near 11 MB/s), and a soak of 32 MiB through the userspace
# relay at 5 % loss with duplicates and reordering, checked by SHA-256.
# Where root, namespaces or TUN devices are missing, the link part prints one
# skip line.
# Usage: udt_vs_tcp.sh <release build dir>
set -euo pipefail
build=$(cd "${1:?usage: $0 <build dir>}" && pwd)
node="$build/testing-bin/peer_node"
[[ -x "$node" ]] || { echo "udt_vs_tcp: $node missing" >&2; exit 1; }
servers=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../testing/servers" && pwd)
command -v iperf3 >/dev/null || { echo "udt_vs_tcp: needs iperf3 (scripts/setup)" >&2; exit 1; }

mb=${UDT_BENCH_MB:-64}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
head -c $((mb * 1048576)) /dev/urandom > "$dir/in.bin"
soak_mb=${UDT_SOAK_MB:-32}
head -c $((soak_mb * 1048576)) /dev/urandom > "$dir/soak.bin"

# The driver: starts a receiver and a sender (each an argv, optionally inside
# a namespace), waits for both, and prints "<wall s> <cpu s of both> <ok>".
cat > "$dir/pair.py" <<'PY'
import json, os, re, subprocess, sys, time
spec = json.loads(sys.argv[1])
def popen(argv, out):
    return subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=open(out, "w"), stderr=subprocess.STDOUT)
recv = popen(spec["receiver"], spec["dir"] + "/recv.txt")
port = ""
if spec.get("ready", True):
    for _ in range(400):
        m = re.search(r"ready (\d+)", open(spec["dir"] + "/recv.txt").read())
        if m:
            port = m.group(1)
            break
        time.sleep(0.05)
    if not port:
        recv.kill()
        print("0 0 no-ready")
        sys.exit(0)
else:
    time.sleep(1.0)
t = time.monotonic()
send = popen([a.replace("{port}", port) for a in spec["sender"]], spec["dir"] + "/send.txt")
_, st_s, ru_s = os.wait4(send.pid, 0)
wall = time.monotonic() - t
_, st_r, ru_r = os.wait4(recv.pid, 0)
cpu = ru_s.ru_utime + ru_s.ru_stime + ru_r.ru_utime + ru_r.ru_stime
ok = all(os.WIFEXITED(st) and os.WEXITSTATUS(st) == 0 for st in (st_s, st_r))
print("%.3f %.3f %s" % (wall, cpu, "ok" if ok else "failed"))
PY

# run <label> <wall> <cpu> <mb>: "<MB/s> <CPU s/GB>"
rate() { awk -v w="$2" -v c="$3" -v mb="$1" 'BEGIN { printf "%.2f %.2f\n", mb / w, c / (mb / 1024) }'; }

udt_pair() {  # <ns prefix or ""> <address> <file> <extra receiver args as JSON list>
  local ns_a=() ns_b=()
  [[ -n "$1" ]] && ns_a=(ip netns exec "${1}a") && ns_b=(ip netns exec "${1}b")
  local spec
  spec=$(python3 -c 'import json,sys; a=sys.argv; print(json.dumps({"dir": a[1],
    "receiver": a[2].split()+[a[3],"--peer-id","RECEIVER00000001","--listen","--recv","--time-limit","900"],
    "sender": a[4].split()+[a[3],"--peer-id","SENDER0000000001","--connect",a[5]+":{port}","--remote-id",
                            "RECEIVER00000001","--send",a[6],"--time-limit","900"]}))' \
    "$dir" "${ns_b[*]:-}" "$node" "${ns_a[*]:-}" "$2" "$3")
  /usr/bin/python3 "$dir/pair.py" "$spec"
}

tcp_pair() {  # <ns prefix or ""> <address>
  local ns_a=() ns_b=()
  [[ -n "$1" ]] && ns_a=(ip netns exec "${1}a") && ns_b=(ip netns exec "${1}b")
  local port spec
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  spec=$(python3 -c 'import json,sys; a=sys.argv; print(json.dumps({"dir": a[1], "ready": False,
    "receiver": a[2].split()+["iperf3","-s","-1","-p",a[3]],
    "sender": a[4].split()+["iperf3","-c",a[5],"-p",a[3],"-n",a[6]+"M"]}))' \
    "$dir" "${ns_b[*]:-}" "$port" "${ns_a[*]:-}" "$2" "$mb")
  /usr/bin/python3 "$dir/pair.py" "$spec"
}

report() {  # <where> <udt wall> <udt cpu> <tcp wall> <tcp cpu> [target]
  read -r ur uc < <(rate "$mb" "$2" "$3")
  read -r tr tc < <(rate "$mb" "$4" "$5")
  echo "udt $1: $ur MB/s (higher is better), $uc CPU s/GB (both ends; lower is better); tcp (iperf3 -n ${mb}M): $tr MB/s, $tc CPU s/GB"
  awk -v u="$4" -v t="$2" -v w="$1" -v g="${6:-}" 'BEGIN {
    printf "ratio udt-vs-tcp %s: %.2fx (higher is better%s)\n", w, u / t, g == "" ? "; no target" : "; target " g }'
  echo "udt sender's retransmissions $1 (lower is better): $retransmissions"
  # New packets leave only on a send and on the 30 ms tick, at most a window
  # (the receiver's 327,680 bytes) per tick, whatever the link.
  awk -v t="$4" -v mb="$mb" -v w="$1" 'BEGIN {
    printf "bound set by the transport'"'"'s 30 ms tick and 327,680-byte window %s: 10.42 MB/s (MiB as above), at most %.2fx of this tcp\n", w, 10.42 / (mb / t) }'
}

# Loopback, no loss.
read -r uw ucpu ust < <(udt_pair "" 127.0.0.1 "$dir/in.bin")
retransmissions=$(grep -o 'retransmits=[0-9]* fast_retransmits=[0-9]*' "$dir/send.txt" | tail -1)
[[ "$ust" == ok ]] || { echo "udt_vs_tcp: the transfer on loopback failed" >&2; cat "$dir/recv.txt" "$dir/send.txt" >&2; exit 1; }
read -r tw tcpu tst < <(tcp_pair "" 127.0.0.1)
[[ "$tst" == ok ]] || { echo "udt_vs_tcp: iperf3 on loopback failed" >&2; exit 1; }
report "on loopback" "$uw" "$ucpu" "$tw" "$tcpu"

# The lossy link.
exec 9> >(/usr/bin/python3 "$servers/lossy_link.py" --prefix kxub --seed 11 --loss 0.01 --delay-ms 10 \
  --time-limit 3600 > "$dir/link.txt" 2>&1)
for _ in $(seq 200); do grep -q "ready\|skip" "$dir/link.txt" 2>/dev/null && break; sleep 0.1; done
if grep -q skip "$dir/link.txt"; then
  echo "udt_vs_tcp: lossy link skipped: $(grep skip "$dir/link.txt" | head -1)"
else
  read -r uw ucpu ust < <(udt_pair kxub 10.77.0.2 "$dir/in.bin")
  retransmissions=$(grep -o 'retransmits=[0-9]* fast_retransmits=[0-9]*' "$dir/send.txt" | tail -1)
  [[ "$ust" == ok ]] || { echo "udt_vs_tcp: the transfer over the lossy link failed" >&2; cat "$dir/recv.txt" "$dir/send.txt" >&2; }
  read -r tw tcpu tst < <(tcp_pair kxub 10.77.0.2)
  [[ "$tst" == ok ]] || echo "udt_vs_tcp: iperf3 over the lossy link failed" >&2
  report "at 1% loss, 20 ms RTT" "$uw" "$ucpu" "$tw" "$tcpu" 0.5x
fi
exec 9>&-

# Soak: 32 MiB through the userspace relay at 5 % loss, duplicates and reordering.
"$node" --peer-id RECEIVER00000001 --listen --recv "$dir/soak.out" --time-limit 900 > "$dir/soak_recv.txt" 2>&1 &
recv_pid=$!
for _ in $(seq 100); do grep -q ready "$dir/soak_recv.txt" && break; sleep 0.05; done
port=$(awk '/ready/ {print $2; exit}' "$dir/soak_recv.txt")
exec 8> >(/usr/bin/python3 "$servers/lossy_relay.py" --target "127.0.0.1:$port" --seed 5 --loss 0.05 --dup 0.01 \
  --reorder 0.02 --time-limit 900 > "$dir/relay.txt" 2>&1)
for _ in $(seq 100); do grep -q ready "$dir/relay.txt" 2>/dev/null && break; sleep 0.05; done
rport=$(awk '/ready/ {print $2; exit}' "$dir/relay.txt")
start=$(date +%s.%N)
"$node" --peer-id SENDER0000000001 --connect "127.0.0.1:$rport" --remote-id RECEIVER00000001 \
  --send "$dir/soak.bin" --time-limit 900 > "$dir/soak_send.txt" 2>&1 || true
wait "$recv_pid" || true
end=$(date +%s.%N)
exec 8>&-
want=$(sha256sum "$dir/soak.bin" | cut -d' ' -f1)
got=$(sha256sum "$dir/soak.out" | cut -d' ' -f1)
verdict=$([[ "$want" == "$got" ]] && echo equal || echo DIFFERENT)
awk -v s="$start" -v e="$end" -v v="$verdict" -v m="$soak_mb" 'BEGIN {
  printf "udt soak through the relay, %d MiB at 5%% loss with duplicates and reordering: %s (sha256), %.1f s, %.2f MB/s\n", m, v, e - s, m / (e - s) }'
