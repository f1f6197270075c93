#pragma once
// Test doubles of the player library: a scripted decoder back end, a
// scripted network stream, a recording task manager, and recording state and
// render callbacks.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "player/ura/ura_decoder/decoder_proxy.h"
#include "player/ura/ura_io/evm_calls.h"
#include "player/ura/ura_io/io_proxy.h"
#include "player/ura/ura_player/ura_player.h"

namespace uratest {

struct Item {
  int kind;        // 1 picture, 2 audio chunk
  int64_t ts_us;
  int pcm_bytes;   // audio only
};

// Pictures every `step_ms` from 0 for `count` pictures, and optionally an
// audio chunk of `pcm` bytes before each picture.
std::vector<Item> timeline(int count, int step_ms, int pcm = 0);

struct Script {
  std::vector<Item> items;
  int width = 320;
  int height = 240;
  int sample_rate = 0;
  int channels = 0;
  uint64_t duration_s = 4;
  int format = 3;
  int frame_type = 3;
  int decode_cost_us = 0;
  bool fail_create = false;
  bool fail_analysis = false;
  bool open_io = false;        // open the URL through the I/O ops, read on each decode
  int read_bytes = 1024;
  int64_t keytime_ms = -1;     // answer of get_keytimes_by_filepos
  int analysis_delay_us = 0;   // before the media is opened
};

// What the back end saw.
struct BackendLog {
  std::mutex mu;
  std::vector<int64_t> seeks;               // seconds
  std::vector<int> skip_levels;
  std::atomic<int> converted{0};           // get_video_frame calls
  std::atomic<int> decodes{0};
  std::vector<std::pair<int64_t, int64_t>> anchors;  // (now at return, ts) of decodes
  std::atomic<bool> closed{false};
};

Script& script();
BackendLog& backend_log();
// Installs the scripted back end (before ura_init) and resets script and log.
void use_scripted_backend();
const ura_decoder_ops& scripted_ops();

// A network stream the proxy reads from, with scripted sizes and stalls.
struct Stream {
  std::atomic<int64_t> size{1000000};
  std::atomic<int64_t> downloaded{0};
  std::atomic<int64_t> read_pos{0};
  std::atomic<int> percent{100};
  std::atomic<int> partial_reads{0};   // reads still to answer with -3 (half of the request first)
  std::atomic<bool> interrupted_all{false};
  std::atomic<bool> interrupted_read{false};
  std::atomic<bool> blocked{false};
  std::atomic<int> block_target{-1};
  std::atomic<bool> stall{false};      // while set, reads answer -3 with nothing
  std::mutex mu;
  std::vector<uint32_t> report;        // the 72 bytes handed over, as words
  std::vector<std::string> opened_urls;
  ura_movie_info* opened_record = nullptr;
  std::atomic<int> closes{0};
  netdownload_interrupted_callback interrupted_cb = nullptr;
  void* interrupted_user = nullptr;
};

Stream& stream();
void use_scripted_stream();
const ura_netdownload_ops& scripted_stream_ops();

// The task manager's reporter and download path.
struct EvmLog {
  std::mutex mu;
  std::vector<std::vector<uint8_t>> actions;  // data of each user action 678
  std::vector<std::pair<int, int>> kinds;
  std::string download_path;  // empty: none
};
EvmLog& evm_log();
void use_recording_evm();

// Every state change, every render call.
struct Recorder {
  std::mutex mu;
  struct Change {
    int old_state, new_state, error;
  };
  std::vector<Change> changes;
  std::vector<int64_t> shown;  // time stamps of pictures handed out
  std::vector<int64_t> shown_at;  // monotonic us when shown
  std::vector<int64_t> shown_stamp;  // the library's time stamp of each picture handed out
  std::atomic<int> render_calls[20] = {};
  std::atomic<int64_t> audio_bytes{0};

  std::vector<int> states();
  std::vector<Change> copy();
};
Recorder& recorder();
// Registers recording callbacks for every state and render id.
void record_everything();

// Waits (bounded) until the library is in `state`.
bool wait_state(int state, int ms = 20000);
// Waits until some change into `state` was recorded.
bool wait_change(int state, int ms = 20000);
int64_t now_us();

}  // namespace uratest
