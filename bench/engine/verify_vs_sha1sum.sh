#!/usr/bin/env bash
# Verifying every block of a 1 GiB file from the disk (a resume without a
# bitmap) against sha1sum of the same file in the same run; both read it from
# the page cache after a first warm-up read. Prints MB/s of each and the ratio
# of throughputs (ours / sha1sum). Usage: verify_vs_sha1sum.sh <release build dir>
set -euo pipefail
build=$(cd "${1:?usage: $0 <build dir>}" && pwd)
tool="$build/bench-tools/verify_blocks"
[[ -x "$tool" ]] || { echo "verify_vs_sha1sum: $tool missing" >&2; exit 1; }
size_mb=${VERIFY_BENCH_MB:-1024}
rounds=${VERIFY_BENCH_ROUNDS:-3}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
head -c $((size_mb * 1048576)) /dev/urandom > "$dir/data.bin"
cat "$dir/data.bin" > /dev/null

# The default read length (one unit per read), then reads of five units.
for read in "" 81920; do
  best_ours=0 best_peer=0
  for _ in $(seq "$rounds"); do
    ours=$(VERIFY_READ=$read "$tool" "$dir" data.bin)
    start=$(date +%s%N)
    sha1sum "$dir/data.bin" > /dev/null
    peer=$(python3 -c "print(($(date +%s%N) - $start) / 1e9)")
    best_ours=$(python3 -c "print(max($best_ours, $size_mb / $ours))")
    best_peer=$(python3 -c "print(max($best_peer, $size_mb / $peer))")
  done
  python3 - "$best_ours" "$best_peer" "${read:-16384}" <<'PY'
import sys
ours, peer, read = float(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
print(f"block verification, reads of {read} bytes: {ours:.0f} MB/s; sha1sum: {peer:.0f} MB/s")
print(f"ratio block_verification/read{read} vs sha1sum: {ours / peer:.2f}x (higher is better; target >= 1.0x)")
PY
done
