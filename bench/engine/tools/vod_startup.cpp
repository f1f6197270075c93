// Streaming start-up through the whole engine: starts a task on a URL, reads
// 128 KiB at 0 as a player does (500 ms block times, retried), then seeks to
// a position and reads there. Prints "<seconds to the first read> <seconds
// from the seek to its read>", both on the wall clock.
// Usage: vod_startup <directory> <url> <seek position>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/build/ev_api.h"
#include "engine/task_manager/task_manager.h"
#include "engine/vod_data_manager/vod_data_manager.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads until the bytes are there; false on any other failure.
bool read_at(uint32_t id, uint64_t position, std::vector<uint8_t>* buffer) {
  const auto give_up = Clock::now() + std::chrono::seconds(120);
  while (Clock::now() < give_up) {
    const int rc = ev_vod_read_file(id, position, buffer->size(), buffer->data(), 500);
    if (rc == 0) return true;
    if (rc == VDM_ERR_NOT_P2SP) {  // no file size yet
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (rc != VDM_ERR_BLOCK_TIME) {
      std::fprintf(stderr, "vod_startup: read at %llu: %d\n", (unsigned long long)position, rc);
      return false;
    }
  }
  return false;
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: vod_startup <directory> <url> <seek position>\n");
    return 2;
  }
  const std::string dir = argv[1];
  const std::string url = argv[2];
  const uint64_t seek = std::strtoull(argv[3], nullptr, 10);
  tm_use_peer_ports(0, 0);  // beside other engines on this host
  if (ev_init(nullptr) != 0) return 1;
  const char* slash = std::strrchr(url.c_str(), '/');
  const std::string name = slash ? slash + 1 : "media.flv";
  uint32_t id = 0;
  const auto start = Clock::now();
  int rc = ev_create_new_task_by_url(url.data(), uint32_t(url.size()), nullptr, 0, nullptr, 0, dir.data(),
                                     uint32_t(dir.size()), name.data(), uint32_t(name.size()), &id);
  if (rc == 0) rc = ev_start_task(id);
  std::vector<uint8_t> buffer(131072);
  double first = -1;
  double after_seek = -1;
  if (rc == 0 && read_at(id, 0, &buffer)) {
    first = since(start);
    const auto at = Clock::now();
    if (read_at(id, seek, &buffer)) after_seek = since(at);
  }
  if (id) {
    ev_stop_task(id);
    ev_delete_task(id);
  }
  ev_uninit();
  if (first < 0 || after_seek < 0) return 1;
  std::printf("%.3f %.3f\n", first, after_seek);
  return 0;
}
