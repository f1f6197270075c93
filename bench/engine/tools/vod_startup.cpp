// Streaming start-up through the whole engine: starts a task on a URL, reads
// 128 KiB at 0 as a player does (500 ms block times, retried), then seeks to
// a position and reads there. Prints "<seconds to the first read> <seconds
// from the seek to its read>", both on the wall clock; both reads are
// compared with the source file and a difference fails the run.
// Usage: vod_startup <directory> <url> <seek position> <source file>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

// The bytes read at position match the source file's.
bool same_as_source(const std::string& source, uint64_t position, const std::vector<uint8_t>& read) {
  std::ifstream in(source, std::ios::binary);
  std::vector<uint8_t> want(read.size());
  in.seekg(std::streamoff(position));
  if (!in.read(reinterpret_cast<char*>(want.data()), std::streamsize(want.size()))) return false;
  return want == read;
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: vod_startup <directory> <url> <seek position> <source file>\n");
    return 2;
  }
  const std::string dir = argv[1];
  const std::string url = argv[2];
  const uint64_t seek = std::strtoull(argv[3], nullptr, 10);
  const std::string source = argv[4];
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
  bool same = true;
  if (rc == 0 && read_at(id, 0, &buffer)) {
    first = since(start);
    same = same_as_source(source, 0, buffer);
    const auto at = Clock::now();
    if (read_at(id, seek, &buffer)) {
      after_seek = since(at);
      same = same && same_as_source(source, seek, buffer);
    }
  }
  if (id) {
    ev_stop_task(id);
    ev_delete_task(id);
  }
  ev_uninit();
  if (!same) std::fprintf(stderr, "vod_startup: the bytes read differ from the source\n");
  if (first < 0 || after_seek < 0 || !same) return 1;
  std::printf("%.3f %.3f\n", first, after_seek);
  return 0;
}
