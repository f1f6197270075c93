// Fetches a whole file with one FTP data pipe, its owner writing each buffer
// into the output file with pwrite, and prints "<bytes> <seconds>".
// Usage: ftp_pipe_fetch <url> <output file> <units per buffer>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "engine/ftp_data_pipe/ftp_data_pipe.h"
#include "engine/socket_proxy/socket_proxy.h"
#include "runtime/asyn_frame/asyn_frame.h"
#include "runtime/common/mempool.h"
#include "runtime/common/range.h"
#include "runtime/common/settings.h"
#include "runtime/interface/network.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string g_url;
int g_fd = -1;
uint64_t g_size = 0;
std::atomic<uint64_t> g_bytes{0};
std::atomic<int> g_done{0};  // 1 finished, 2 failed
bool g_asked = false;
pipe_function_table g_table{};
pipe_interface g_interface{};
ftp_resource* g_res = nullptr;
data_pipe* g_pipe = nullptr;

void check_done(data_pipe* p) {
  if (p->_state == PIPE_STATE_FAILED) g_done = 2;
  else if (g_size && g_bytes.load() >= g_size) g_done = 1;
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
    *buffer = static_cast<char*>(std::malloc(*length));
    return *buffer ? 0 : 1025;
  };
  g_table.free_data_buffer = [](data_pipe*, char** buffer, uint32_t) {
    std::free(*buffer);
    *buffer = nullptr;
    return 0;
  };
  g_table.put_data = [](data_pipe* p, const kx_range* range, char** buffer, uint32_t len, uint32_t, resource*) {
    const off_t at = off_t(get_data_pos_from_index(range->_index));
    const int rc = pwrite(g_fd, *buffer, len, at) == ssize_t(len) ? 0 : 6153;
    std::free(*buffer);
    *buffer = nullptr;
    g_bytes += len;
    check_done(p);
    return rc;
  };
  // After the log-in: the whole file.
  g_table.notify_dispatch_data_finish = [](data_pipe* p) {
    if (!g_asked) {
      g_asked = true;
      const kx_range all{0, 0xFFFFFFFFu};
      if (ftp_pipe_change_ranges(p, &all) != 0) g_done = 2;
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
  settings_set_int_item(FTP_RECEIVE_RANGES_SETTING, std::atoi(argv[3]));
  kx_init_network(0, nullptr);
  kx_check_net_connection_result();
  const auto begin = Clock::now();
  if (start_asyn_frame(start, nullptr, stop, nullptr) != 0) return 1;
  while (!g_done && Clock::now() - begin < std::chrono::minutes(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    post_message_from_other_thread(
        [](void*) {
          if (g_pipe && g_pipe->_state == PIPE_STATE_FAILED) {
            std::fprintf(stderr, "ftp_pipe_fetch: failed with %u\n",
                         reinterpret_cast<ftp_data_pipe*>(g_pipe)->_last_error);
            g_done = 2;
          }
          return 0;
        },
        nullptr);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  stop_asyn_frame();
  close(g_fd);
  std::printf("%llu %.3f\n", static_cast<unsigned long long>(g_bytes.load()), seconds);
  return g_done == 1 ? 0 : 1;
}
