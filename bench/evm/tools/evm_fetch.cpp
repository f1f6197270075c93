// The task manager on the real engine, for the comparison scripts.
//   evm_fetch files <url list> <directory> <at once>
//     fetches every URL with evm_http_get_file into <directory>/<n>, at most
//     <at once> at a time; prints "<done> <bytes> <seconds> <mean latency ms>"
//   evm_fetch vod <url> <size> <bound seconds> <source file>
//     reads a no-disk streaming task whole in 64 KiB reads, each compared
//     with the source file (a difference fails the run); prints
//     "<bytes> <seconds> <cpu seconds>" (exit 3 when the bound stopped it
//     short, with what was read by then)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "evm/build_em/ev_task_manager.h"
#include "evm/download_manager/mini_task.h"
#include "evm/em_asyn_frame/em_asyn_frame.h"
#include "evm/ev_interface/ev_interface.h"
#include "evm/scheduler/scheduler.h"
#include "runtime/common/mempool.h"
#include "runtime/common/settings.h"

namespace {

using Clock = std::chrono::steady_clock;

// main starts the task manager with a new temporary home directory, runs one of two modes, then
// shuts the manager down and deletes that directory whatever the mode returned. In files mode the
// main thread issues requests while on_event accounts for the finished ones; g_lock guards the
// state they share, and g_changed wakes the main thread when a request ends. In vod mode a single
// loop reads from front to back, retrying while data is not ready, and checks each piece against a
// mapping of the source.
std::mutex g_lock;
std::condition_variable g_changed;
size_t g_running = 0;
size_t g_done = 0;
bool g_failed = false;
// Sized for every URL before the first request, so the vector does not move while callbacks look
// up their start times by index.
std::vector<Clock::time_point> g_started;
double g_latency_sum = 0;

int32_t on_event(const evm_http_event* e) {
  if (e->type != EV_HTTP_FINISHED) return 0;
  std::lock_guard<std::mutex> hold(g_lock);
  const size_t k = static_cast<size_t>(e->user_data);
  // A failed request adds its latency too, and is counted in g_done below, so the mean is taken
  // over the same requests as the sum.
  g_latency_sum += std::chrono::duration<double, std::milli>(Clock::now() - g_started[k]).count();
  if (e->result != 0) {
    std::fprintf(stderr, "evm_fetch: request %zu ended with %d\n", k, e->result);
    g_failed = true;
  }
  --g_running;
  ++g_done;
  // Serves both waits in files: the one for a free slot and the last one for nothing running.
  g_changed.notify_all();
  return 0;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // User plus system time of the whole process, all threads included: 1 s 500000 us of user time
  // and 250000 us of system time give 1.75.
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// True only when every step returned 0 and the network state then reached 2 within 30 seconds.
bool start_manager(const std::string& home) {
  if (ev_os_init("log.conf") != 0 || settings_initialize() != 0) return false;
  iev_register_table(iev_engine_table());
  if (evm_init(home.c_str(), uint32_t(home.size())) != 0 || evm_init_network(7) != 0) return false;
  const auto begin = Clock::now();
  // em_call runs the query on the manager's thread and waits for its answer, so the state is not
  // read from this thread.
  while (em_call([] { return em_network_state(); }) != 2) {
    if (Clock::now() - begin > std::chrono::seconds(30)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

int files(const std::vector<std::string>& urls, const std::string& dir, size_t at_once) {
  g_started.resize(urls.size());
  const auto begin = Clock::now();
  for (size_t k = 0; k < urls.size(); ++k) {
    std::unique_lock<std::mutex> hold(g_lock);
    // at_once must be at least 1, or this would wait for ever; main raises a 0 to 1.
    g_changed.wait(hold, [&] { return g_running < at_once; });
    // Tested after the wait, so a failure in the very request that freed the slot already stops
    // new ones. Those still running are waited for below.
    if (g_failed) break;
    evm_http_get_file_param p{};
    p.url = urls[k].c_str();
    p.url_length = uint32_t(urls[k].size());
    std::snprintf(p.dir, sizeof p.dir, "%s", dir.c_str());
    p.dir_length = uint32_t(dir.size());
    // The file is named by its index in decimal, and snprintf's return value is the length of that
    // name. The size count at the end rebuilds the same names.
    p.name_length = uint32_t(std::snprintf(p.name, sizeof p.name, "%zu", k));
    p.callback = on_event;
    p.user_data = k;
    p.timeout_s = 30;
    // The start time and the slot are recorded before the request is issued, because its final
    // event may come before the call returns. Counting afterwards could let on_event take
    // g_running below zero, which wraps as it is unsigned.
    g_started[k] = Clock::now();
    ++g_running;
    uint32_t id = 0;
    // on_event takes this same non-recursive mutex, so holding it across the call could deadlock
    // if the event is delivered while the call is still under way.
    hold.unlock();
    if (evm_http_get_file(&p, &id) != 0) {
      std::fprintf(stderr, "evm_fetch: request %zu refused\n", k);
      return 1;
    }
  }
  std::unique_lock<std::mutex> hold(g_lock);
  g_changed.wait(hold, [] { return g_running == 0; });
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  uint64_t bytes = 0;
  // With nothing running, g_done equals the number of requests issued, and they were issued in
  // order: if 5 of 8 went out, names 0 to 4 are looked up. A file that is missing adds no bytes.
  for (size_t k = 0; k < g_done; ++k) {
    struct stat st{};
    if (::stat((dir + "/" + std::to_string(k)).c_str(), &st) == 0) bytes += uint64_t(st.st_size);
  }
  std::printf("%zu %llu %.3f %.3f\n", g_done, static_cast<unsigned long long>(bytes), seconds,
              g_done ? g_latency_sum / double(g_done) : 0.0);
  return g_failed ? 1 : 0;
}

// The source file mapped for comparing reads with it; null when it cannot be.
const uint8_t* map_source(const std::string& path, uint64_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return nullptr;
  const off_t end = ::lseek(fd, 0, SEEK_END);
  // The length must match exactly, as reading a mapping beyond the end of its file can fault. A
  // size of 0 also ends in null, since mmap refuses an empty length. The mapping stays valid after
  // the descriptor is closed.
  void* m = end >= 0 && uint64_t(end) == size ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
  ::close(fd);
  return m == MAP_FAILED ? nullptr : static_cast<const uint8_t*>(m);
}

int vod(const std::string& url, uint64_t size, double bound_s, const std::string& source) {
  const uint8_t* want = map_source(source, size);
  if (!want) {
    std::fprintf(stderr, "evm_fetch: %s is not a file of %llu bytes\n", source.c_str(),
                 static_cast<unsigned long long>(size));
    return 1;
  }
  evm_vod_task_param p{};
  p.url = url.c_str();
  p.url_length = uint32_t(url.size());
  p.no_disk = 1;
  uint32_t id = 0;
  if (evm_create_vod_task(&p, &id) != 0) return 1;
  std::vector<char> buffer(64 << 10);
  const double cpu0 = cpu_seconds();
  const auto begin = Clock::now();
  uint64_t at = 0;
  bool bounded = false;
  while (at < size) {
    // The last read is cut to what remains: 100000 bytes are read as 65536 and then 34464.
    const uint64_t n = std::min<uint64_t>(buffer.size(), size - at);
    const int32_t rc = evm_read_vod_file(id, at, n, buffer.data(), 1000);
    if (rc == 0) {
      if (std::memcmp(buffer.data(), want + at, n) != 0) {
        std::fprintf(stderr, "evm_fetch: the read at %llu differs from the source\n",
                     static_cast<unsigned long long>(at));
        return 1;
      }
      // The position moves only past bytes that matched, so the count printed at the end covers
      // compared data only.
      at += n;
    } else if (rc != 18536 && rc != 18533 && rc != 18537) {
      // The three codes excluded above lead to another try at the same position; any other nonzero
      // code ends the run.
      std::fprintf(stderr, "evm_fetch: read at %llu ended with %d\n", static_cast<unsigned long long>(at), rc);
      return 1;
    }
    // Checked after successful reads and retries alike, so a stream that never delivers still
    // ends. The test comes between reads, so one call can run past the bound.
    if (std::chrono::duration<double>(Clock::now() - begin).count() > bound_s) {
      bounded = true;
      break;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  // Both clocks are read before the task is stopped, which keeps the stop out of the figures.
  std::printf("%llu %.3f %.3f\n", static_cast<unsigned long long>(at), seconds, cpu_seconds() - cpu0);
  evm_stop_vod_task(id);
  return bounded ? 3 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!(mode == "files" && argc == 5) && !(mode == "vod" && argc == 6)) {
    std::fprintf(stderr, "usage: %s files <url list> <directory> <at once> | vod <url> <size> <bound s> <source>\n",
                 argv[0]);
    return 2;
  }
  char home[] = "/tmp/evm_fetch.XXXXXX";
  // mkdtemp replaces the X's in place, so home has to be a writable array, and it then holds the
  // real path for the later removal.
  if (!::mkdtemp(home) || !start_manager(home)) {
    std::fprintf(stderr, "evm_fetch: the task manager did not start\n");
    return 1;
  }
  int rc = 0;
  if (mode == "files") {
    std::vector<std::string> urls;
    std::ifstream list(argv[2]);
    for (std::string line; std::getline(list, line);) {
      if (!line.empty()) urls.push_back(line);
    }
    // strtoul gives 0 for text that is not a number, which becomes 1 here.
    rc = files(urls, argv[3], std::max<size_t>(1, std::strtoul(argv[4], nullptr, 10)));
  } else {
    rc = vod(argv[2], std::strtoull(argv[3], nullptr, 10), std::strtod(argv[4], nullptr), argv[5]);
  }
  // The manager is shut down before its home directory is removed.
  evm_uninit();
  std::system((std::string("rm -rf '") + home + "'").c_str());
  return rc;
}
