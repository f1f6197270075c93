#!/usr/bin/env bash
# The task store against python3's sqlite3 holding the same 10,000 task rows
# (one transaction, synchronous FULL) and against a plain write and read of
# the same bytes, in the same run. Save: append every task, write the lists,
# one checked save pass and a flush. Load: a fresh process reads everything
# back. Prints the ratios ours / sqlite (targets: save <= 2, load <= 1).
# Usage: task_store_vs_sqlite.sh <release build dir>
set -euo pipefail
build=$(cd "${1:?usage: $0 <build dir>}" && pwd)
tool="$build/bench-tools/task_store_bench"
[[ -x "$tool" ]] || { echo "task_store_vs_sqlite: $tool missing" >&2; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
n=${TASK_STORE_BENCH_TASKS:-10000}

rounds=${TASK_STORE_BENCH_ROUNDS:-3}
best() { sort -g | head -1; }
ours_save=$(for _ in $(seq "$rounds"); do rm -f "$dir"/evm_task_store.dat*; "$tool" save "$dir" "$n"; done | best)
ours_load=$(for _ in $(seq "$rounds"); do "$tool" load "$dir" 2>/dev/null; done | best)
bytes=$(stat -c %s "$dir/evm_task_store.dat")

read -r sql_save sql_load plain_save plain_load < <(/usr/bin/python3 - "$dir" "$n" "$bytes" "$rounds" <<'PY'
import os, sqlite3, subprocess, sys, time
d, n, size, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
db = os.path.join(d, "tasks.db")
def one_save():
  if os.path.exists(db):
    os.unlink(db)
  t = time.perf_counter()
  con = sqlite3.connect(db)
  con.execute("PRAGMA synchronous=FULL")
  con.execute("CREATE TABLE task(id INTEGER PRIMARY KEY, flags INT, dir TEXT, name TEXT, url TEXT, ev BLOB,"
              " size INT, done INT, start INT, finish INT, code INT, fnev INT)")
  with con:
    for i in range(1, n + 1):
      name = "movie%d.mp4" % i
      con.execute("INSERT INTO task VALUES(?,?,?,?,?,?,?,?,?,?,?,?)",
                  (i, 0x4000, "/data/downloads/", name, "http://example.com/videos/" + name, bytes(20),
                   0, 0, 0, 0, 0, 0))
  con.close()
  return time.perf_counter() - t
save = min(one_save() for _ in range(rounds))
reader = "import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); print(len(c.execute('SELECT * FROM task').fetchall()))"
def timed(cmd):
  t = time.perf_counter()
  subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
  return time.perf_counter() - t
start_cost = min(timed(["/usr/bin/python3", "-c", "pass"]) for _ in range(rounds))
load = max(min(timed(["/usr/bin/python3", "-c", reader, db]) for _ in range(rounds)) - start_cost, 1e-6)
data = os.urandom(size)
path = os.path.join(d, "plain.bin")
t = time.perf_counter()
with open(path, "wb") as f:
    f.write(data)
    f.flush()
    os.fsync(f.fileno())
plain_save = time.perf_counter() - t
t = time.perf_counter()
with open(path, "rb") as f:
    f.read()
plain_load = time.perf_counter() - t
print("%.4f %.4f %.4f %.4f" % (save, load, plain_save, plain_load))
PY
)
echo "task store, $n tasks ($bytes bytes): save ours ${ours_save} s, sqlite ${sql_save} s, plain ${plain_save} s"
echo "task store, $n tasks: load ours ${ours_load} s, sqlite ${sql_load} s (interpreter start-up taken off), plain ${plain_load} s"
/usr/bin/python3 -c "print('ratio save ours/sqlite: %.3f (time ratio, lower is better; target <= 2); load ours/sqlite: %.3f (lower is better; target <= 1)' % ($ours_save / $sql_save, $ours_load / $sql_load))"
