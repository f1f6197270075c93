// Fetches a whole file with one FTP data pipe, its owner writing each buffer
// into the output file with pwrite, and prints "<bytes> <seconds>".
// Usage: ftp_pipe_fetch <url> <output file> <units per buffer>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/ftp_data_pipe/ftp_data_pipe.h"
#include "engine/socket_proxy/socket_proxy.h"
#include "runtime/asyn_frame/asyn_frame.h"
#include "runtime/common/mempool.h"
#include "runtime/common/range.h"
#include "runtime/common/settings.h"
#include "runtime/interface/network.h"

namespace {

using Clock = std::chrono::steady_clock;

// Plays the owner of a single data pipe through a table of callbacks. start() fills the table and
// opens the pipe, the first dispatch notice asks for the file, and put_data then writes and counts
// buffers until the count reaches the reported size. set_done passes the outcome to main, which
// also has the pipe's state polled for failures. The byte count and the outcome are atomic because
// main reads them while the frame runs; the size and the spare buffers belong to the callbacks
// until it stops.
std::string g_url;
int g_fd = -1;
// 0 until the pipe reports the size; check_done does not compare the byte count before that.
uint64_t g_size = 0;
std::atomic<uint64_t> g_bytes{0};
std::atomic<int> g_done{0};  // 1 finished, 2 failed
std::mutex g_done_lock;
std::condition_variable g_done_cv;
// Buffers given back, kept for the next asks as the engine's data manager
// keeps them: a fresh allocation each time would time page faults.
std::vector<std::pair<uint32_t, char*>> g_spare;
bool g_asked = false;
pipe_function_table g_table{};
pipe_interface g_interface{};
ftp_resource* g_res = nullptr;
data_pipe* g_pipe = nullptr;

// The flag changes under the lock that main's wait holds, so the store cannot fall between main's
// test and its sleep, where the notice would be lost.
void set_done(int how) {
  {
    std::lock_guard<std::mutex> hold(g_done_lock);
    g_done = how;
  }
  g_done_cv.notify_all();
}

void check_done(data_pipe* p) {
  // Tested first, so a failed pipe reports 2 even when the byte count has reached the size.
  if (p->_state == PIPE_STATE_FAILED)
    set_done(2);
  else if (g_size && g_bytes.load() >= g_size)
    set_done(1);
}

char* take_buffer(uint32_t length) {
  for (size_t i = 0; i < g_spare.size(); ++i) {
    // Only an exact length will do: the buffer is handed out as length bytes and is later filed
    // again under the same figure.
    if (g_spare[i].first != length) continue;
    char* b = g_spare[i].second;
    g_spare.erase(g_spare.begin() + std::ptrdiff_t(i));
    return b;
  }
  return static_cast<char*>(std::malloc(length));
}

// Takes the buffer over and nulls the caller's pointer, so that it cannot be used or returned
// twice through it. A null buffer is ignored.
void give_back(char** buffer, uint32_t length) {
  if (*buffer) g_spare.emplace_back(length, *buffer);
  *buffer = nullptr;
}

int start(void*) {
  int rc = init_socket_proxy_module();
  if (rc == 0) rc = init_ftp_pipe_module();
  if (rc != 0) return rc;
  g_table.get_dispatcher_range = common_pipe_get_dispatcher_range;
  g_table.set_dispatcher_range = common_pipe_set_dispatcher_range;
  g_table.get_file_size = [](data_pipe*) { return g_size; };
  g_table.set_file_size = [](data_pipe*, uint64_t size) {
    g_size = size;
    return 0;
  };
  g_table.get_data_buffer = [](data_pipe*, char** buffer, uint32_t* length) {
    *buffer = take_buffer(*length);
    return *buffer ? 0 : 1025;
  };
  g_table.free_data_buffer = [](data_pipe*, char** buffer, uint32_t length) {
    give_back(buffer, length);
    return 0;
  };
  g_table.put_data = [](data_pipe* p, const kx_range* range, char** buffer, uint32_t len, uint32_t size, resource*) {
    const off_t at = off_t(get_data_pos_from_index(range->_index));
    // Writing at an explicit offset lets buffers arrive in any order; a short write counts as a
    // failure.
    const int rc = pwrite(g_fd, *buffer, len, at) == ssize_t(len) ? 0 : 6153;
    // Filed under size, the buffer's full length, and not len, the bytes of data in it. A
    // 65536-byte buffer holding 1000 bytes must go back as 65536, or take_buffer would not match
    // it to the next ask.
    give_back(buffer, size);
    g_bytes += len;
    check_done(p);
    return rc;
  };
  // After the log-in: the whole file.
  g_table.notify_dispatch_data_finish = [](data_pipe* p) {
    // The notice can come again later; only the first one may ask for the file.
    if (!g_asked) {
      g_asked = true;
      // Starts at unit 0 with the largest 32-bit count, so the request does not depend on knowing
      // the file size.
      const kx_range all{0, 0xFFFFFFFFu};
      if (ftp_pipe_change_ranges(p, &all) != 0) set_done(2);
    }
    check_done(p);
    return 0;
  };
  pi_init_pipe_interface(&g_interface, PIPE_INTERFACE_TYPE_TASK, 0, 0, &g_table);
  rc = ftp_resource_create(g_url.data(), uint32_t(g_url.size()), 1, &g_res);
  if (rc == 0) rc = ftp_pipe_create(&g_interface, g_res, &g_pipe);
  if (rc == 0) rc = ftp_pipe_open(g_pipe);
  return rc;
}

// start() may have stopped half-way, hence the null checks. The pipe goes before the resource it
// was created from, and both before their module.
int stop(void*) {
  if (g_pipe) ftp_pipe_destroy(g_pipe);
  if (g_res) ftp_resource_destroy(&g_res);
  uninit_ftp_pipe_module();
  return uninit_socket_proxy_module();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <url> <output file> <units per buffer>\n", argv[0]);
    return 2;
  }
  g_url = argv[1];
  g_fd = open(argv[2], O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (g_fd < 0) return 1;
  if (ev_os_init("log.conf") != 0 || settings_initialize() != 0 || init_range_module() != 0) return 1;
  // Set before the frame starts, since start() is where the FTP module is initialised.
  settings_set_int_item(FTP_RECEIVE_RANGES_SETTING, std::atoi(argv[3]));
  kx_init_network(0, nullptr);
  kx_check_net_connection_result();
  const auto begin = Clock::now();
  if (start_asyn_frame(start, nullptr, stop, nullptr) != 0) return 1;
  while (!g_done && Clock::now() - begin < std::chrono::minutes(10)) {
    {
      // Woken at once when the file is in; the failure check runs every 20 ms.
      std::unique_lock<std::mutex> hold(g_done_lock);
      // The flag is tested before sleeping, so an outcome set earlier is not missed. A timeout
      // returns false and goes on to the failure check, with the lock released first.
      if (g_done_cv.wait_for(hold, std::chrono::milliseconds(20), [] { return g_done.load() != 0; })) break;
    }
    // Catches a failure that came with no data or dispatch notice, which check_done would not see.
    // The pipe is looked at on the frame thread, where it runs.
    post_message_from_other_thread(
        [](void*) {
          if (g_pipe && g_pipe->_state == PIPE_STATE_FAILED) {
            std::fprintf(stderr, "ftp_pipe_fetch: failed with %u\n",
                         reinterpret_cast<ftp_data_pipe*>(g_pipe)->_last_error);
            set_done(2);
          }
          return 0;
        },
        nullptr);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  stop_asyn_frame();
  // Freed only after the frame has stopped, when no callback can still take or return a buffer.
  for (auto& [length, b] : g_spare) std::free(b);
  close(g_fd);
  std::printf("%llu %.3f\n", static_cast<unsigned long long>(g_bytes.load()), seconds);
  // A run that hits the ten-minute cap leaves the flag at 0 and exits with 1 too.
  return g_done == 1 ? 0 : 1;
}
