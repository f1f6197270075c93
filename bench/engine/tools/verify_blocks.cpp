// Resumes a finished download whose config record has no bitmap, so every
// block is verified again from the disk, and prints the seconds that took.
// The record (version 5, every unit written) is written here beside the data
// file. Usage: verify_blocks <directory> <data file name>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "engine/data_manager/data_buffer.h"
#include "engine/data_manager/file_info.h"
#include "engine/data_manager/file_manager.h"
#include "runtime/asyn_frame/asyn_frame.h"
#include "runtime/common/mempool.h"
#include "runtime/common/range.h"
#include "runtime/common/settings.h"

namespace {

using Clock = std::chrono::steady_clock;

// main writes a config record for an existing data file, has start load it as the frame starts,
// and waits for the file result callback. The handle is then closed by a message posted to the
// frame, and the frame is stopped only after the close callback has run. The two atomics carry
// these callbacks' outcomes to main, which polls them; the directory and name are set before the
// frame exists.
std::string g_dir, g_name;
file_info g_info;
// -100 stands for no result yet, and main waits until the value changes.
std::atomic<int> g_result{-100};
std::atomic<bool> g_closed{false};

void put_u32(std::string* out, uint32_t v) {
  // Lowest byte first on every host: 16384 (0x4000) becomes 00 40 00 00.
  for (int i = 0; i < 4; ++i) out->push_back(char(v >> (8 * i)));
}

// The fields carry no labels, so their order and widths are the format. The record is built in
// memory and written with a single call.
bool write_record(uint64_t size) {
  std::string r;
  put_u32(&r, 5);
  put_u32(&r, 16384);
  // The size takes eight bytes, since put_u32 would cut off anything from 4 GiB up.
  for (int i = 0; i < 8; ++i) r.push_back(char(size >> (8 * i)));
  r.push_back(0);
  put_u32(&r, uint32_t(g_name.size()));
  r += g_name;
  put_u32(&r, 0);  // origin URL
  put_u32(&r, 0);  // referrer
  put_u32(&r, compute_block_size(size));
  put_u32(&r, 20);
  put_u32(&r, 0);  // no cid
  put_u32(&r, 1);
  put_u32(&r, 0);
  // Units of 16384 bytes, rounded up: 16384 bytes give 1 and 16385 give 2, the last one partly
  // filled.
  put_u32(&r, uint32_t((size + 16383) / 16384));
  put_u32(&r, 0);  // no bitmap
  FILE* f = std::fopen((g_dir + g_name + ".cfg").c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(r.data(), 1, r.size(), f) == r.size();
  // fclose comes first in the test so that the file is closed even after a short write, and
  // because buffered data may fail to reach the disk only at that point.
  return std::fclose(f) == 0 && ok;
}

int start(void*) {
  init_file_info(&g_info);
  file_info_callbacks callbacks{};
  callbacks._file_result = [](file_info*, void*, int32_t result) { g_result = result; };
  // Registered before the load, so that the callback is in place for whatever result the load
  // leads to.
  file_info_register_callbacks(&g_info, &callbacks);
  file_info_set_user_name(&g_info, "", g_dir.c_str());
  return file_info_load_from_cfg_file(&g_info, (g_dir + g_name + ".cfg").c_str());
}

int close_on_frame(void*) {
  fm_close(g_info._file_handle, [](fm_handle*, void*, int32_t) { g_closed = true; }, nullptr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: verify_blocks <directory> <data file name>\n");
    return 2;
  }
  g_dir = std::string(argv[1]) + "/";
  g_name = argv[2];
  struct stat st {};
  if (stat((g_dir + g_name).c_str(), &st) != 0 || !write_record(uint64_t(st.st_size))) return 1;
  if (ev_os_init("log.conf") || settings_initialize() || init_range_module() || init_data_buffer_pool() ||
      init_data_receiver_module() || init_file_manager_module()) {
    return 1;
  }
  // VERIFY_READ=<bytes> overrides the block-check read length, to compare.
  const char* read = std::getenv("VERIFY_READ");
  // Set before the frame starts, so the whole check uses one read length. An unset or empty
  // variable leaves the length alone.
  if (read && *read) file_info_set_check_read_length(uint32_t(std::atoi(read)));
  const auto begin = Clock::now();
  if (int rc = start_asyn_frame(start, nullptr, nullptr, nullptr)) {
    std::fprintf(stderr, "verify_blocks: load failed: %d\n", rc);
    return 1;
  }
  while (g_result == -100) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Read before the close is posted, so closing is not timed; the 1 ms polling limits how exact
  // the figure is.
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  post_message_from_other_thread(close_on_frame, nullptr);
  while (!g_closed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop_asyn_frame();
  if (g_result != 0) {
    std::fprintf(stderr, "verify_blocks: result %d\n", g_result.load());
    return 1;
  }
  std::printf("%.3f\n", seconds);
  return 0;
}
