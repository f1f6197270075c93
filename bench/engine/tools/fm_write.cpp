// Writes `size_mb` MiB through the file manager in write-mode 0: lists of 64
// units (16 nodes of 4 units), a flush at most once a second and one at the
// end, as a download does. Prints "<seconds> <open seconds>" on stdout: the
// whole run from the open to the last flush, and the open alone.
// Usage: fm_write <directory> <size_mb>  (FM_MERGE=<units> overrides the merge limit)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "engine/data_manager/data_buffer.h"
#include "engine/data_manager/file_manager.h"
#include "runtime/asyn_frame/asyn_frame.h"
#include "runtime/common/mempool.h"
#include "runtime/common/range.h"
#include "runtime/common/settings.h"

namespace {

using Clock = std::chrono::steady_clock;

// Writes a generated file through callbacks that keep each other going: on_created makes the first
// call to pump, and each finished list calls it again to hand over more. Their shared state is one
// Run used on the frame thread, while main sleeps until the atomic done flag is set. That flag
// serves twice, for the end of the writing and then for the close, so main clears it in between.
constexpr uint32_t kUnit = 16384;
constexpr uint32_t kNodeUnits = 4;
// A full list is 64 x 16384 bytes, 1 MiB; lists are shorter when the buffers run out.
constexpr uint32_t kListUnits = 64;

struct Run {
  std::string dir;
  uint64_t size = 0;
  // Moves up as nodes are filled, not as they are written, so reaching total_units does not mean
  // the data is in the file.
  uint32_t next_unit = 0;
  uint32_t total_units = 0;
  // Lists handed over whose on_written has not come yet.
  uint32_t lists_out = 0;
  fm_handle* handle = nullptr;
  Clock::time_point start, opened, last_flush;
  bool finishing = false;
  std::atomic<bool> done{false};
  std::atomic<int> error{0};
  char source[kNodeUnits * kUnit];
};

Run g_run;

void pump();

void on_flushed(fm_handle*, void*, int32_t result) {
  if (result) g_run.error = result;
  if (g_run.finishing) g_run.done = true;
}

void on_written(fm_handle*, void*, fm_write_list*, int32_t result) {
  if (result) g_run.error = result;
  --g_run.lists_out;
  // The second is counted from the last flush request, or from the open before there is one: a
  // list finishing 0.4 s after it asks for none.
  if (Clock::now() - g_run.last_flush >= std::chrono::seconds(1)) {
    g_run.last_flush = Clock::now();
    fm_file_flush(g_run.handle, on_flushed, nullptr);
  }
  pump();
}

// Keeps as many lists in flight as the receive buffers allow.
void pump() {
  while (g_run.next_unit < g_run.total_units && !g_run.error) {
    tagLIST list;
    list_init(&list);
    uint32_t units = 0;
    while (units < kListUnits && g_run.next_unit < g_run.total_units) {
      uint32_t length = kNodeUnits * kUnit;
      char* buffer = nullptr;
      // With no buffer to be had, the nodes gathered so far still go out as a shorter list.
      if (dm_get_buffer_from_data_buffer(&length, &buffer)) break;
      range_data_buffer* node = nullptr;
      alloc_range_data_buffer(&node);
      // Ranges count in units: the first node covers 0 to 3, the next 4 to 7. Nodes are always
      // whole, which fits because the size is in whole MiB, 64 units each, so the last node ends
      // exactly at the end of the file.
      node->_range = kx_range{g_run.next_unit, kNodeUnits};
      node->_data_length = length;
      node->_buffer_length = length;
      node->_data_buffer = buffer;
      std::memcpy(buffer, g_run.source, length);
      list_push(&list, node);
      g_run.next_unit += kNodeUnits;
      units += kNodeUnits;
    }
    // The next try comes from on_written, when a list still out is finished.
    if (!list_size(&list)) return;  // buffers are all in flight
    // Counted before the call, so that a callback arriving during it would find the list in the
    // count.
    ++g_run.lists_out;
    // The list head is a local that ends with this turn of the loop, so the callee has to take the
    // nodes over before it returns.
    if (int rc = fm_file_write_buffer_list(g_run.handle, &list, on_written, nullptr)) g_run.error = rc;
  }
  // All units handed out is not enough: lists still out have yet to be written, and the last flush
  // must come after them. A size of 0 skips the loop and comes straight here.
  if (g_run.next_unit >= g_run.total_units && g_run.lists_out == 0 && !g_run.finishing) {
    g_run.finishing = true;
    fm_file_flush(g_run.handle, on_flushed, nullptr);
  }
}

void on_created(fm_handle*, void*, int32_t result) {
  g_run.opened = Clock::now();
  g_run.last_flush = g_run.opened;
  // No write follows a failed open, so done is set here; main would otherwise wait for ever.
  if (result) {
    g_run.error = result;
    g_run.done = true;
    return;
  }
  pump();
}

// The clock starts here on the frame thread, which leaves the module start-up out of the times.
int start(void*) {
  g_run.start = Clock::now();
  return fm_create_file_struct("fm_write.bin", g_run.dir.c_str(), g_run.size, nullptr, on_created, &g_run.handle, 0);
}

int close_on_frame(void*) {
  fm_close(g_run.handle, [](fm_handle*, void*, int32_t) { g_run.done = true; }, nullptr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fm_write <directory> <size_mb>\n");
    return 2;
  }
  g_run.dir = argv[1];
  // The shift turns MiB into bytes: 100 gives 104857600 bytes, which is 6400 units.
  g_run.size = uint64_t(std::strtoull(argv[2], nullptr, 10)) << 20;
  g_run.total_units = uint32_t(g_run.size / kUnit);
  // The product is taken before the shift, and the cast keeps the low byte: i = 1 gives 324027,
  // whose low byte is 187.
  for (size_t i = 0; i < sizeof g_run.source; ++i) g_run.source[i] = char(i * 2654435761u >> 13);
  bool ok = ev_os_init("log.conf") == 0 && settings_initialize() == 0;
  // FM_MERGE overrides the merge run limit (units), to compare.
  if (ok && std::getenv("FM_MERGE")) {
    // Has to come after settings_initialize and before init_file_manager_module, so that the value
    // is in the settings when the module starts.
    ok = settings_set_int_item("file_manager.max_merge_range_num", std::atoi(std::getenv("FM_MERGE"))) == 0;
  }
  if (!ok || init_range_module() || init_data_buffer_pool() || init_data_receiver_module() ||
      init_file_manager_module()) {
    std::fprintf(stderr, "fm_write: runtime start failed\n");
    return 1;
  }
  if (int rc = start_asyn_frame(start, nullptr, nullptr, nullptr)) {
    std::fprintf(stderr, "fm_write: frame start failed: %d\n", rc);
    return 1;
  }
  while (!g_run.done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto end = Clock::now();
  // Cleared before the close is posted: cleared afterwards, it could wipe out the close's own
  // signal and leave main waiting.
  g_run.done = false;
  post_message_from_other_thread(close_on_frame, nullptr);
  while (!g_run.done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop_asyn_frame();
  if (g_run.error) {
    std::fprintf(stderr, "fm_write: error %d\n", g_run.error.load());
    return 1;
  }
  const double total = std::chrono::duration<double>(end - g_run.start).count();
  const double open = std::chrono::duration<double>(g_run.opened - g_run.start).count();
  std::printf("%.3f %.3f\n", total, open);
  return 0;
}
