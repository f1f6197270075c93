/*
 * Streams one media file from a task-manager VOD task to a player through a ring buffer. Opening
 * resumes or creates the task, sets up the ring and starts a reading thread, which waits for the
 * file size and then copies chunks in file order into the ring; the player's reads drain it. The
 * two sides talk through atomic fields of the stream: seeks, blocking and a full interrupt are
 * flags that the thread polls. netdownload_init must come before an open, and netdownload_close
 * waits for the thread before it frees the stream.
 */
#include "player/ura/ura_io/netdownload.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "evm/build_em/ev_task_manager.h"
#include "player/ura/ura_io/evm_calls.h"
#include "player/ura/ura_io/io_proxy.h"
#include "player/ura/ura_io/loop_buf.h"

namespace {

// Each place that meets this result clears the VOD cache and tries again.
constexpr int32_t kNoDiskSpace = 3173;
constexpr int32_t kNoDataYet = 18536;
constexpr int32_t kAlreadyRunning = 102436;
constexpr uint32_t kVodBufferKiB = 5120;
constexpr uint32_t kVodBufferSeconds = 5;
constexpr uint32_t kChunk = 128 * 1024;
constexpr uint32_t kBigChunk = 256 * 1024;
// The thread fetches only below this level. Even a 256 KiB chunk then ends at 2359295 bytes at
// most, under the 2621440 the ring holds, so PutLoopBuf takes every chunk whole.
constexpr uint32_t kHighWater = 2 * 1024 * 1024;
// What a ring of kLoopBufDefaultSize can hold, one byte less than its size; the two must change
// together.
constexpr uint32_t kRingBytes = 2621440;
constexpr int kMarkerRun = 256;

std::atomic<bool> g_bNetworkOK{false};
std::atomic<int> g_open_failure_for_test{0};
// Guards each callback together with its user pointer. It is released before a callback runs, so a
// callback may register another one without deadlock.
std::mutex g_callbacks_mu;
netdownload_interrupted_callback g_interrupted = nullptr;
void* g_interrupted_user = nullptr;
netdownload_transloading_callback g_transloading = nullptr;
void* g_transloading_user = nullptr;

void sleep_us(int us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

}  // namespace

struct ura_net_download {
  std::atomic<uint32_t> task_id{0};
  // Offset of the next byte to fetch, which runs ahead of the player by what the ring holds.
  std::atomic<uint64_t> fetch_offset{0};
  std::atomic<uint64_t> file_size{0};
  std::atomic<uint32_t> task_state{0};  // from the last task information
  char url[2048] = {};
  std::atomic<int> vod_percent{0};
  std::atomic<bool> interrupted_all{false};
  loop_buf ring;
  std::atomic<bool> stop{false};
  // Set by netdownload_seek and cleared by the reading thread; the caller sleeps in between.
  std::atomic<bool> seek_requested{false};
  std::atomic<uint64_t> seek_target{0};
  std::atomic<uint64_t> downloaded_position{0};
  // While set, reads give out no bytes and the thread fills the ring up to the wanted level.
  std::atomic<bool> blocked{false};
  std::atomic<bool> read_interrupted{false};
  std::atomic<uint32_t> bitrate{0};
  int poll_countdown = 0;
  // Bytes given out by short reads since the last full one; percent_intra still counts them as
  // buffered unless the stream is blocked.
  std::atomic<int64_t> carry{0};
  std::atomic<int> largest_request{0};
  std::atomic<int> block_target{0};
  ura_movie_info* info = nullptr;
  // The marker run and the previous chunk are plain fields because only the reading thread uses
  // them once it has started.
  int marker = -1;
  int run = 0;
  bool have_previous_chunk = false;
  uint64_t previous_chunk_start = 0;
  uint64_t previous_chunk_length = 0;
  // Guards the ring against a reset while the consumer takes bytes, and the
  // task id while the task is re-created.
  std::mutex mu;
  // Set when a task is taken up and cleared at the end of reading_proc; netdownload_close waits on
  // it before stopping the task.
  std::atomic<bool> busy{false};
  std::atomic<bool> download_finished{false};
  std::atomic<bool> thread_running{false};
  // The task failed (state 4): nothing more comes; told to the player once.
  std::atomic<bool> task_failed{false};
  std::atomic<bool> failure_told{false};
  std::thread thread;
};

namespace {

bool url_has(const char* url, const char* part) { return std::strstr(url, part) != nullptr; }

// A failed query leaves the old value in place, so a passing error does not throw the level back
// to zero.
void refresh_percent_and_position(ura_net_download* s) {
  const uint32_t id = s->task_id.load();
  uint32_t percent = 0;
  if (ura_evm().vod_get_buffer_percent(id, &percent) == 0) s->vod_percent = static_cast<int>(percent);
  uint64_t position = 0;
  if (ura_evm().vod_get_download_position(id, &position) == 0) s->downloaded_position = position;
}

void refresh_bitrate(ura_net_download* s) {
  uint32_t rate = 0;
  if (ura_evm().vod_get_bitrate(s->task_id.load(), 0, &rate) == 0) s->bitrate = rate;
}

// False when the query failed.
bool refresh_task_info(ura_net_download* s) {
  evm_task_info info{};
  if (ura_evm().get_task_info(s->task_id.load(), &info) != 0) return false;
  s->task_state = info.state;
  s->file_size = info.file_size;
  return true;
}

// The task failed: reads stop, and the player is told once (a failed read
// would otherwise tell it at every retry of the reading thread).
void tell_task_failed(ura_net_download* s) {
  s->task_failed = true;
  // wait_for_size can run on the reading thread and in a player's read at the same time; the
  // exchange lets only one of them make the call.
  if (s->failure_told.exchange(true)) return;
  netdownload_interrupted_callback cb;
  void* user;
  {
    std::lock_guard<std::mutex> lock(g_callbacks_mu);
    cb = g_interrupted;
    user = g_interrupted_user;
  }
  // This may run on the reading thread. The callback must not close the stream from there, since
  // netdownload_close waits for that thread to finish.
  if (cb) cb(s, user);
}

// Waits for the task to know the file size: false when the query failed,
// the task failed or the stream is being given up.
bool wait_for_size(ura_net_download* s) {
  while (s->file_size.load() == 0) {
    if (s->interrupted_all || s->stop) return false;
    if (!refresh_task_info(s)) return false;
    if (s->file_size.load() != 0) break;
    // A task that failed before it learnt the size (the server answered
    // 404, or could not be reached) would be waited for without end.
    if (s->task_state.load() == 4) {
      tell_task_failed(s);
      return false;
    }
    sleep_us(6500);
  }
  return true;
}

// Gives the buffer level as a percentage of five seconds of media, with the bitrate in bits per
// second. At 8000000 bit/s five seconds are 5000000 bytes, so a blocked stream with 1250000 bytes
// in the ring is at 25. While not blocked, the task's own buffer and the bytes of short reads
// count too.
int64_t percent_intra(ura_net_download* s) {
  if (s->task_id.load() == 0) return 0;
  const int64_t rate = s->bitrate.load();
  const int64_t ring = LoopBufLen(&s->ring);
  const bool blocked = s->blocked.load();
  if (rate != 0) {
    // vod_percent is turned back into bytes of the same five seconds: 50 at 8000000 bit/s is
    // 2500000.
    const int64_t b = blocked ? ring : s->carry.load() + ring + rate * s->vod_percent.load() * 5 / 800;
    return std::min<int64_t>(100, b * 800 / rate / 5);
  }
  // Without a bitrate 327680 bytes count as 100, and a fuller ring gives more than 100.
  if (blocked) return ring * 800 / kRingBytes;
  return std::min(100, s->vod_percent.load());
}

// Fills the creation record: a URL by kind 0, a content id by kind 2.
bool create_download_task(ura_net_download* s) {
  s->marker = -1;
  s->run = 0;
  ura_evm().engine_reporter_mobile_user_action_to_file(1, 1, nullptr, 0);
  s->busy = true;
  uint32_t id = s->task_id.load();
  // Looks for a task to resume before creating one: the id the stream already has, or else the one
  // the task manager finds for this URL.
  if (id == 0) {
    ura_evm_eigenvalue key{};
    key.type = 0;
    key.url = s->url;
    key.url_length = static_cast<uint32_t>(std::strlen(s->url));
    uint32_t found = 0;
    if (ura_evm().get_task_id_by_eigenvalue(reinterpret_cast<const uint8_t*>(&key), &found) == 0) id = found;
  }
  if (id != 0) {
    int32_t rc = ura_evm().vod_resume_task(id);
    if (rc == kNoDiskSpace) {
      ura_evm().clear_vod_cache();
      rc = ura_evm().vod_resume_task(id);
    }
    if (rc == 0 || rc == kAlreadyRunning) {
      s->task_id = id;
      return true;
    }
    // The id could not be resumed, so it is dropped and a new task is created below.
    s->task_id = 0;
  }
  evm_vod_task_param param{};
  static constexpr char kCid[] = "http://cid=";
  // The content id prefix itself contains http, so it has to be ruled out here. With ABC after the
  // prefix, cid points at ABC; text with neither http nor ftp in it is taken whole as a content
  // id.
  if ((url_has(s->url, "http") || url_has(s->url, "ftp")) && !url_has(s->url, kCid)) {
    param.type = 0;
    param.url = s->url;
    param.url_length = static_cast<uint32_t>(std::strlen(s->url));
  } else {
    param.type = 2;
    const char* cid = std::strstr(s->url, kCid);
    param.cid = cid ? cid + sizeof kCid - 1 : s->url;
  }
  param.check_data = 1;  // the word after the content id; the size stays unknown
  int32_t nodisk = 0;
  // A missing item means "no": the read must not add it to the settings.
  ura_evm().settings_find_int_item("ui.is_vod_nodisk", &nodisk);
  param.no_disk = nodisk != 0 ? 1 : 0;
  if (s->info) {
    param.user_data = s->info;
    param.user_data_length = sizeof(ura_movie_info);
  }
  uint32_t created = 0;
  int32_t rc = ura_evm().create_vod_task(&param, &created);
  if (rc == kNoDiskSpace) {
    ura_evm().clear_vod_cache();
    rc = ura_evm().create_vod_task(&param, &created);
    // Clearing the cache was not enough, so the last attempt asks for a task with no_disk set.
    if (rc == kNoDiskSpace) {
      param.no_disk = 1;
      rc = ura_evm().create_vod_task(&param, &created);
    }
  }
  if (rc != 0) return false;
  s->task_id = created;
  ura_evm().set_vod_buffer_time(kVodBufferSeconds);
  return true;
}

// Looks for 256 equal bytes of value 0, 1 or 2 and passes that value to the callback. A run may
// cross chunks: 200 zeros at the end of one and 56 at the start of the next report marker 0.
void scan_marker(ura_net_download* s, uint64_t offset, const uint8_t* data, uint64_t length) {
  netdownload_transloading_callback cb;
  void* user;
  {
    std::lock_guard<std::mutex> lock(g_callbacks_mu);
    cb = g_transloading;
    user = g_transloading_user;
  }
  if (!cb) return;
  // A run goes on only into the chunk that directly follows the last one.
  if (!s->have_previous_chunk || s->previous_chunk_start + s->previous_chunk_length != offset) {
    s->marker = -1;
    s->run = 0;
  }
  for (uint64_t i = 0; i < length; ++i) {
    const int b = data[i];
    if (b > 2) {
      s->marker = -1;
      s->run = 0;
      continue;
    }
    if (b == s->marker) {
      ++s->run;
    } else {
      s->marker = b;
      s->run = 1;
    }
    // Testing for equality makes a long run report once, as the count moves on to 257 when the run
    // continues in the next chunk. The break allows one report per chunk.
    if (s->run == kMarkerRun) {
      cb(s, s->marker, user);
      break;
    }
  }
}

uint64_t after_read(ura_net_download* s, uint64_t offset, const uint8_t* buffer, uint64_t length) {
  if (s->bitrate.load() == 0) refresh_bitrate(s);
  if (s->poll_countdown <= 0 && !s->blocked) {
    refresh_percent_and_position(s);
    refresh_bitrate(s);
    s->poll_countdown = 15;
  }
  s->poll_countdown -= 15;
  // The scan compares offset with the previous chunk, so the new chunk may be recorded only
  // afterwards.
  scan_marker(s, offset, buffer, length);
  s->have_previous_chunk = true;
  s->previous_chunk_start = offset;
  s->previous_chunk_length = length;
  return length;
}

// ReadDataFromNet: bytes put into the buffer, or 0.
uint64_t read_data_from_net(ura_net_download* s, uint64_t offset, uint8_t* buffer, uint64_t length, uint32_t wait) {
  if (s->stop || s->interrupted_all || s->task_failed || length == 0) return 0;
  int32_t rc = ura_evm().read_vod_file(s->task_id.load(), offset, length, buffer, wait);
  if (rc == 0) return after_read(s, offset, buffer, length);
  if (rc == kNoDiskSpace) {
    ura_evm().clear_vod_cache();
    {
      std::lock_guard<std::mutex> lock(s->mu);
      create_download_task(s);
    }
    // The task may have a new id by now, so it is loaded again.
    rc = ura_evm().read_vod_file(s->task_id.load(), offset, length, buffer, wait);
    if (rc == 0) return after_read(s, offset, buffer, length);
    if (rc != kNoDataYet) rc = 4;
  }
  // An ordinary answer while the download is behind. The fetch offset does not move, so the
  // reading loop asks for the same bytes again later.
  if (rc == kNoDataYet) {
    refresh_percent_and_position(s);
    return 0;
  }
  bool registered;
  {
    std::lock_guard<std::mutex> lock(g_callbacks_mu);
    registered = g_interrupted != nullptr;
  }
  if (registered) {
    if (rc != 4) refresh_task_info(s);
    if (s->task_state.load() == 4) {
      tell_task_failed(s);
      return 0;
    }
  }
  refresh_percent_and_position(s);
  return 0;
}

// Zero at or past the end, where the unsigned subtraction would wrap.
uint64_t rest_of_file(ura_net_download* s, uint64_t from) {
  const uint64_t size = s->file_size.load();
  return from < size ? size - from : 0;
}

void put_into_ring(ura_net_download* s, const uint8_t* data, uint64_t n) {
  if (n == 0) return;
  PutLoopBuf(&s->ring, data, static_cast<uint32_t>(n));
  s->fetch_offset += n;
}

void take_seek(ura_net_download* s, std::vector<uint8_t>& staging, bool* first_after_seek) {
  const uint64_t target = s->seek_target.load();
  {
    // The offset and the ring change under one lock, so a read cannot copy old bytes while the
    // indices go back to zero.
    std::lock_guard<std::mutex> lock(s->mu);
    s->fetch_offset = target;
    LoopBufReset(&s->ring);
  }
  s->vod_percent = 0;
  uint64_t n = std::min<uint64_t>(kChunk, rest_of_file(s, target));
  // The caller of netdownload_seek sleeps until this function ends, so the wait passed here is 10
  // instead of 500.
  put_into_ring(s, staging.data(), read_data_from_net(s, target, staging.data(), n, 10));
  refresh_percent_and_position(s);
  const uint64_t rate = s->bitrate.load();
  // Five seconds of media in bytes: 8000000 bit/s gives 5000000. When the task is further ahead
  // than that, a second chunk is read at once with the longer wait.
  const uint64_t ahead = rate != 0 ? rate / 8 * 5 : 327680;
  if (percent_intra(s) >= 100 || s->downloaded_position.load() > s->fetch_offset.load() + ahead) {
    const uint64_t from = s->fetch_offset.load();
    n = std::min<uint64_t>(kChunk, rest_of_file(s, from));
    put_into_ring(s, staging.data(), read_data_from_net(s, from, staging.data(), n, 500));
    *first_after_seek = false;
  } else {
    *first_after_seek = true;
  }
  // Cleared last, so the caller goes on only after the ring was reset and a first read was tried.
  s->seek_requested = false;
}

void reading_proc(ura_net_download* s) {
  std::vector<uint8_t> staging(kBigChunk);
  bool first_after_seek = false;
  if (wait_for_size(s)) {
    while (!s->stop) {
      if (s->seek_requested) {
        take_seek(s, staging, &first_after_seek);
        continue;
      }
      const uint64_t fetch = s->fetch_offset.load();
      // The thread stays alive at the end of the file, because a seek may still send it back.
      if (fetch >= s->file_size.load()) {
        if (s->interrupted_all) break;
        // With nothing left to fetch the ring cannot rise any further, so the task's own
        // percentage ends the block.
        if (s->blocked && s->vod_percent.load() > 99) s->blocked = false;
      } else if (LoopBufLen(&s->ring) < kHighWater) {
        if (s->interrupted_all) break;
        uint64_t chunk = kChunk;
        // The finished state matters for the chunk size: 256 KiB once the task is complete and
        // reads are not blocked, otherwise 128 KiB.
        if (!s->blocked || first_after_seek) {
          uint32_t finished = 0;
          if (ura_evm().vod_is_download_finished(s->task_id.load(), &finished) == 0) s->download_finished = finished != 0;
          if (s->download_finished && !s->blocked) chunk = kBigChunk;
          first_after_seek = false;
        }
        chunk = std::min(chunk, rest_of_file(s, fetch));
        const uint64_t got = read_data_from_net(s, fetch, staging.data(), chunk, 500);
        if (s->blocked) {
          refresh_percent_and_position(s);
          const int target = s->block_target.load();
          // The target counts seconds out of the five: 2 asks for 40 percent, and 0 for the full
          // 100. The chunk just read is not in the ring yet and does not count.
          if (percent_intra(s) >= (target ? target * 100 / 5 : 100)) s->blocked = false;
        }
        put_into_ring(s, staging.data(), got);
        // Nothing came: the idle wait keeps a task that answers at once from
        // spinning this thread.
        if (got != 0) continue;
      } else {
        if (s->interrupted_all) break;
        if (s->blocked && percent_intra(s) > 99) s->blocked = false;
      }
      sleep_us(20000);
      refresh_percent_and_position(s);
      if (s->bitrate.load() == 0) refresh_bitrate(s);
    }
  }
  s->busy = false;
  s->thread_running = false;
}

ura_net_download* open_stream(const char* url, ura_movie_info* info) {
  if (!g_bNetworkOK || !url || !*url) return nullptr;
  auto* s = new ura_net_download;
  if (info) {
    // Only the pointer is kept, and a task re-created later on the reading thread uses it again,
    // so the caller's record must live until the stream is closed.
    s->info = info;
    // A task id in the record is resumed and the url argument stays in use; without an id the
    // record's own url replaces the argument.
    if (info->task_id != 0) {
      s->task_id = info->task_id;
    } else {
      url = info->url;
    }
  }
  // The array starts zeroed and its last byte is never written, so the copy is terminated; a
  // longer URL is cut to 2047 characters.
  std::strncpy(s->url, url, sizeof s->url - 1);
  if (!*s->url || !create_download_task(s)) {
    delete s;
    return nullptr;
  }
  // From here a failure stops the task this open started or resumed.
  const auto fail = [s](bool ring) {
    ura_evm().stop_vod_task(s->task_id.load());
    if (ring) ReleaseLoopBuf(&s->ring);
    delete s;
  };
  if (g_open_failure_for_test.load() == 1 || InitLoopBuf(&s->ring, kLoopBufDefaultSize) != 0) {
    fail(false);
    return nullptr;
  }
  // Must be set before the thread starts. Set afterwards, it could overwrite the false of a thread
  // that had already ended, and a later seek would wait for nobody.
  s->thread_running = true;
  try {
    if (g_open_failure_for_test.load() == 2)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    s->thread = std::thread(reading_proc, s);
  } catch (const std::system_error&) {
    // No thread: the open fails; the process goes on.
    fail(true);
    return nullptr;
  }
  return s;
}

}  // namespace

void netdownload_set_open_failure_for_test(int stage) { g_open_failure_for_test.store(stage); }

int netdownload_init(const char*) {
  // Until this is set, an open gives null, and reads and seeks return 0 without touching the
  // stream.
  g_bNetworkOK = true;
  ura_evm().set_vod_buffer_size(kVodBufferKiB);
  return 1;
}

ura_net_download* netdownload_open(const char* url) { return open_stream(url, nullptr); }

ura_net_download* netdownload_open_with_user_data(const char* url, ura_movie_info* info) {
  return open_stream(url, info);
}

void netdownload_close(ura_net_download* stream) {
  if (!stream) return;
  stream->stop = true;
  // DeleteDownloadTask: the task stops once the reading thread let go of it.
  while (stream->busy) sleep_us(20000);
  ura_evm().stop_vod_task(stream->task_id.load());
  // The thread still writes to the stream after it clears busy, so the join has to come before the
  // delete.
  if (stream->thread.joinable()) stream->thread.join();
  ReleaseLoopBuf(&stream->ring);
  ura_evm().engine_reporter_mobile_user_action_to_file(1, 2, nullptr, 0);
  delete stream;
}

int netdownload_read(void* buffer, int* length, ura_net_download* stream) {
  if (!stream || !buffer || !length || !g_bNetworkOK) {
    if (length) *length = 0;
    return 0;
  }
  // On entry *length is the size asked for, on return the bytes delivered. It is saved and zeroed
  // first, so every early return reports no bytes.
  const int request = *length;
  *length = 0;
  if (stream->interrupted_all) return -1;
  if (stream->file_size.load() == 0 && !wait_for_size(stream)) return 0;
  // The exchange uses the interrupt up: it ends one read, and the next one goes on as usual.
  if (stream->read_interrupted.exchange(false)) return -2;
  // "More is coming" is not true of a failed task: the reader would wait
  // for it for good.
  const int more = stream->task_failed ? -1 : -3;
  if (stream->blocked) return more;
  if (request <= 0) return 0;
  uint32_t n;
  {
    std::lock_guard<std::mutex> lock(stream->mu);
    n = GetLoopBuf(&stream->ring, buffer, static_cast<uint32_t>(request));
  }
  *length = static_cast<int>(n);
  // A short read before the end delivers its bytes next to a negative result. Asked for 1000 with
  // 300 in the ring, *length is 300 and the result is -3, so the caller has to look at *length
  // too.
  if (static_cast<int>(n) < request && stream->fetch_offset.load() < stream->file_size.load()) {
    // After a failure the bytes still in the ring go out as a plain count; the next read finds it
    // empty and returns -1.
    if (more == -1 && n > 0) return static_cast<int>(n);
    stream->carry += n;
    stream->largest_request = std::max(stream->largest_request.load(), request);
    return more;
  }
  stream->carry = 0;
  return static_cast<int>(n);
}

int64_t netdownload_seek(int64_t offset, ura_net_download* stream) {
  if (!stream || !g_bNetworkOK) return 0;
  if (offset < 0) offset = 0;
  const uint64_t size = stream->file_size.load();
  // A size that is still unknown is 0 and sets no upper limit. Seeking to exactly the size is
  // allowed.
  if (size != 0 && static_cast<uint64_t>(offset) > size) offset = static_cast<int64_t>(size);
  // The target has to be stored before seek_requested, because the thread loads it as soon as it
  // sees the flag.
  stream->seek_target = static_cast<uint64_t>(offset);
  stream->vod_percent = 0;
  stream->read_interrupted = false;
  stream->seek_requested = true;
  // Only a running reading thread takes the seek.
  while (stream->seek_requested && stream->thread_running && !stream->stop && !stream->interrupted_all) sleep_us(1000);
  return offset;
}

// The result 1 stands for a null stream or a size not yet known, so it must not be taken for a
// real length.
int64_t netdownload_get_file_size(ura_net_download* stream) {
  if (!stream) return 1;
  const uint64_t size = stream->file_size.load();
  return size ? static_cast<int64_t>(size) : 1;
}
// Tells how far the thread has fetched, not how far the player has read; the bytes in the ring lie
// between the two.
int64_t netdownload_get_file_read_pos(ura_net_download* stream) {
  return stream ? static_cast<int64_t>(stream->fetch_offset.load()) : 0;
}
int64_t netdownload_havedownloaded_file_offset(ura_net_download* stream) {
  return stream ? static_cast<int64_t>(stream->downloaded_position.load()) : 0;
}
uint32_t netdownload_get_movie_bitrate(ura_net_download* stream) { return stream ? stream->bitrate.load() : 0; }

int netdownload_get_rate(ura_net_download* stream) {
  if (!stream) return 0;
  evm_running_status status{};
  if (ura_evm().get_task_running_status(stream->task_id.load(), &status) != 0) return 0;
  return static_cast<int>(status.download_speed >> 7);
}

// Rescales the level to the blocking target, so that 100 is reached where the block may end: with
// target 2, a level of 40 gives 40 * 5 / 2 = 100.
int netdownload_get_buffered_percents(ura_net_download* stream) {
  if (!stream) return 0;
  const int64_t p = percent_intra(stream);
  const int target = stream->block_target.load();
  const int64_t scaled = target > 0 ? p * 5 / target : p;
  return static_cast<int>(std::min<int64_t>(100, scaled));
}

// Nothing clears this flag again: the thread leaves its loop, later reads return -1, and closing
// the stream is what remains.
void netdownload_io_interrupt_all(ura_net_download* stream) {
  if (stream) stream->interrupted_all = true;
}
void netdownload_io_interrupt_read(ura_net_download* stream) {
  if (stream && stream->task_id.load()) stream->read_interrupted = true;
}
void netdownload_io_resume_read(ura_net_download* stream) {
  if (stream && stream->task_id.load()) {
    stream->read_interrupted = false;
    stream->blocked = false;
  }
}
void netdownload_do_block(ura_net_download* stream, int target) {
  if (stream && !stream->blocked) {
    // The target goes first, so the thread does not judge the new block by the old target.
    stream->block_target = target;
    stream->blocked = true;
  }
}

bool netdownload_report_user_data(ura_net_download* stream, const void* data, int length) {
  // vod_report is given no length, so a record under 72 bytes has to be turned away here.
  if (!stream || !data || length < 72 || stream->interrupted_all || stream->stop) return false;
  return ura_evm().vod_report(stream->task_id.load(), static_cast<vod_play_report*>(const_cast<void*>(data))) == 0;
}

bool netdownload_is_download_finished(ura_net_download* stream) {
  if (!stream) return false;
  evm_running_status status{};
  bool finished = false;
  // With an unknown size of 0 any byte count would look complete, so that case is excluded; a
  // failed query also reads as not finished.
  if (ura_evm().get_task_running_status(stream->task_id.load(), &status) == 0)
    finished = status.file_size != 0 && status.downloaded_size >= status.file_size;
  stream->download_finished = finished;
  return finished;
}

const char* netdownload_get_default_path() { return ura_evm().get_download_path(); }

// A thread that has already copied the old pair can still call it after this returns, so the old
// user pointer must stay valid for that long.
void netdownload_set_download_interrupted_callback(netdownload_interrupted_callback callback, void* user) {
  std::lock_guard<std::mutex> lock(g_callbacks_mu);
  g_interrupted = callback;
  g_interrupted_user = user;
}

void netdownload_set_transloading_callback(netdownload_transloading_callback callback, void* user) {
  std::lock_guard<std::mutex> lock(g_callbacks_mu);
  g_transloading = callback;
  g_transloading_user = user;
}
