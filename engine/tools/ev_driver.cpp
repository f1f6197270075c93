// Runs one engine download from the command line, for end-to-end tests and
// benchmarks: prints the task's information each second and ends with the
// task's end state as its exit status (0 success, 1 failed, 2 bad use or an
// engine error).
//
//   ev_driver --dir D [--name N] (--url U | --cid HEX [--size N]) [--continue]
//             [--max-tasks N] [--connections N] [--set KEY=VALUE]... [--trace]
//             [--exit-at-end]
//
// It prints how long the engine took to start, and "peer ports <tcp> <udp>"
// once started.
// --trace prints the information every 100 ms instead of every second.
// --exit-at-end ends the process once a successful download is printed,
// without the engine's orderly stop (its 20 ms polls): the file is then
// closed under its final name with its data on storage, and an application
// stops its engine at its own shut-down, not after each download.
// --set stores an engine setting before the start (a number when VALUE is
// all digits, else a text), e.g. the hub addresses.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/build/ev_api.h"
#include "engine/data_manager/data_manager.h"
#include "engine/p2p_transfer_layer/ptl_device.h"
#include "engine/p2sp_download/p2sp_task.h"
#include "engine/task_manager/task_manager.h"
#include "runtime/asyn_frame/asyn_frame.h"
#include "runtime/common/mempool.h"
#include "runtime/common/settings.h"
#include "runtime/common/mempool_stats.h"
#include "runtime/interface/network.h"

namespace {

std::atomic<bool> g_interrupted{false};

void on_signal(int) { g_interrupted.store(true); }

bool parse_hex(const std::string& text, uint8_t out[20]) {
  if (text.size() != 40) return false;
  for (int i = 0; i < 20; ++i) {
    char byte[3] = {text[2 * i], text[2 * i + 1], 0};
    char* end = nullptr;
    out[i] = uint8_t(std::strtoul(byte, &end, 16));
    if (*end) return false;
  }
  return true;
}

std::string hex(const uint8_t* bytes) {
  std::string s;
  char b[3];
  for (int i = 0; i < 20; ++i) {
    std::snprintf(b, sizeof b, "%02x", bytes[i]);
    s += b;
  }
  return s;
}

// Runs `work()` on the engine thread and waits for it; false when the
// engine took no call.
template <class Work>
bool on_engine(Work work) {
  struct Job {
    Work* work = nullptr;
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;
  } job;
  job.work = &work;
  if (post_message_from_other_thread(
          [](void* arg) {
            auto* j = static_cast<Job*>(arg);
            (*j->work)();
            // Under the lock: the waiter's stack frame outlives the notify.
            std::lock_guard<std::mutex> hold(j->lock);
            j->done = true;
            j->cv.notify_one();
            return 0;
          },
          &job) != 0) {
    return false;
  }
  std::unique_lock<std::mutex> hold(job.lock);
  job.cv.wait(hold, [&] { return job.done; });
  return true;
}

// The computed gcid, read on the engine thread.
bool engine_gcid(uint32_t id, uint8_t out[20]) {
  bool ok = false;
  return on_engine([&] {
           p2sp_task* t = nullptr;
           if (tm_get_task_by_id(id, &t) == 0) ok = dm_get_calc_gcid(&t->_data_manager, out) == 1;
         }) &&
         ok;
}

// The task's byte counters by source, read on the engine thread.
bool engine_bytes(uint32_t id, uint64_t* server, uint64_t* peer, uint64_t* cdn) {
  bool ok = false;
  return on_engine([&] {
           p2sp_task* t = nullptr;
           if (tm_get_task_by_id(id, &t) == 0) ok = dm_get_dl_bytes(&t->_data_manager, server, peer, cdn, nullptr) == 0;
         }) &&
         ok;
}

// The data manager knows the end as soon as the file is closed under its
// final name; the table shows it only at the next once-a-second refresh.
// When the data's end is known, the table is refreshed now.
void refresh_at_data_end(uint32_t id) {
  on_engine([&] {
    p2sp_task* t = nullptr;
    if (tm_get_task_by_id(id, &t) != 0 || (t->_state != 1 && t->_state != 2)) return;
    const int status = dm_get_status_code(&t->_data_manager);
    if (status != DM_STATUS_RUNNING && status != DM_STATUS_VOD_COMPLETE) tm_update_task_info();
  });
}

int usage() {
  std::fputs("usage: ev_driver --dir D [--name N] (--url U | --cid HEX [--size N]) [--continue]\n"
             "                 [--max-tasks N] [--connections N] [--set KEY=VALUE]... [--trace]\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, name, url, cid_text;
  uint64_t size = 0;
  bool cont = false;
  bool trace = false;
  bool exit_at_end = false;
  uint32_t max_tasks = 0, connections = 0;
  std::vector<std::pair<std::string, std::string>> sets;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (a == "--dir") dir = next();
    else if (a == "--name") name = next();
    else if (a == "--url") url = next();
    else if (a == "--cid") cid_text = next();
    else if (a == "--size") size = std::strtoull(next().c_str(), nullptr, 10);
    else if (a == "--continue") cont = true;
    else if (a == "--trace") trace = true;
    else if (a == "--exit-at-end") exit_at_end = true;
    else if (a == "--max-tasks") max_tasks = uint32_t(std::strtoul(next().c_str(), nullptr, 10));
    else if (a == "--connections") connections = uint32_t(std::strtoul(next().c_str(), nullptr, 10));
    else if (a == "--set") {
      const std::string kv = next();
      const size_t eq = kv.find('=');
      if (eq == std::string::npos || eq == 0) return usage();
      sets.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
    }
    else {
      return usage();
    }
  }
  if (dir.empty() || (url.empty() == cid_text.empty())) return usage();
  uint8_t cid[20] = {};
  if (!cid_text.empty() && !parse_hex(cid_text, cid)) return usage();
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);

  if (!sets.empty()) {
    // The settings live in the runtime's pool: it starts first.
    if (ev_os_init(nullptr) != 0 || settings_initialize() != 0) return 2;
    for (const auto& [key, value] : sets) {
      const bool number = !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
      if (number) settings_set_int_item(key.c_str(), std::atoi(value.c_str()));
      else settings_set_str_item(key.c_str(), value.c_str());
    }
  }
  // Beside other engines and stand-in peers on this host: free peer ports
  // unless a setting names them.
  bool ports_set = false;
  for (const auto& [key, value] : sets) ports_set = ports_set || key.rfind("ptl_setting.", 0) == 0;
  if (!ports_set) tm_use_peer_ports(0, 0);
  kx_init_network(0, nullptr);
  kx_check_net_connection_result();
  const auto init_began = std::chrono::steady_clock::now();
  int rc = ev_init(nullptr);
  if (rc != 0) {
    std::fprintf(stderr, "ev_init: %d\n", rc);
    return 2;
  }
  std::printf("engine start seconds=%.3f\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - init_began).count());
  {
    // Where peers may dial this engine.
    uint16_t tcp = 0, udp = 0;
    if (on_engine([&] {
          tcp = ptl_get_local_tcp_port();
          udp = ptl_get_local_udp_port();
        })) {
      std::printf("peer ports %u %u\n", unsigned(tcp), unsigned(udp));
      std::fflush(stdout);
    }
  }
  if (max_tasks) ev_set_max_tasks(max_tasks);
  if (connections) ev_set_max_task_connection(connections);

  uint32_t id = 0;
  if (!url.empty()) {
    rc = cont ? ev_create_continue_task_by_url(url.data(), uint32_t(url.size()), nullptr, 0, nullptr, 0, dir.data(),
                                               uint32_t(dir.size()), name.data(), uint32_t(name.size()), &id)
              : ev_create_new_task_by_url(url.data(), uint32_t(url.size()), nullptr, 0, nullptr, 0, dir.data(),
                                          uint32_t(dir.size()), name.empty() ? nullptr : name.data(),
                                          uint32_t(name.size()), &id);
  } else {
    rc = cont ? ev_create_continue_task_by_vcid(cid, name.data(), uint32_t(name.size()), dir.data(),
                                                uint32_t(dir.size()), &id)
              : ev_create_new_task_by_vcid(cid, size, name.data(), uint32_t(name.size()), dir.data(),
                                           uint32_t(dir.size()), &id);
  }
  if (rc != 0) {
    std::fprintf(stderr, "create: %d\n", rc);
    ev_uninit();
    return 2;
  }
  rc = ev_start_task(id);
  if (rc != 0) {
    std::fprintf(stderr, "start: %d\n", rc);
    ev_uninit();
    return 2;
  }
  ev_task_info info{};
  uint32_t state = 0;
  const auto began = std::chrono::steady_clock::now();
  uint64_t allocations_before = 0;
  kx_mpool_small_allocations(&allocations_before, nullptr);
  const auto started = std::chrono::steady_clock::now();
  // Polled every 5 ms, so that the end is seen soon after the data's end;
  // printed each second (100 ms with --trace) and at the end.
  const auto print_every = std::chrono::milliseconds(trace ? 100 : 1000);
  auto printed = began - print_every;
  while (!g_interrupted.load()) {
    refresh_at_data_end(id);
    if (ev_get_task_info(id, &info) == 0) {
      state = info.state;
      const auto now = std::chrono::steady_clock::now();
      if (now - printed >= print_every || state == 3 || state == 4) {
        printed = now;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - began);
        std::printf("info t=%lld state=%u failure=%u percent=%u size=%llu downloaded=%llu written=%llu speed=%u pipes=%u\n",
                    (long long)ms.count(), info.state, info.failure_code, info.percent,
                    (unsigned long long)info.file_size,
                    (unsigned long long)info.downloaded_size, (unsigned long long)info.written_size, info.speed,
                    info.working_server_pipes);
        std::fflush(stdout);
      }
      if (state == 3 || state == 4) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  {
    // The runtime pool serialises small allocations on one lock: their rate
    // says whether per-thread caches would pay.
    uint64_t allocations = 0;
    uint32_t threads = 0;
    kx_mpool_small_allocations(&allocations, &threads);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double per_thread = threads && seconds > 0 ? double(allocations - allocations_before) / threads / seconds : 0;
    std::printf("pool small allocations=%llu threads=%u seconds=%.2f per_thread_per_second=%.0f\n",
                (unsigned long long)(allocations - allocations_before), threads, seconds, per_thread);
  }
  if (state == 3) {
    uint8_t out[20];
    if (ev_get_task_vcid(id, out) == 0) std::printf("cid %s\n", hex(out).c_str());
    if (engine_gcid(id, out)) std::printf("gcid %s\n", hex(out).c_str());
  }
  uint64_t server = 0, peer = 0, cdn = 0;
  if (engine_bytes(id, &server, &peer, &cdn)) {
    std::printf("bytes server=%llu peer=%llu cdn=%llu\n", (unsigned long long)server, (unsigned long long)peer,
                (unsigned long long)cdn);
  }
  std::fflush(stdout);
  if (exit_at_end && state == 3) std::_Exit(0);
  ev_stop_task(id);
  ev_delete_task(id);  // returns once the file is closed
  ev_uninit();
  kx_uninit_network();
  if (!sets.empty()) ev_os_uninit();
  return state == 3 ? 0 : (state == 4 ? 1 : 2);
}
