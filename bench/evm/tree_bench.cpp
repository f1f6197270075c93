// 1,000 node creations, each written through and checked, against python3's
// sqlite3 inserting the same rows with one transaction per row and
// synchronous FULL, on the same file system in the same run. Also prints the
// share of our time spent in the check after each save.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "evm/em_asyn_frame/em_asyn_frame.h"
#include "evm/tree_manager/tree_manager.h"
#include "runtime/common/mempool.h"
#include "testing/support/command.h"
#include "testing/support/temp_dir.h"

namespace {

// Each benchmark measures its own batch and reports the seconds through SetIterationTime, so
// clearing away old files is not counted. The tree side calls the tree manager in this process,
// while the sqlite side runs a script in a child process that times itself, leaving out the
// interpreter's start and the table's creation. Every iteration begins without the previous one's
// file. This count and the range(1000) in the script must stay equal for the two to be comparable.
constexpr int kNodes = 1000;

void BM_TreeCreate(benchmark::State& state) {
  // A static, so the start-up runs once even if the library enters this function several times.
  static bool os = ev_os_init("log.conf") == 0;
  (void)os;
  kxtest::TempDir dir;
  double check_share = 0;
  for (auto _ : state) {
    std::string path = dir.file("bench.dat");
    // Removes the data file and its .bak companion, so that an earlier iteration's tree is not
    // found again.
    for (const char* s : {"", ".bak"}) ::unlink((path + s).c_str());
    // The counter keeps growing, so its value before the run is subtracted afterwards.
    uint64_t check_before = trm_check_nanoseconds();
    auto start = std::chrono::steady_clock::now();
    uint32_t tree = 0;
    trm_open_tree_impl(path.c_str(), 1, &tree);
    for (int i = 0; i < kNodes; ++i) {
      std::string name = "node" + std::to_string(i);
      std::string data = "payload of node " + std::to_string(i);
      uint32_t id = 0;
      trm_create_node_impl(tree, tree, name.data(), static_cast<uint32_t>(name.size()), data.data(),
                           static_cast<uint32_t>(data.size()), &id);
    }
    trm_close_tree_by_id(tree);
    // Taken after the close, so opening and closing the tree are part of the time.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    // Nanoseconds to seconds, then divided by the total: 500000000 ns within 2 s give 0.25. Each
    // iteration overwrites the value, so the last one is reported.
    check_share = static_cast<double>(trm_check_nanoseconds() - check_before) / 1e9 / seconds;
  }
  state.counters["check_share"] = check_share;
  std::printf("tree check share of the creation time: %.1f %%\n", check_share * 100);
}

void BM_SqliteInsert(benchmark::State& state) {
  kxtest::TempDir dir;
  // isolation_level=None stops the Python module from opening transactions by itself, so BEGIN and
  // COMMIT alone set the limits of each one.
  const std::string script =
      "import sqlite3, time, sys\n"
      "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
      "db.execute('PRAGMA synchronous=FULL')\n"
      "db.execute('CREATE TABLE node (id INTEGER PRIMARY KEY, parent INTEGER, name TEXT, data BLOB)')\n"
      "t = time.perf_counter()\n"
      "for i in range(1000):\n"
      "    db.execute('BEGIN')\n"
      "    db.execute('INSERT INTO node VALUES (?, ?, ?, ?)', (i + 2, 0, 'node%d' % i, b'payload of node %d' % i))\n"
      "    db.execute('COMMIT')\n"
      "db.close()\n"
      "print(time.perf_counter() - t)\n";
  kxtest::write_file(dir.file("insert.py"), script);
  // The database is deleted first, as CREATE TABLE would fail if the table already existed.
  for (auto _ : state) {
    ::unlink(dir.file("bench.db").c_str());
    std::string out = kxtest::run_command("/usr/bin/python3 " + dir.file("insert.py") + " " + dir.file("bench.db"));
    // std::stod throws on an empty string, so no output is turned into a time of 0.
    state.SetIterationTime(std::stod(out.empty() ? "0" : out));
  }
}

}  // namespace

BENCHMARK(BM_TreeCreate)->Name("tree_1000_nodes/ours")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteInsert)
    ->Name("tree_1000_nodes/peer-sqlite3")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
