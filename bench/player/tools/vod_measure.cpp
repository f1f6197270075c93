// Measures streaming through the real task manager and engine:
//   vod_measure first <home> <url> [limit KB/s]  microseconds from ura_load to
//                                                the first picture at the render
//                                                callback
//   vod_measure play <home> <url> [limit KB/s]   plays to the end: the stall
//                                                count and stall seconds of the
//                                                play report, and the wall time
//   vod_measure read <home> <url> <source>       reads the whole file through a
//                                                VOD task as the player's reader
//                                                does (256 KiB, 500 ms), from the
//                                                task's creation to the last byte:
//                                                bytes and microseconds; the
//                                                task's file size and every read
//                                                must match the source file
// <home> is an empty directory of the caller's; every line printed is
// "key value".
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "evm/build_em/ev_task_manager.h"
#include "evm/em_asyn_frame/em_asyn_frame.h"
#include "evm/ev_interface/ev_interface.h"
#include "evm/scheduler/scheduler.h"
#include "player/ura/ura_player/ura_internal.h"
#include "player/ura/ura_player/ura_player.h"
#include "runtime/common/mempool.h"
#include "runtime/common/settings.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t us_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count();
}

// Polls the condition on the calling thread every 2 ms. The condition is tested before the
// deadline, so one that already holds succeeds without sleeping, and false is returned only after
// the time has run out.
template <typename F>
bool wait_for(F done, int seconds) {
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The callbacks below write these flags while the main thread polls them in wait_for, hence the
// atomics.
std::atomic<int> g_state{0};
std::atomic<int> g_error{0};
std::atomic<bool> g_prepared{false}, g_ended{false}, g_idle{false};
// Negative means that no picture has arrived yet; zero would be a valid elapsed time.
std::atomic<int64_t> g_first_us{-1};
// Not atomic, so it has to be set before ura_load starts anything that could call on_video.
Clock::time_point g_load;

// Turns state changes into flags that stay set, so a state that passes between two polls of
// wait_for is not missed.
void on_state(int, int new_state, void*, int error) {
  g_state = new_state;
  if (new_state == URA_STATE_PREPARED) g_prepared = true;
  // A pause counts as the end of the clip only together with code 519; other pauses leave the wait
  // in play() running.
  if (new_state == URA_STATE_PAUSED && error == 519) g_ended = true;
  // Going idle also ends the waits in play(), so a clip that fails to load does not use up the
  // whole timeout.
  if (new_state == URA_STATE_IDLE) {
    g_error = error;
    g_idle = true;
  }
}
void on_video(void*) {
  uint8_t* data = nullptr;
  int size = 0;
  ura_get_video_data(&data, &size);
  int64_t unset = -1;
  // The exchange succeeds only while the value is still -1, so the first picture's time is kept
  // and later pictures change nothing but the local variable.
  if (data && size > 0) g_first_us.compare_exchange_strong(unset, us_since(g_load));
}
// Takes the audio and drops it, as nothing is played here. A completely filled buffer means more
// may be waiting, so it asks again; a shorter result, zero included, ends the loop.
void on_audio(void*) {
  uint8_t buf[22100];
  int n = 0;
  do ura_get_audio_data(buf, sizeof buf, &n);
  while (n == static_cast<int>(sizeof buf));
}

// The task manager on the engine as the application starts it.
bool start_manager(const std::string& home, int limit_kb) {
  if (ev_os_init("log.conf") != 0) return false;
  settings_initialize();
  // The engine table is in place before evm_init runs, and stop_manager() clears it only after
  // evm_uninit.
  iev_register_table(iev_engine_table());
  if (evm_init(home.c_str(), static_cast<uint32_t>(home.size())) != 0) return false;
  // Relies on home ending in a slash, which main() ensures: "/tmp/h/" gives "/tmp/h/VDDownload/".
  const std::string download = home + "VDDownload/";
  ::mkdir(download.c_str(), 0755);
  evm_set_download_path(download.c_str(), static_cast<uint32_t>(download.size()));
  evm_set_vod_cache_path(download.c_str(), static_cast<uint32_t>(download.size()));
  evm_set_vod_cache_size(1048576);
  if (limit_kb > 0) evm_set_download_limit_speed(limit_kb);
  if (evm_init_network(7) != 0) return false;
  // The manager counts as started only when the network state reaches 2 within 20 seconds;
  // otherwise the caller gives up.
  return wait_for([] { return em_call([] { return em_network_state(); }) == 2; }, 20);
}

// Undoes start_manager() in reverse order.
void stop_manager() {
  evm_uninit();
  iev_register_table(nullptr);
  settings_uninitialize();
  ev_os_uninit();
}

// Starts the manager, plays the url through the player and prints the figures. With to_end false
// it stops at the first picture, otherwise at the end of the clip.
int play(const std::string& home, const std::string& url, int limit_kb, bool to_end) {
  if (!start_manager(home, limit_kb)) {
    std::fprintf(stderr, "vod_measure: the task manager did not start\n");
    return 1;
  }
  const std::string download = home + "VDDownload/";
  ura_init(download.c_str());
  // A callback is registered for one state at a time, so on_state hears only of the states in this
  // list.
  for (int s : {URA_STATE_IDLE, URA_STATE_PREPARED, URA_STATE_PLAYING, URA_STATE_PAUSED, URA_STATE_BUFFERING,
                URA_STATE_FINISHING, URA_STATE_CLOSING, URA_STATE_SEEKING})
    ura_set_state_change_callback_function(s, on_state, nullptr);
  ura_set_render_callback_function(URA_RENDER_VIDEO, on_video, nullptr);
  ura_set_render_callback_function(URA_RENDER_AUDIO, on_audio, nullptr);
  g_load = Clock::now();
  int rc = 1;
  // The steps run from left to right and stop at the first failure. The wait also ends on idle, so
  // g_prepared is tested again to tell a prepared clip from a failed one.
  if (ura_load(url.c_str()) == 0 && wait_for([] { return g_prepared || g_idle; }, 300) && g_prepared &&
      ura_play() == 0) {
    // The same pattern again: the wait returns true for idle too, and the second test accepts only
    // the wanted outcome.
    const bool ok = to_end ? wait_for([] { return g_ended || g_idle; }, 600) && g_ended
                           : wait_for([] { return g_first_us >= 0 || g_idle; }, 300) && g_first_us >= 0;
    if (ok) {
      rc = 0;
      std::printf("first_picture_us %lld\n", static_cast<long long>(g_first_us.load()));
      if (to_end) {
        // Counted from just before ura_load, so opening and preparing the clip are part of the
        // wall time.
        std::printf("wall_us %lld\n", static_cast<long long>(us_since(g_load)));
        std::printf("stalls %u\n", ura_g().report[7].load());
        std::printf("stall_seconds %u\n", ura_g().report[8].load());
      }
    }
  }
  if (rc) std::fprintf(stderr, "vod_measure: the play failed (state %d)\n", g_state.load());
  // Reached after success and failure alike, so the player is closed before the manager goes down.
  ura_close();
  wait_for([] { return ura_g().state.load() == URA_STATE_IDLE; }, 30);
  // The decoder thread has to finish before stop_manager() tears down what it may still be reading
  // from. Clearing the handle keeps it from being joined twice.
  if (ura_g().decoder_thread) {
    ura_thread_join(ura_g().decoder_thread, nullptr);
    ura_g().decoder_thread = nullptr;
  }
  stop_manager();
  return rc;
}

// Reads the file in order through a VOD task and compares each piece with the source, which is
// held in memory. A time is printed only if the whole file matched.
int read_all(const std::string& home, const std::string& url, const std::string& source) {
  std::ifstream in(source, std::ios::binary);
  const std::vector<uint8_t> want{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (want.empty()) {
    std::fprintf(stderr, "vod_measure: cannot read %s\n", source.c_str());
    return 1;
  }
  if (!start_manager(home, 0)) return 1;
  evm_vod_task_param p{};
  p.type = 0;
  p.url = url.c_str();
  p.url_length = static_cast<uint32_t>(url.size());
  p.check_data = 1;
  uint32_t id = 0;
  const auto start = Clock::now();
  int rc = evm_create_vod_task(&p, &id);
  uint64_t size = 0, at = 0;
  if (rc == 0) {
    // The result of the wait is not needed: after a timeout size is still 0, which cannot equal
    // the length of the non-empty source.
    wait_for(
        [&] {
          evm_task_info i{};
          if (evm_get_task_info(id, &i) == 0) size = i.file_size;
          return size > 0;
        },
        60);
    if (size != want.size()) {
      std::fprintf(stderr, "vod_measure: the task's file size is %llu, the source's %zu\n",
                   static_cast<unsigned long long>(size), want.size());
      // Zero marks the failure: it skips the read loop and makes the final check fail, while the
      // task is still stopped below.
      size = 0;
    }
    std::vector<uint8_t> buf(256 * 1024);
    const auto end = Clock::now() + std::chrono::seconds(600);
    while (size > 0 && at < size && Clock::now() < end) {
      // The last read is cut to what remains: a file of 600,000 bytes is read as 262,144, 262,144
      // and 75,712.
      const uint64_t n = std::min<uint64_t>(buf.size(), size - at);
      // On 18536 the position stays where it is and the same range is asked for again, until the
      // 600-second deadline. Any other non-zero result ends the run.
      const int32_t r = evm_read_vod_file(id, at, n, buf.data(), 500);
      if (r == 0) {
        if (std::memcmp(buf.data(), want.data() + at, n) != 0) {
          std::fprintf(stderr, "vod_measure: the read at %llu differs from the source\n",
                       static_cast<unsigned long long>(at));
          rc = 1;
          break;
        }
        at += n;
      } else if (r != 18536) {
        rc = r;
        break;
      }
    }
    evm_stop_vod_task(id);
  }
  // Taken before stop_manager(), so shutting down the manager is not in the figure.
  const int64_t us = us_since(start);
  stop_manager();
  if (rc != 0 || size == 0 || at < size) {
    std::fprintf(stderr, "vod_measure: read %llu of %llu (%d)\n", static_cast<unsigned long long>(at),
                 static_cast<unsigned long long>(size), rc);
    return 1;
  }
  std::printf("bytes %llu\nread_us %lld\n", static_cast<unsigned long long>(at), static_cast<long long>(us));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: vod_measure first|play <home> <url> [limit KB/s] | read <home> <url> <source>\n");
    return 2;
  }
  const std::string mode = argv[1], url = argv[3];
  std::string home = argv[2];
  if (home.back() != '/') home += '/';
  // In read mode the fourth argument is the source path, so it is not parsed as a number. A limit
  // of 0 means that none is set.
  const int limit = argc > 4 && mode != "read" ? std::atoi(argv[4]) : 0;
  if (mode == "first") return play(home, url, limit, false);
  if (mode == "play") return play(home, url, limit, true);
  if (mode == "read") return argc == 5 ? read_all(home, url, argv[4]) : 2;
  return 2;
}
