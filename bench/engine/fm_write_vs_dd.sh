#!/usr/bin/env bash
# 1 GiB through the file manager (write-mode 0, lists of 64 units, a flush a
# second and at the end) against dd bs=128k conv=fdatasync into the same
# directory in the same run. Prints MB/s of each and the ratio of throughputs
# (ours / dd). The directory is $TMPDIR (or /tmp): a real disk makes the
# figures mean something. Usage: fm_write_vs_dd.sh <release build dir>
set -euo pipefail
build=$(cd "${1:?usage: $0 <build dir>}" && pwd)
tool="$build/bench-tools/fm_write"
[[ -x "$tool" ]] || { echo "fm_write_vs_dd: $tool missing" >&2; exit 1; }
size_mb=${FM_BENCH_MB:-1024}
rounds=${FM_BENCH_ROUNDS:-3}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

best_ours=0 best_writes=0 best_dd=0 open_s=0
for _ in $(seq "$rounds"); do
  rm -f "$dir"/*
  read -r ours open_s < <("$tool" "$dir" "$size_mb")
  best_writes=$(python3 -c "print(max($best_writes, $size_mb / ($ours - $open_s)))")
  rm -f "$dir"/*
  start=$(date +%s%N)
  dd if=/dev/zero of="$dir/dd.bin" bs=128k count=$((size_mb * 8)) conv=fdatasync status=none
  dd_s=$(python3 -c "print(($(date +%s%N) - $start) / 1e9)")
  best_ours=$(python3 -c "print(max($best_ours, $size_mb / $ours))")
  best_dd=$(python3 -c "print(max($best_dd, $size_mb / $dd_s))")
done
python3 - "$best_ours" "$best_dd" "$open_s" "$best_writes" <<'PY'
import sys
ours, dd, open_s, writes = map(float, sys.argv[1:])
print(f"file manager: {ours:.0f} MB/s with the open, {writes:.0f} MB/s after it "
      f"(open and pre-size {open_s:.2f} s of the last run)")
print(f"dd conv=fdatasync: {dd:.0f} MB/s")
print(f"ratio file_manager_write vs dd: {ours / dd:.2f}x (higher is better; target >= 0.8x)")
print(f"ratio file_manager_write_after_open vs dd: {writes / dd:.2f}x (higher is better)")
PY
