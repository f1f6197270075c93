// Times a movie-list request from the call to the page's callback on the
// catalogue layer, headless, on the real task manager and engine, against a
// catalogue at <base>: a 200 (packed by the server), a 304 revalidation, and
// a reuse of the cached file without a transfer; and, apart, the task
// manager's small transfer of the same address alone (which carries its
// 100 ms sweep), the reuse's request call alone, and one last-modified
// record lookup. Usage: catalogue_round_trip <base> <rounds>; prints
// "<mode> <median ms> <min ms> <max ms>" lines.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "app/data/last_modify.h"
#include "app/data/movie_data.h"
#include "app/data/movie_data_movie_info.h"
#include "bench/app/bench_delegate.h"
#include "evm/build_em/ev_task_manager.h"
#include "evm/em_asyn_frame/em_asyn_frame.h"
#include "evm/ev_interface/ev_interface.h"
#include "evm/scheduler/scheduler.h"
#include "platform/device.h"
#include "platform/run_loop.h"
#include "runtime/common/mempool.h"
#include "runtime/common/settings.h"
#include "runtime/interface/file.h"
#include "toolkit/eui/eui.h"
#include "toolkit/eui/eui_thread.h"
#include "toolkit/ios_interface/paths.h"
#include "toolkit/ios_interface/widget_view.h"
#include "toolkit/widget/eui_mtree.h"

namespace {

using clock_type = std::chrono::steady_clock;

// A running count, not a flag: request() notes it before its call and waits for it to grow, so an
// earlier answer can't be taken for the new one.
int g_delivered = 0;
int g_status = -1;
// The catalogue layer's clock, handed over in main and moved only by hand, so a cached file ages
// without any waiting.
uint64_t g_now = 1'800'000'000;

int on_result(movie_data_callback_param* p) {
  g_status = p->status;
  ++g_delivered;
  return 0;
}

// Counts the task manager's own transfers, apart from the page callbacks in g_delivered. Being
// atomic, it holds whichever thread raises the event.
std::atomic<int> g_transferred{0};
int32_t on_transfer(const evm_http_event* e) {
  if (e->type == EV_HTTP_FINISHED) g_transferred.fetch_add(1);
  return 0;
}

plat::RunLoop& loop() { return plat::RunLoop::current(); }

// Turns the loop on the calling thread until done() holds, or gives up with false after 30 s. The
// condition is tested before the first turn, so one already met costs no turn. The limit is looked
// at only between turns.
bool pump(const std::function<bool()>& done) {
  const auto end = clock_type::now() + std::chrono::seconds(30);
  while (!done()) {
    if (clock_type::now() > end) return false;
    loop().run_once(1);
  }
  return true;
}

double ms_since(clock_type::time_point t) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

// Takes a copy because sorting reorders it. The median is the element at size/2: the third
// smallest of 5 rounds, and also the third of 4, the upper of the middle two.
void report(const char* mode, std::vector<double> v) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  std::printf("%s %.2f %.2f %.2f\n", mode, v[v.size() / 2], v.front(), v.back());
}

// The time of the last request's call alone, without the wait; each request overwrites it.
double g_call_ms = 0;

// True only when the call is accepted, a callback arrives in time and its status is 0. The type
// picks the call, and anything but 0 and 2 is a movie list; the rounds use 3.
bool request(uint32_t type, movie_data_request r) {
  // Noted before the call: a callback run from within it would otherwise be missed, and the wait
  // would last the full 30 s.
  const int before = g_delivered;
  const auto start = clock_type::now();
  int rc = 0;
  switch (type) {
    case 0: rc = movie_data_get_main_frame(&r, on_result); break;
    case 2: rc = movie_data_get_query_result_page_frame(&r, on_result); break;
    default: rc = movie_data_get_movie_list(&r, on_result); break;
  }
  g_call_ms = ms_since(start);
  if (rc != 0) {
    std::fprintf(stderr, "request of type %u refused: %d\n", type, rc);
    return false;
  }
  if (!pump([before] { return g_delivered > before; }) || g_status != 0) {
    std::fprintf(stderr, "request of type %u: status %d\n", type, g_status);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <base> <rounds>\n", argv[0]);
    return 2;
  }
  const std::string base = argv[1];
  // atoi gives 0 for text that is no number; at least one round still runs.
  const int rounds = std::max(1, std::atoi(argv[2]));
  char docs[] = "/tmp/catalogue_round_trip_XXXXXX";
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
  evm_init_network(7);
  // The base address goes in before the layer is created and before its first request.
  evm_settings_set_str_item("ui.server.catalogue", base.c_str());
  if (!pump([] { return em_call([] { return em_network_state(); }) == 2; })) return 1;
  movie_data_set_time_source_for_test([] { return g_now; });
  if (movie_data_create() != 0 || movie_data_init() != 0) return 1;

  movie_data_request r{};
  r.episode_index = -1;
  if (!request(0, r)) return 1;
  r.tab_index = 1;
  if (!request(2, r)) return 1;
  category_filters none;
  std::memset(&none, 0, sizeof none);
  r.filters = &none;
  r.page_number = 1;
  const std::string tmp = get_temporary_path();
  // Each round deletes the cached file and its record by this name, so it has to match what the
  // layer stores for the request above; otherwise the 200 case would find a cached copy.
  const std::string name = "movie_list_all_all_all_movie_h.cxml";

  std::vector<double> fresh, revalidated, reused, reuse_call, transfer;
  for (int i = 0; i < rounds; ++i) {
    // 200: nothing cached.
    kx_delete_file((tmp + name).c_str());
    // The record's key is "tmp/" and the name, not the full path that the file is deleted by.
    last_modify_delete_modify_time(("tmp/" + name).c_str());
    g_now += 1000;
    auto t = clock_type::now();
    if (!request(3, r)) return 1;
    fresh.push_back(ms_since(t));
    // 304: cached, older than the reuse time.
    g_now += 1000;
    t = clock_type::now();
    if (!request(3, r)) return 1;
    revalidated.push_back(ms_since(t));
    // Reuse: cached and fresh; read from the file.
    t = clock_type::now();
    // g_now has not moved since the 304, which keeps the file within its reuse time. Another step
    // of 1000 here would make this a second revalidation.
    if (!request(3, r)) return 1;
    reused.push_back(ms_since(t));
    // Copied at once, before the next round's requests overwrite it.
    reuse_call.push_back(g_call_ms);
    // The task manager's transfer of the same address alone.
    const std::string url = base + "/list/movie_list_all_all_all_movie_h_1.cxml";
    evm_http_get_file_param p{};
    // Only a pointer into url, which lives to the end of the round, past the wait for the
    // transfer.
    p.url = url.c_str();
    p.url_length = static_cast<uint32_t>(url.size());
    p.accept_gzip = 1;
    std::snprintf(p.dir, sizeof p.dir, "%s", tmp.c_str());
    p.dir_length = static_cast<uint32_t>(tmp.size());
    // A name of its own, so that the transfer leaves the layer's cached list alone.
    std::snprintf(p.name, sizeof p.name, "bench_transfer.cxml");
    p.name_length = static_cast<uint32_t>(std::strlen(p.name));
    p.callback = on_transfer;
    p.timeout_s = 20;
    const int before = g_transferred.load();
    uint32_t id = 0;
    t = clock_type::now();
    if (evm_http_get_file(&p, &id) != 0) return 1;
    if (!pump([before] { return g_transferred.load() > before; })) return 1;
    transfer.push_back(ms_since(t));
  }
  {
    std::vector<double> lookups;
    for (int i = 0; i < rounds; ++i) {
      last_modify_record rec{};
      // The timed span includes building the key. Two decimals are printed, so a lookup of 0.004
      // ms shows as 0.00.
      const auto t = clock_type::now();
      last_modify_get_modify_time(("tmp/" + name).c_str(), &rec);
      lookups.push_back(ms_since(t));
    }
    report("record_lookup", lookups);
  }
  report("layer_200_gzip", fresh);
  report("layer_304", revalidated);
  report("layer_reuse", reused);
  report("layer_reuse_call", reuse_call);
  report("task_manager_transfer", transfer);

  // The teardown runs in the reverse order of the set-up, so each part goes while those it was
  // started on still stand.
  movie_data_uninit();
  movie_data_destroy();
  evm_uninit();
  iev_register_table(nullptr);
  settings_uninitialize();
  uninit_resource_path();
  delegate->dealloc();
  delete delegate;
  plat::RunLoop::set_main(nullptr);
  uninit_top_level_win_queue();
  eui_mtree_alloctor_uninit();
  eui_thread_uninit();
  ev_os_uninit();
  const std::string cleanup = std::string("rm -rf '") + docs + "'";
  if (std::system(cleanup.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", docs);
  return 0;
}
