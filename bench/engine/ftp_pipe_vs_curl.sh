#!/usr/bin/env bash
# FTP download throughput: one FTP data pipe (its owner writing each buffer
# with pwrite) fetches a random file of FTP_BENCH_MB (1024) MiB from
# pyftpdlib on loopback, with "ftp_data_pipe.receive_ranges_number" 1 (the
# default) and 16; `curl ftp://` fetches it from the same server in the same
# run. Prints MB/s and the ratio to curl (target at least 0.9x), and the
# server's CPU share, which tells whether the server bounds both.
# Usage: ftp_pipe_vs_curl.sh <release build dir>
set -euo pipefail
build=$(cd "${1:?usage: $0 <build dir>}" && pwd)
fetch="$build/bench-tools/ftp_pipe_fetch"
[[ -x "$fetch" ]] || { echo "ftp_pipe_vs_curl: $fetch missing" >&2; exit 1; }
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../lib.sh"
command -v curl >/dev/null && /usr/bin/python3 -c 'import pyftpdlib' 2>/dev/null ||
  { echo "ftp_pipe_vs_curl: needs curl and python3-pyftpdlib (scripts/setup)" >&2; exit 1; }

mb=${FTP_BENCH_MB:-1024}
dir=$(mktemp -d)
server_pid=
cleanup() {
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT

mkdir -p "$dir/root" "$dir/out"
head -c $((mb * 1048576)) /dev/urandom > "$dir/root/file.bin"
mkfifo "$dir/stdin"
/usr/bin/python3 "$here/../../testing/servers/ftp_pyftpd.py" --root "$dir/root" --time-limit 3600 \
  < "$dir/stdin" > "$dir/ready" 2>/dev/null 3>&- &
server_pid=$!
exec 4> "$dir/stdin"
for _ in $(seq 100); do grep -q ready "$dir/ready" 2>/dev/null && break; sleep 0.05; done
port=$(awk '{print $2}' "$dir/ready")
url="ftp://127.0.0.1:$port/file.bin"

# "<wall seconds> <server cpu seconds> <rc>" of a command, its output thrown away.
measure() {
  /usr/bin/python3 - "$server_pid" "$@" <<'PY'
import os, subprocess, sys, time
def cpu(pid):
    with open(f"/proc/{pid}/stat") as f:
        parts = f.read().rsplit(")", 1)[1].split()
    return (int(parts[11]) + int(parts[12])) / os.sysconf("SC_CLK_TCK")
pid = int(sys.argv[1])
before = cpu(pid)
t = time.monotonic()
rc = subprocess.run(sys.argv[2:], stdout=subprocess.DEVNULL).returncode
wall = time.monotonic() - t
print(f"{wall:.3f} {cpu(pid) - before:.3f} {rc}")
PY
}

read -r curl_wall curl_server curl_rc < <(measure curl -s -o "$dir/out/curl.bin" "$url")
[[ "$curl_rc" == 0 ]] || { echo "ftp_pipe_vs_curl: curl failed" >&2; exit 1; }
cmp -s "$dir/root/file.bin" "$dir/out/curl.bin" || { echo "ftp_pipe_vs_curl: curl's copy differs" >&2; exit 1; }
rm -f "$dir/out/curl.bin"
for units in 1 16; do
  read -r wall server rc < <(measure "$fetch" "$url" "$dir/out/pipe.bin" "$units")
  [[ "$rc" == 0 ]] || { echo "ftp_pipe_vs_curl: the pipe failed at $units" >&2; exit 1; }
  cmp -s "$dir/root/file.bin" "$dir/out/pipe.bin" || { echo "ftp_pipe_vs_curl: output differs at $units" >&2; exit 1; }
  rm -f "$dir/out/pipe.bin"
  awk -v mb="$mb" -v u="$units" -v w="$wall" -v s="$server" -v cw="$curl_wall" -v cs="$curl_server" 'BEGIN {
    printf "ftp pipe, %2d unit(s) per buffer: %8.1f MB/s (server busy %3.0f%%); curl ftp://: %8.1f MB/s (server busy %3.0f%%)\n", u, mb / w, 100 * s / w, mb / cw, 100 * cs / cw
    printf "ratio ftp-pipe-vs-curl at receive_ranges_number %d: %.2fx (target 0.9x)\n", u, cw / w
  }'
done
echo "note: a server busy near 100% bounds both clients; the ratio then compares the server, not the clients"
