// Times the task store: `save DIR N` appends N URL tasks, saves the header
// lists, runs one checked save pass and flushes; `load DIR` opens the store in
// a fresh process and loads every task. Prints the seconds taken. `pass DIR`
// loads the tasks into the manager's task set, changes 16 of them and times
// the manager's save pass against one sequential read of the store file,
// printing both (best of three).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "evm/download_manager/dt_schedule.h"
#include "evm/download_manager/dt_task_store.h"
#include "evm/download_manager/dt_tasks.h"

namespace {

// main hands `pass` to save_pass and runs the other modes on a store of its own, with one clock
// from before the store is opened to the last store call. While saving, the offset append gives
// for each record is kept in a map, through which the later check finds the records again.
// save_pass needs a store that already holds tasks; it turns the loaded records into tasks in the
// shared set and times dt_save_tasks on them. Any other mode word, or `save` without a count, runs
// as a load.
double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int save_pass(const char* dir) {
  dt_reset_task_set(8);
  dt_reset_schedule(3);
  dt_task_set& set = dt_set();
  set.store = std::make_unique<dt_task_store>(dir);
  if (set.store->create() != 0) return 1;
  std::vector<dt_loaded_task> loaded;
  // An empty store is refused, because the loop below picks tasks by index and would have none to
  // pick.
  if (set.store->load(false, &loaded) != 0 || loaded.empty()) return 1;
  std::vector<dt_task*> tasks;
  for (dt_loaded_task& l : loaded) {
    auto t = std::make_unique<dt_task>();
    t->info = l.record.info;
    t->store_offset = l.offset;
    // The plain pointer is taken before the move, which leaves t null; the vector only refers to
    // the tasks and does not own them.
    tasks.push_back(t.get());
    dt_add_task_to_map(std::move(t));
  }
  std::string path = set.store->path();
  double best_read = 1e9;
  double best_pass = 1e9;
  std::vector<char> buffer(1 << 20);
  for (int round = 0; round < 3; ++round) {
    auto start = std::chrono::steady_clock::now();
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return 1;
    size_t total = 0;
    while (size_t n = std::fread(buffer.data(), 1, buffer.size(), f)) total += n;
    std::fclose(f);
    best_read = std::min(best_read, since(start));
    for (size_t k = 0; k < 16; ++k) {
      // Spreads the 16 picks evenly over the list: with 160 tasks they are 0, 10, 20 up to 150.
      // With fewer than 16 some tasks are picked more than once.
      dt_task* t = tasks[k * tasks.size() / 16];
      dt_set_task_downloaded_size(t, t->info.downloaded_size + 1, true);
    }
    // Restarted after the changes, so only the save pass itself is timed.
    start = std::chrono::steady_clock::now();
    if (dt_save_tasks() != 0) return 1;
    best_pass = std::min(best_pass, since(start));
    if (total == 0) return 1;
  }
  std::printf("%.6f %.6f\n", best_pass, best_read);
  // The tasks are cleared while the store is still there; the store goes last.
  dt_clear_task_map();
  set.store.reset();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  if (std::strcmp(argv[1], "pass") == 0) return save_pass(argv[2]);
  auto start = std::chrono::steady_clock::now();
  dt_task_store store(argv[2]);
  if (store.create() != 0) return 1;
  if (std::strcmp(argv[1], "save") == 0 && argc > 3) {
    uint32_t n = static_cast<uint32_t>(std::atoi(argv[3]));
    std::map<uint32_t, uint32_t> offsets;
    std::vector<uint32_t> order;
    for (uint32_t id = 1; id <= n; ++id) {
      dt_store_record r;
      r.info.id = id;
      r.info.flags = DT_TYPE_URL | DT_FLAG_FULL_INFO;
      r.directory = "/data/downloads/";
      r.name = "movie" + std::to_string(id) + ".mp4";
      r.url = "http://example.com/videos/" + r.name;
      dt_get_url_eigenvalue(r.url.data(), static_cast<uint32_t>(r.url.size()), r.info.eigenvalue);
      // Read in its own statement because offsets[id] in the call below inserts an entry, and the
      // order in which arguments are evaluated is not fixed. The first record thus gets 0, the
      // second 1.
      uint32_t in_memory = static_cast<uint32_t>(offsets.size());
      if (store.append(&r, in_memory, &offsets[id]) != 0) return 1;
      order.push_back(id);
    }
    if (store.save_counter(n) != 0 || store.save_order_list(static_cast<uint32_t>(order.size()), order.data()) != 0)
      return 1;
    // An unknown id gives false and leaves *at untouched.
    auto lookup = [&offsets](uint32_t id, uint32_t* at) {
      auto it = offsets.find(id);
      if (it == offsets.end()) return false;
      *at = it->second;
      return true;
    };
    if (store.check(n, lookup) != 0 || store.flush() != 0) return 1;
  } else {
    std::vector<dt_loaded_task> tasks;
    if (store.load(true, &tasks) != 0) return 1;
    std::vector<uint32_t> order;
    if (store.get_order_list(&order) != 0) return 1;
    // Goes to stderr, so stdout holds nothing but the seconds.
    std::fprintf(stderr, "%zu tasks\n", tasks.size());
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.4f\n", s);
  return 0;
}
