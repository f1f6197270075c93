// Fetches one file through a connect manager with real HTTP pipes: pipe
// rounds every 2 s as the range dispatcher runs them, the cross-task
// dispatch every second as the engine task manager does, and ranges handed
// to pipes as they finish. Prints "<bytes> <seconds> <steady start seconds>
// <bytes at steady start> <most pipes>", steady meaning every pipe of the
// most there were works.
// Usage: cm_fetch <url> <output file> <file size> <units per range>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "engine/connect_manager/connect_manager.h"
#include "engine/connect_manager/connect_manager_setting.h"
#include "engine/http_data_pipe/http_data_pipe.h"
#include "engine/socket_proxy/socket_proxy.h"
#include "engine/tests/cm_range_harness.h"
#include "runtime/asyn_frame/asyn_frame.h"
#include "runtime/common/mempool.h"
#include "runtime/common/range.h"
#include "runtime/common/settings.h"
#include "runtime/interface/network.h"

namespace {

using Clock = std::chrono::steady_clock;

// Drives one connect manager from jobs on the frame thread while main keeps the time. start()
// brings the modules up and adds the server; main then posts a job about every 50 ms that opens
// pipes, dispatches, hands out ranges and samples progress. Main waits for each job to end, so the
// jobs can capture its locals by reference without a lock. The harness must exist before the frame
// starts, because start() attaches it to the manager. Teardown goes manager first, then the pipes
// still closing, then the frame with its modules.
std::string g_url;
std::unique_ptr<cmtest::RangeHarness> g_harness;
connect_manager g_manager;
// No data manager exists here: the address of this int is passed as one, so the owner pointer is
// non-null but must not be read as a data_manager.
int g_owner_word = 0;
// Set in a frame job, read by main for the exit code and not cleared, so one put error fails the
// run even if the file completes.
std::atomic<int> g_failed{0};

// Each step runs only while rc is 0, so the first failure is what the frame start gets back.
int start(void*) {
  int rc = init_socket_proxy_module();
  if (rc == 0) rc = init_http_pipe_module();
  if (rc == 0) rc = init_connect_manager_module();
  if (rc == 0) rc = cm_init_connect_manager(&g_manager, reinterpret_cast<data_manager*>(&g_owner_word), nullptr);
  if (rc != 0) return rc;
  // Attached once the manager is initialised and before the server is added, so the harness is in
  // place before there is anything to open a pipe to.
  g_harness->attach(&g_manager);
  g_harness->split_busy_runs(true);
  resource* res = nullptr;
  return cm_add_origin_server_resource(&g_manager, -1, g_url.data(), uint32_t(g_url.size()), nullptr, 0, &res);
}

// Takes the modules down in the reverse of start()'s order.
int stop(void*) {
  uninit_connect_manager_module();
  uninit_http_pipe_module();
  return uninit_socket_proxy_module();
}

// Runs fn on the frame thread and waits for it.
template <class F>
void on_frame(F fn) {
  // The job sits on the caller's stack and its address is posted, so on_frame must not return
  // before done is set, and the frame thread must not touch the job after that store. Calling
  // on_frame from the frame thread would wait for ever, as the job could not run.
  struct Job {
    F fn;
    std::atomic<bool> done{false};
  };
  Job job{fn};
  post_message_from_other_thread(
      [](void* arg) {
        auto* j = static_cast<Job*>(arg);
        j->fn();
        j->done = true;
        return 0;
      },
      &job);
  while (!job.done) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <url> <output file> <file size> <units per range>\n", argv[0]);
    return 2;
  }
  g_url = argv[1];
  const uint64_t size = std::strtoull(argv[3], nullptr, 10);
  g_harness = std::make_unique<cmtest::RangeHarness>(size, uint32_t(std::atoi(argv[4])));
  if (!g_harness->write_into(argv[2])) return 1;
  if (ev_os_init("log.conf") != 0 || settings_initialize() != 0 || init_range_module() != 0) return 1;
  const engine_upcall_hooks hooks = cmtest::RangeHarness::hooks();
  set_engine_upcall_hooks(&hooks);
  kx_init_network(0, nullptr);  // network type 0x80000
  kx_check_net_connection_result();
  const auto begin = Clock::now();
  if (start_asyn_frame(start, nullptr, stop, nullptr) != 0) return 1;
  // -1 means no steady point yet, and is printed as -1.000 if the run never reaches one.
  double steady_at = -1;
  uint64_t steady_bytes = 0;
  uint32_t most = 0;
  bool complete = false;
  uint64_t last_round = 0;
  uint64_t last_dispatch = 0;
  while (!complete && Clock::now() - begin < std::chrono::minutes(20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double t = std::chrono::duration<double>(Clock::now() - begin).count();
    const auto ms = uint64_t(t * 1000);
    on_frame([&] {
      if (ms / 2000 != last_round || ms < 50) {
        last_round = ms / 2000;
        cm_create_pipes(&g_manager);
      }
      // The division numbers the seconds: a poll at 980 ms gives 0 and one at 1030 ms gives 1,
      // which differs from the last and dispatches. A late poll dispatches once, however many
      // seconds it skipped.
      if (ms / 1000 != last_dispatch) {
        last_dispatch = ms / 1000;
        cm_do_global_connect_dispatch();
      }
      g_harness->hand_ranges();
      const uint32_t working = list_size(&g_manager._working_server_pipe_list);
      const uint32_t open = g_manager._pipe_num;
      // A new peak makes an earlier steady point stale, so it is dropped and taken again with its
      // byte count.
      if (open > most) {
        most = open;
        steady_at = -1;
      }
      // The peak must also equal the limit for one server: with a limit of 5, 4 working out of 4
      // opened is not steady. A pipe lost later does not clear the point.
      if (steady_at < 0 && working == most && most == cm_max_pipe_num_each_server()) {
        steady_at = t;
        steady_bytes = g_harness->received();
      }
      complete = g_harness->complete();
      static uint64_t last_log = 0;
      if (std::getenv("CM_FETCH_TRACE") && ms / 1000 != last_log) {
        last_log = ms / 1000;
        std::fprintf(stderr, "%5.1f s: %u units, %u pipes:", t, g_harness->done_units(), g_manager._pipe_num);
        for (tagLIST* l : {&g_manager._connecting_server_pipe_list, &g_manager._working_server_pipe_list}) {
          for (t_list_node* n = list_begin(l); n != list_end(l); n = n->_nxt_node) {
            auto* p = static_cast<data_pipe*>(n->_data);
            // The head is null when the pipe has no uncompleted range, and 0+0 is printed then.
            const kx_range_node* r = p->_uncomplete_ranges._head_node;
            // This cast holds only for HTTP pipes, the one kind whose module start() brings up.
            const int32_t http_state = reinterpret_cast<http_data_pipe*>(p)->_http_state;
            std::fprintf(stderr, " [%u %d %u+%u dl %u+%u]", p->_state, http_state, r ? r->_index : 0, r ? r->_num : 0,
                         p->_download_range._index, p->_download_range._num);
          }
        }
        std::fprintf(stderr, "\n");
      }
      if (g_harness->put_errors()) g_failed = 1;
    });
  }
  // Taken before the teardown, so closing is not counted; starting the modules and connecting are.
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  on_frame([] { cm_uninit_connect_manager(&g_manager); });
  // Gives the pipes 200 waits of 10 ms, about 2 s, to go away before stop() takes their module
  // down.
  for (int i = 0; i < 200; ++i) {
    uint32_t left = 1;
    on_frame([&] { left = http_pipe_count(); });
    if (left == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop_asyn_frame();
  std::printf("%llu %.3f %.3f %llu %u\n", static_cast<unsigned long long>(g_harness->received()), seconds, steady_at,
              static_cast<unsigned long long>(steady_bytes), most);
  return complete && !g_failed ? 0 : 1;
}
