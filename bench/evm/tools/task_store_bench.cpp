// Times the task store: `save DIR N` appends N URL tasks, saves the header
// lists, runs one checked save pass and flushes; `load DIR` opens the store in
// a fresh process and loads every task. Prints the seconds taken.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "evm/download_manager/dt_task_store.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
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
      uint32_t in_memory = static_cast<uint32_t>(offsets.size());
      if (store.append(&r, in_memory, &offsets[id]) != 0) return 1;
      order.push_back(id);
    }
    if (store.save_counter(n) != 0 || store.save_order_list(static_cast<uint32_t>(order.size()), order.data()) != 0)
      return 1;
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
    std::fprintf(stderr, "%zu tasks\n", tasks.size());
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.4f\n", s);
  return 0;
}
