#!/usr/bin/env bash
# The download manager's save pass over 10,000 stored tasks of which 16
# changed (the store check walks every record, then the 16 are written and
# flushed) against one sequential read of the same store file, in the same
# run. Prints the ratio pass / read (target: at most 3).
# Usage: save_pass_vs_read.sh <release build dir>
set -euo pipefail
build=$(cd "${1:?usage: $0 <build dir>}" && pwd)
tool="$build/bench-tools/task_store_bench"
[[ -x "$tool" ]] || { echo "save_pass_vs_read: $tool missing" >&2; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$tool" save "$dir" "${TASK_STORE_BENCH_TASKS:-10000}" >/dev/null
read -r pass plain < <("$tool" pass "$dir")
python3 - "$pass" "$plain" <<'PY'
import sys
p, r = float(sys.argv[1]), float(sys.argv[2])
print("save pass of 10,000 tasks, 16 changed: %.2f ms; sequential read of the store: %.2f ms" % (p * 1e3, r * 1e3))
print("ratio save pass / read: %.2f (time ratio, lower is better; target <= 3)" % (p / r))
PY
