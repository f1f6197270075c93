// The local videos and the Wi-Fi transfer window for the comparison scripts,
// headless, on the real task manager:
//   local_bench refresh N   one refresh pass over N download records (their
//                           tasks scripted), unchanged and all changed: ms
//   local_bench wifi PORT   the Wi-Fi window open with its upload server on
//                           PORT; prints "ready PORT", runs until stdin closes
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "app/local/local.h"
#include "app/local/local_record.h"
#include "app/wifi/wifi_wnd.h"
#include "bench/app/bench_delegate.h"
#include "evm/build_em/ev_task_manager.h"
#include "evm/ev_interface/ev_interface.h"
#include "platform/device.h"
#include "platform/run_loop.h"
#include "runtime/common/mempool.h"
#include "runtime/common/settings.h"
#include "toolkit/eui/eui.h"
#include "toolkit/eui/eui_thread.h"
#include "toolkit/ios_interface/paths.h"
#include "toolkit/ios_interface/widget_view.h"
#include "toolkit/widget/eui_mtree.h"

namespace {

using clock_type = std::chrono::steady_clock;

plat::RunLoop& loop() { return plat::RunLoop::current(); }

// Scripted task states: every task finished or downloading by a flag.
std::map<uint32_t, uint32_t> g_states;

// Starts from the table in force at the first call and replaces the task calls below; the other
// entries stay as they were. It is static because local_set_evm_calls is given its address. The
// lambdas capture nothing, so that they fit plain function pointers, and therefore share g_states.
const local_evm_calls& scripted() {
  static local_evm_calls c = local_get_evm_calls();
  c.get_all_task_ids = [](uint32_t* ids, uint32_t* count) -> int32_t {
    const uint32_t n = static_cast<uint32_t>(g_states.size());
    // With null ids only the count is given. A buffer too small fails and leaves *count alone: 3
    // tasks with room for 2 return 102411.
    if (ids && *count < n) return 102411;
    *count = n;
    uint32_t i = 0;
    if (ids)
      for (auto& [id, s] : g_states) ids[i++] = id;
    return 0;
  };
  c.get_task_download_info = [](uint32_t id, evm_task_info* info) -> int32_t {
    auto it = g_states.find(id);
    if (it == g_states.end()) return 102434;
    *info = evm_task_info{};
    info->task_id = id;
    info->state = it->second;
    info->file_size = 1 << 20;
    // State 3 reports the whole 1048576 bytes and any other state half, 524288, so a flip changes
    // the size as well as the state.
    info->downloaded_size = it->second == 3 ? 1 << 20 : 1 << 19;
    return 0;
  };
  c.get_task_user_data = [](uint32_t, void* buffer, uint32_t* length) -> int32_t {
    // A null buffer is refused like a short one. Otherwise every task gets the same zeroed block.
    if (!buffer || *length < LOCAL_TASK_USER_DATA_SIZE) return 102411;
    std::memset(buffer, 0, LOCAL_TASK_USER_DATA_SIZE);
    *length = LOCAL_TASK_USER_DATA_SIZE;
    return 0;
  };
  // These three succeed without touching g_states, so only refresh() changes a task's state.
  c.pause_task = [](uint32_t) -> int32_t { return 0; };
  c.resume_task = [](uint32_t) -> int32_t { return 0; };
  c.destroy_task = [](uint32_t, int32_t) -> int32_t { return 0; };
  return c;
}

double ms_since(clock_type::time_point t) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

// Needs at least one value; for the five rounds it is v[2] after sorting.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int refresh(int records) {
  // Installed before the module is created, so that its start already sees the scripted tasks.
  local_set_evm_calls(&scripted());
  for (int i = 1; i <= records; ++i) g_states[static_cast<uint32_t>(i)] = 1;
  local_module* l = nullptr;
  if (local_create(&l) != 0 || local_init(l) != 0) return 1;
  std::vector<double> unchanged, changed;
  for (int round = 0; round < 5; ++round) {
    auto t = clock_type::now();
    _local_fresh_unfinished_task_num(l);
    unchanged.push_back(ms_since(t));
    // Flips every task between 1 and 3, before the timer restarts. Rounds 0, 2 and 4 change to 3
    // and rounds 1 and 3 back to 1, so the median covers both directions. The next round's
    // unchanged pass then finds the states this one has just taken in.
    for (auto& [id, s] : g_states) s = s == 1 ? 3 : 1;
    t = clock_type::now();
    _local_fresh_unfinished_task_num(l);
    changed.push_back(ms_since(t));
  }
  std::printf("refresh pass over %d records: %.2f ms unchanged, %.2f ms with every node rewritten\n", records,
              median(unchanged), median(changed));
  local_uninit(l);
  local_destroy(l);
  // Withdrawn only once the module is gone, so its teardown still meets the scripted calls.
  local_set_evm_calls(nullptr);
  return 0;
}

int wifi(int port) {
  // The address and port have to be in the settings before the window opens. Loopback keeps the
  // server to this machine.
  settings_set_str_item("upload.listen", "127.0.0.1");
  settings_set_int_item("upload.port", port);
  settings_set_str_item("system.local_ip", "127.0.0.1");
  if (wifi_main_wnd(nullptr) != 0) return 1;
  std::printf("ready %d\n", port);
  // Output to a pipe is held in a buffer; without the flush a script waiting for "ready" would not
  // see it.
  std::fflush(stdout);
  for (;;) {
    loop().run_once(0);
    pollfd p{0, POLLIN, 0};
    // The wait of at most 1 ms paces the loop. A closed stdin also makes poll return, and read
    // then gives 0, which ends the loop; typed input is read and dropped. Reading only after poll
    // keeps read from blocking the window.
    if (poll(&p, 1, 1) > 0) {
      char b[64];
      if (read(0, b, sizeof b) <= 0) break;
    }
  }
  wifi_func_close_main_wnd();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s refresh N | wifi PORT\n", argv[0]);
    return 2;
  }
  char docs[] = "/tmp/local_bench_XXXXXX";
  if (!mkdtemp(docs) || ev_os_init(nullptr) != 0) return 1;
  eui_thread_init();
  eui_mtree_alloctor_init();
  init_top_level_win_queue();
  loop().run_once(0);
  plat::RunLoop::set_main(&loop());
  plat::Config c = plat::Device::shared().config();
  c.set("KX_DOCUMENTS_DIR", docs);
  plat::Device::shared().configure(c);
  auto* delegate = new BenchDelegate();
  if (!delegate->applicationDidFinishLaunchingWithOptions()) return 1;
  while (loop().run_once(0) > 0) {
  }
  if (init_resource_path() != 0) return 1;
  settings_initialize();
  iev_register_table(iev_engine_table());
  const std::string home = get_home_path();
  if (evm_init(home.c_str(), static_cast<uint32_t>(home.size())) != 0) return 1;
  // An unknown mode yields 2 but still passes through the teardown below.
  const int rc = std::strcmp(argv[1], "refresh") == 0 ? refresh(std::atoi(argv[2]))
                 : std::strcmp(argv[1], "wifi") == 0  ? wifi(std::atoi(argv[2]))
                                                      : 2;
  evm_uninit();
  // Removed after evm_uninit, so the engine is no longer using the directory. A failed removal is
  // only reported and leaves the exit status as it is.
  const std::string cmd = std::string("rm -rf '") + docs + "'";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "local_bench: %s left behind\n", docs);
  return rc;
}
