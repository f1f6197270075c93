/*
 * Runs one media at a time for the whole process, with all state in one shared set of globals.
 * Public calls go through send_cmd, which checks a command against the transition table, leaves it
 * in a single pending slot and enters transient states such as opening, seeking or closing itself;
 * handle_cmd and ura_apply_pending_stable take the slot later and finish the move. The state is an
 * atomic changed by compare-and-swap, and the change is then reported to the callback registered
 * for the new state. ura_init must succeed before ura_load. Where both locks are held, the command
 * lock is taken before the decoder lock.
 */
#include "player/ura/ura_player/ura_player.h"

extern "C" {
#include <libavcodec/codec_id.h>
}

#include <cstdio>
#include <cstring>
#include <new>

#include "player/ura/ura_decoder/decoder_proxy.h"
#include "player/ura/ura_player/ura_internal.h"
#include "runtime/common/log.h"

namespace {

// Next state per (state, command); 0 where the command is refused.
constexpr int kTable[16][9] = {
    // cmd: -  1  2  3   4   5  6  7   8
    {0, 0, 0, 0, 0, 0, 0, 0, 0},         // 0
    {0, 2, 0, 0, 0, 0, 0, 0, 0},         // 1 uninitialised
    {0, 0, 1, 11, 0, 0, 0, 0, 0},        // 2 idle
    {0, 0, 0, 0, 14, 4, 5, 15, 0},       // 3 prepared
    {0, 0, 0, 0, 14, 0, 5, 15, 13},      // 4 playing
    {0, 0, 0, 0, 14, 4, 0, 15, 0},       // 5 paused
    {0}, {0}, {0}, {0}, {0},             // 6-10
    {0, 0, 0, 3, 14, 4, 5, 15, 0},       // 11 opening
    {0, 0, 0, 0, 14, 4, 5, 15, 13},      // 12 buffering
    {0, 0, 0, 0, 14, 0, 0, 0, 5},        // 13 finishing
    {0, 0, 0, 0, 2, 0, 0, 0, 0},         // 14 closing
    {0, 0, 0, 0, 14, 4, 5, 4, 0},        // 15 seeking
};

// Transient states are those where work is still under way. send_cmd enters them at once, while a
// move into a stable state waits in the pending slot.
bool is_transient(int state) { return state >= 10 && state <= 19; }

constexpr int64_t kCloseHandleWaitUs = 2000000;
constexpr int64_t kFortyEightHoursUs = 48LL * 3600 * 1000000;

void lock_cmd() { ura_mutex_lock(ura_g().command_lock); }
void unlock_cmd() { ura_mutex_unlock(ura_g().command_lock); }
void lock_dec() { ura_mutex_lock(ura_g().decoder_lock); }
void unlock_dec() { ura_mutex_unlock(ura_g().decoder_lock); }

// Tells the callback of the current state about a failed download. Old and new state are the same
// here, so a listener has to look at the error, 260, to notice it.
void download_interrupted(ura_io_handle*, void*) {
  ura_globals& g = ura_g();
  const int s = g.state.load();
  ura_state_change_callback cb;
  void* user;
  {
    // The callback and its user pointer are copied as a pair under the lock and called after it is
    // released. Calling with callbacks_mu held would deadlock a callback that registers another
    // one.
    std::lock_guard<std::mutex> lock(g.callbacks_mu);
    cb = g.state_cb[s];
    user = g.state_user[s];
  }
  if (cb) cb(s, s, user, 260);
}

void transloading_relay(ura_io_handle*, int marker, void*) {
  ura_globals& g = ura_g();
  ura_transloading_callback cb;
  void* user;
  {
    std::lock_guard<std::mutex> lock(g.callbacks_mu);
    cb = g.transloading_cb;
    user = g.transloading_user;
  }
  if (cb) cb(marker, user);
}

// Works on a half-built set too, since create_buffers may stop at any step: deleting null does
// nothing and each pointer is nulled afterwards. The decoder thread must have ended, because it
// could still be using the frames.
void release_buffers() {
  ura_globals& g = ura_g();
  ReleaseLoopBuf(&g.audio_ring);
  for (int i = 0; i < 4; ++i) {
    delete[] g.frame_buffers[i];
    g.frame_buffers[i] = nullptr;
    g.frames[i] = ura_frame{};
  }
  ura_queue_destroy(g.decoded);
  ura_queue_destroy(g.free_frames);
  g.decoded = g.free_frames = nullptr;
  delete[] g.frame_work;
  delete[] g.audio_work;
  g.frame_work = g.audio_work = nullptr;
  std::lock_guard<std::mutex> lock(g.still_mu);
  delete[] g.still_buffer;
  g.still_buffer = nullptr;
  g.still = ura_frame{};
}

// On failure this returns at once and leaves what it has already allocated; ura_init then calls
// release_buffers to free it.
bool create_buffers() {
  ura_globals& g = ura_g();
  if (InitLoopBuf(&g.audio_ring, kUraAudioRingSize) != 0) return false;
  for (int i = 0; i < 4; ++i) {
    g.frame_buffers[i] = new (std::nothrow) uint8_t[kUraFrameBufferSize]();
    if (!g.frame_buffers[i]) return false;
    g.frames[i].data = g.frame_buffers[i];
  }
  {
    std::lock_guard<std::mutex> lock(g.still_mu);
    g.still_buffer = new (std::nothrow) uint8_t[kUraFrameBufferSize]();
    if (!g.still_buffer) return false;
  }
  g.frame_work = new (std::nothrow) uint8_t[kUraFrameWorkSize]();
  g.audio_work = new (std::nothrow) uint8_t[kUraAudioWorkSize]();
  g.decoded = ura_queue_create();
  g.free_frames = ura_queue_create();
  if (!g.frame_work || !g.audio_work || !g.decoded || !g.free_frames) return false;
  // The limits must be set before ura_queue_alloc, which sizes the slots from them. Four frames
  // circulate: all four fit in free_frames at the start, and at most three can wait in decoded.
  ura_queue_set_max_size(g.decoded, 3);
  ura_queue_set_max_size(g.free_frames, 4);
  if (!ura_queue_alloc(g.decoded) || !ura_queue_alloc(g.free_frames)) return false;
  for (int i = 0; i < 4; ++i) ura_queue_push(g.free_frames, &g.frames[i]);
  return true;
}

void join_decoder_thread() {
  ura_globals& g = ura_g();
  // Nulling the handle makes a second call do nothing, as a thread may be joined only once.
  if (g.decoder_thread) {
    ura_thread_join(g.decoder_thread, nullptr);
    g.decoder_thread = nullptr;
  }
}

// The file type the back end is told: 1 MP4, 2 FLV, 0 other.
int file_type_of(const char* url) {
  const size_t n = std::strlen(url);
  // Names shorter than four characters are compared whole. The lower-case forms match anywhere, so
  // "a.mp4?x=1" gives 1, and ".mp4" wins over ".flv": "a.mp4.flv" also gives 1. The upper-case
  // forms count only within the last four characters.
  const char* ext = n >= 4 ? url + n - 4 : url;
  if (std::strcmp(ext, ".mp4") == 0 || std::strstr(url, ".mp4")) return 1;
  if (std::strcmp(ext, ".flv") == 0 || std::strstr(url, ".flv")) return 2;
  if (std::strstr(ext, "flv") || std::strstr(ext, "FLV")) return 2;
  if (std::strstr(ext, "mp4") || std::strstr(ext, "MP4")) return 1;
  return 0;
}

#ifdef URA_URL_OVERRIDE
// Debug builds only: a "juhua.txt" in the default path replaces every URL.
void apply_url_override(char* url, size_t size) {
  const char* dir = io_get_default_path();
  if (!dir) return;
  char path[1100];
  std::snprintf(path, sizeof path, "%sjuhua.txt", dir);
  FILE* f = std::fopen(path, "rb");
  if (!f) return;
  char text[1024] = {};
  // Reading one byte less than the zeroed array holds keeps the text terminated. An empty file
  // leaves the URL as it was.
  const size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  if (n == 0) return;
  kx_log_warn("ura: warning: URL replaced by the override file %s\n", path);
  std::snprintf(url, size, "%s", text);
}
#endif

}  // namespace

// Built on first use, which C++ makes thread-safe for a function-local static.
ura_globals& ura_g() {
  static ura_globals g;
  return g;
}

// The table is used twice for a command that passes through a transient state: IDLE with OPEN
// gives OPENING, and later OPENING with OPEN gives PREPARED. Values outside the table return 0,
// the same as a refusal.
int ura_next_state(int state, int command) {
  if (state < 0 || state > 15 || command < 1 || command > 8) return 0;
  return kTable[state][command];
}

namespace {
void notify(int old, int next, int error) {
  ura_globals& g = ura_g();
  ura_state_change_callback cb;
  void* user;
  {
    std::lock_guard<std::mutex> lock(g.callbacks_mu);
    cb = g.state_cb[next];
    user = g.state_user[next];
  }
  if (cb) cb(old, next, user, error);
}
}  // namespace

// Moves only if the state is still `expected`. If another thread changed it first, for example to
// CLOSING, nothing is overwritten and no callback runs.
bool ura_change_state_from(int expected, int next, int error) {
  if (expected == next) return false;
  if (!ura_g().state.compare_exchange_strong(expected, next)) return false;
  notify(expected, next, error);
  return true;
}

void ura_change_state(int next, int error) {
  ura_globals& g = ura_g();
  int old = g.state.load();
  do {
    // A failed exchange reloads `old`, so this test is repeated against the fresh state. CLOSING
    // can be left only for IDLE, which keeps a late result from the decoder side from reviving a
    // media that is being closed.
    if (old == next || (old == URA_STATE_CLOSING && next != URA_STATE_IDLE)) return;
  } while (!g.state.compare_exchange_weak(old, next));
  notify(old, next, error);
}

void ura_call_render(int id) {
  ura_globals& g = ura_g();
  ura_render_callback cb;
  void* user;
  {
    std::lock_guard<std::mutex> lock(g.callbacks_mu);
    cb = g.render_cb[id];
    user = g.render_user[id];
  }
  if (cb) cb(user);
}

bool ura_has_render_callback(int id) {
  ura_globals& g = ura_g();
  std::lock_guard<std::mutex> lock(g.callbacks_mu);
  return g.render_cb[id] != nullptr;
}

int ura_init(const char* path) {
  ura_globals& g = ura_g();
  const int s = g.state.load();
  // Buffers belong to an open media while one is open.
  if (s != URA_STATE_UNINITIALISED && s != URA_STATE_IDLE) return 1;
  // The old thread has to be gone before release_buffers frees the memory it works on.
  join_decoder_thread();
  static const ura_io_ops io_ops{io_open, io_close, nullptr, io_read, io_seek, io_get_length};
  io_init(path);
  if (!dec_init(&io_ops)) return 1;
  // The locks survive a repeated init and are created only once; on failure both are destroyed and
  // nulled along with the buffers.
  if (!g.command_lock) g.command_lock = ura_mutex_create();
  if (!g.decoder_lock) g.decoder_lock = ura_mutex_create();
  release_buffers();
  if (!g.command_lock || !g.decoder_lock || !create_buffers()) {
    release_buffers();
    ura_mutex_destroy(g.command_lock);
    ura_mutex_destroy(g.decoder_lock);
    g.command_lock = g.decoder_lock = nullptr;
    return 1;
  }
  io_set_download_interrupted_callback(download_interrupted, nullptr);
  g.min_begin_ts.store(static_cast<int64_t>(ura_get_time_in_microsecond()) - kFortyEightHoursUs);
  ura_change_state(URA_STATE_IDLE, 0);
  return 0;
}

int ura_load(const char* url) {
  ura_globals& g = ura_g();
  const int s = g.state.load();
  if (s == URA_STATE_UNINITIALISED) return 515;
  if (s != URA_STATE_IDLE || !url) return 1;
  // (a) what an earlier media left
  join_decoder_thread();
  // The finished thread was joined above, but public queries may still be reading the decoder or
  // the handle, so both are dropped under the lock.
  lock_dec();
  if (g.decoder) {
    dec_destroy(g.decoder);
    g.decoder = nullptr;
  }
  if (g.io) {
    io_close(g.io);
    g.io = nullptr;
  }
  unlock_dec();
  char name[1024];
  // URLs longer than 1023 characters are cut. The memcpy below reads sizeof g.url bytes from this
  // array, so g.url must not be made larger than it.
  std::snprintf(name, sizeof name, "%s", url);
#ifdef URA_URL_OVERRIDE
  apply_url_override(name, sizeof name);
#endif
  std::memcpy(g.url, name, sizeof g.url);
  // Container text: after the last '.', at most 8 characters; "flv" for http.
  std::memset(g.container, 0, sizeof g.container);
  if (std::strstr(name, "http://")) {
    std::memcpy(g.container, "flv", 3);
  } else if (const char* dot = std::strrchr(name, '.')) {
    std::snprintf(g.container, 9, "%s", dot + 1);
  }
  g.is_local = std::strstr(name, "http://") == nullptr;
  void* decoder = dec_create(file_type_of(name), name);
  if (!decoder) return 1;
  lock_dec();
  g.decoder = decoder;
  unlock_dec();
  // OPENING is transient, so send_cmd has already switched the state when the thread starts, and
  // OPEN waits in the pending slot.
  const int r = send_cmd(URA_CMD_OPEN, 0);
  if (r != 0) {
    lock_dec();
    dec_destroy(g.decoder);
    g.decoder = nullptr;
    unlock_dec();
    return r;
  }
  ura_reset_play_records();
  g.decoder_thread = ura_thread_create(decoder_thread, nullptr);
  if (!g.decoder_thread) {
    // Nothing runs the open: undo it quietly.
    lock_dec();
    dec_destroy(g.decoder);
    g.decoder = nullptr;
    unlock_dec();
    g.pending.store(0);
    // Storing the state directly bypasses ura_change_state, so no callback reports the return to
    // IDLE; the caller learns of it from the result 1.
    g.state.store(URA_STATE_IDLE);
    return 1;
  }
  return 0;
}

int ura_load_by_movie_info(const ura_movie_info* info) {
  ura_globals& g = ura_g();
  // ura_load repeats these checks, but they are needed here first: otherwise a refused call would
  // overwrite the movie_info of the media that is open.
  const int s = g.state.load();
  if (s == URA_STATE_UNINITIALISED) return 515;
  if (s != URA_STATE_IDLE || !info) return 1;
  g.movie_info = *info;
  char url[1024] = {};
  if (!io_pack_user_data_to_url(url, sizeof url, &g.movie_info, sizeof g.movie_info)) return 1;
  return ura_load(url);
}

int ura_load_by_cid(const char* content_id) {
  if (!content_id) return 1;
  char url[1024];
  // The http prefix makes ura_load treat the media as remote and set its container text to "flv".
  std::snprintf(url, sizeof url, "http://cid=%s", content_id);
  return ura_load(url);
}

// Passes on the raw result of send_cmd, including 2 when the close was posted without an I/O
// handle. Play and pause reduce theirs to 0 or 1.
int ura_close() { return send_cmd(URA_CMD_CLOSE, 0); }
int ura_play() { return send_cmd(URA_CMD_PLAY, 0) == 0 ? 0 : 1; }
int ura_pause() { return send_cmd(URA_CMD_PAUSE, 0) == 0 ? 0 : 1; }

int ura_seek(int64_t second) {
  ura_globals& g = ura_g();
  // The decoder lock is released before send_cmd, which takes the command lock first and the
  // decoder lock inside it; holding it across the call would reverse that order.
  lock_dec();
  void* d = g.decoder;
  const int64_t duration = d ? static_cast<int64_t>(dec_get_length_by_seconds(d)) : 0;
  unlock_dec();
  if (!d) return 0;
  // The target is clamped to the media: with a length of 100 s, 130 becomes 100 and -5 becomes 0.
  // Without a decoder the call returns 0 and posts nothing.
  if (second < 0) second = 0;
  if (second > duration) second = duration;
  return send_cmd(URA_CMD_SEEK, second);
}

// Posts a command for later or, when it leads to a transient state, also enters that state. There
// is one slot, so a new command replaces one not yet taken.
int send_cmd(int command, int64_t argument) {
  ura_globals& g = ura_g();
  const int s = g.state.load();
  if (s == URA_STATE_CLOSING) return 514;
  const int next = ura_next_state(s, command);
  if (next == 0) return 1;
  if (next == s) return 515;
  if (is_transient(s) && command != URA_CMD_CLOSE) {
    // While opening or buffering, the command also decides which state follows. PAUSE during
    // BUFFERING sets resume_state to PAUSED, while SEEK sets it to PLAYING, because the table
    // would give the transient SEEKING. Finishing and seeking accept nothing but a close.
    if (s == URA_STATE_OPENING || s == URA_STATE_BUFFERING) {
      g.resume_state.store(s == URA_STATE_BUFFERING && command == URA_CMD_SEEK
                               ? URA_STATE_PLAYING
                               : ura_next_state(URA_STATE_BUFFERING, command));
    } else {
      return 514;
    }
  }
  int result = 0;
  ura_io_handle* close_handle = nullptr;
  if (command == URA_CMD_CLOSE) {
    // The demuxer may still be opening the stream: wait for its handle, but
    // not forever.
    const int64_t until = static_cast<int64_t>(ura_get_time_in_microsecond()) + kCloseHandleWaitUs;
    for (;;) {
      lock_dec();
      // Only a remote media with a decoder and no handle yet is worth waiting for. The lock is
      // dropped between rounds so that other threads can get at the decoder and the handle
      // meanwhile.
      const bool waiting = g.decoder && !g.is_local && !g.io;
      close_handle = g.io;
      unlock_dec();
      if (close_handle || !waiting) break;
      close_handle = get_io_handle(g.url);
      if (close_handle || static_cast<int64_t>(ura_get_time_in_microsecond()) >= until) break;
      ura_sleep(5000);
    }
  }
  lock_cmd();
  if (command != URA_CMD_PLAY && s != URA_STATE_PREPARED) g.is_play_at_beginning.store(false);
  if (command == URA_CMD_SEEK) {
    if (s == URA_STATE_PREPARED) g.resume_state.store(URA_STATE_PREPARED);
    g.seek_second.store(argument);
    // The position query reads this value, so it shows the target at once: a seek to 90 stores
    // 90000000 and the query returns 90.
    g.cur_render_time_stamp.store(argument * 1000000);
    lock_dec();
    ura_io_handle* h = g.io;
    // A read in progress is interrupted so that it does not hold up the seek.
    if (h) io_interrupt_read(h);
    unlock_dec();
  } else if (command == URA_CMD_CLOSE) {
    if (close_handle) {
      // Whole seconds since rpt_player_begin; a negative difference is stored as 0, since the
      // unsigned cast would turn it into a huge number.
      const int64_t elapsed =
          (static_cast<int64_t>(ura_get_time_in_microsecond()) - g.rpt_player_begin.load()) / 1000000;
      g.report[0].store(static_cast<uint32_t>(elapsed > 0 ? elapsed : 0));
      uint32_t words[kUraReportWords];
      for (int i = 0; i < kUraReportWords; ++i) words[i] = g.report[i].load();
      io_report_user_data(close_handle, words, sizeof words);
      io_interrupt_all(close_handle);
    } else {
      result = 2;
    }
  }
  g.pending.store(command);
  unlock_cmd();
  // Done after the command lock is released, because the state callback runs inside this call and
  // may post a command of its own.
  if (is_transient(next)) ura_change_state(next, 0);
  return result;
}

// Takes the pending command and applies it to the current state, which completes a transient one:
// SEEK in SEEKING gives PLAYING. CLOSE is left in the slot with result 0, and a command the table
// refuses is dropped with 516.
int handle_cmd(int error) {
  ura_globals& g = ura_g();
  int next;
  {
    lock_cmd();
    const int pending = g.pending.load();
    if (pending == 0 || pending == URA_CMD_CLOSE) {
      unlock_cmd();
      return 0;
    }
    next = ura_next_state(g.state.load(), pending);
    g.pending.store(0);
    unlock_cmd();
  }
  if (next == 0) return 516;
  if (next == g.state.load()) return 0;
  ura_change_state(next, error);
  return 0;
}

// Carries out moves between two stable states, such as PAUSE in PLAYING.
void ura_apply_pending_stable() {
  ura_globals& g = ura_g();
  const int s = g.state.load();
  if (is_transient(s)) return;
  lock_cmd();
  const int pending = g.pending.load();
  if (pending == 0 || pending == URA_CMD_CLOSE) {
    unlock_cmd();
    return;
  }
  const int next = ura_next_state(s, pending);
  // A command into a transient state switches it itself, right after it is
  // stored; taking it here would lose it.
  if (next == 0 || is_transient(next)) {
    unlock_cmd();
    return;
  }
  g.pending.store(0);
  unlock_cmd();
  // The lock is already released, so a close may have changed the state since `s` was read; the
  // conditional change then leaves it alone.
  if (next != s) ura_change_state_from(s, next, 0);
}

int ura_set_state_change_callback_function(int state, ura_state_change_callback callback, void* user) {
  if (state < 0 || state > 19) return 1;
  ura_globals& g = ura_g();
  // The lock keeps a callback and its user pointer matched for the readers that copy both. A null
  // callback switches the notification off.
  std::lock_guard<std::mutex> lock(g.callbacks_mu);
  g.state_cb[state] = callback;
  g.state_user[state] = user;
  return 0;
}

int ura_set_render_callback_function(int id, ura_render_callback callback, void* user) {
  if (id < 0 || id > 19) return 1;
  ura_globals& g = ura_g();
  std::lock_guard<std::mutex> lock(g.callbacks_mu);
  g.render_cb[id] = callback;
  g.render_user[id] = user;
  return 0;
}

void ura_clear_all_render_callback_function() {
  ura_globals& g = ura_g();
  std::lock_guard<std::mutex> lock(g.callbacks_mu);
  for (int i = 0; i < 20; ++i) {
    g.render_cb[i] = nullptr;
    g.render_user[i] = nullptr;
  }
}

int ura_set_transloading_notify_func(ura_transloading_callback callback, void* user) {
  ura_globals& g = ura_g();
  {
    // Stored before the relay is registered, so the first marker already finds the callback.
    std::lock_guard<std::mutex> lock(g.callbacks_mu);
    g.transloading_cb = callback;
    g.transloading_user = user;
  }
  io_set_transloading_callback(transloading_relay, nullptr);
  return 0;
}

namespace {

bool not_open() {
  const int s = ura_g().state.load();
  return s == URA_STATE_UNINITIALISED || s == URA_STATE_IDLE || s == URA_STATE_OPENING || s == URA_STATE_CLOSING;
}

// Shared body of the decoder getters. The state is checked first, so a null `out` still gets 517
// when nothing is prepared. If the decoder has gone by the time the lock is held, `out` stays
// untouched and the result is 0.
template <typename T, typename F>
int decoder_query(T* out, F read) {
  if (not_open()) return 517;
  if (!out) return 0;
  lock_dec();
  if (void* d = ura_g().decoder) *out = static_cast<T>(read(d));
  unlock_dec();
  return 0;
}

// The I/O handle of the open media, looked up by URL when none is known yet;
// under the decoder lock.
ura_io_handle* handle_locked() {
  ura_globals& g = ura_g();
  return g.io ? g.io : get_io_handle(g.url);
}

}  // namespace

int ura_get_play_pos_by_second(int64_t* out) {
  if (not_open()) return 517;
  if (out) *out = ura_g().cur_render_time_stamp.load() / 1000000;
  return 0;
}

int ura_get_file_len_by_second(int64_t* out) {
  return decoder_query(out, [](void* d) { return dec_get_length_by_seconds(d); });
}
int ura_get_video_width(int* out) {
  return decoder_query(out, [](void* d) { return dec_get_width(d); });
}
int ura_get_video_height(int* out) {
  return decoder_query(out, [](void* d) { return dec_get_height(d); });
}
int ura_get_audio_sample_rate(int* out) {
  return decoder_query(out, [](void* d) { return dec_get_sample_rate(d); });
}
int ura_get_audio_num_of_channels(int* out) {
  return decoder_query(out, [](void* d) { return dec_get_num_of_channels(d); });
}

int ura_get_file_size(int64_t* out) {
  // Without a handle `out` is left unchanged, so the caller should set it beforehand.
  if (!out) return 0;
  lock_dec();
  if (ura_io_handle* h = ura_g().io) *out = io_get_length(h);
  unlock_dec();
  return 0;
}

int ura_get_download_rate_by_kbits_per_sec(uint32_t* out) {
  if (!out) return 0;
  lock_dec();
  ura_io_handle* h = handle_locked();
  *out = h ? static_cast<uint32_t>(io_get_rate(h)) / 8 : 0;
  unlock_dec();
  return 0;
}

int ura_get_buffered_percents(int* out) {
  if (!out) return 0;
  ura_globals& g = ura_g();
  lock_dec();
  ura_io_handle* h = handle_locked();
  void* d = g.decoder;
  if (!h) {
    *out = d ? dec_get_buffered_percents(d) : 0;
  } else if (d && dec_get_decoder_format(d) == 4) {
    // A percentage below the remembered one counts as 100, and 100 is then remembered: after 80, a
    // reading of 10 gives 100, and so does any lower reading until the memory is reset. The result
    // averages the I/O and decoder sides, so 80 and 40 give 60.
    int p = io_get_buffered_percents(h);
    if (p < g.hw_percent_memory.load()) p = 100;
    g.hw_percent_memory.store(p);
    *out = (p + dec_get_buffered_percents(d)) * 50 / 100;
  } else {
    *out = io_get_buffered_percents(h);
  }
  unlock_dec();
  return 0;
}

// Turns the downloaded file offset into playable seconds. The caller holds the decoder lock;
// keytime_mu is taken inside it and guards the cached pair, which is reused while the offset stays
// the same.
int64_t ura_downloaded_seconds_locked() {
  ura_globals& g = ura_g();
  ura_io_handle* h = handle_locked();
  if (!h) return 0;
  const int64_t offset = io_get_havedownloaded_file_offset(h);
  std::lock_guard<std::mutex> lock(g.keytime_mu);
  if (offset == g.keytime_offset) return g.keytime_seconds;
  g.keytime_offset = offset;
  int64_t seconds = 0;
  if (void* d = g.decoder) {
    // -2 stands for the whole length and -1 for no answer, which falls back to an estimate: offset
    // 1000000 at bitrate 50000 gives 20 s, and bitrate 0 gives 0. Other values are milliseconds,
    // so 12500 gives 12.
    const int64_t k = dec_get_keytimes_by_filepos(d, static_cast<uint32_t>(offset));
    if (k == -2) {
      seconds = static_cast<int64_t>(dec_get_length_by_seconds(d));
    } else if (k == -1) {
      const uint32_t bitrate = io_get_movie_bitrate(h);
      seconds = bitrate ? offset / bitrate : 0;
    } else {
      seconds = k / 1000;
    }
  }
  g.keytime_seconds = seconds;
  return seconds;
}

int ura_get_downloaded_keytimes_by_sec(int64_t* out) {
  if (!out) return 0;
  lock_dec();
  *out = ura_downloaded_seconds_locked();
  unlock_dec();
  return 0;
}

int ura_is_download_finished(uint8_t* out) {
  if (!out) return 0;
  lock_dec();
  ura_io_handle* h = ura_g().io;
  *out = h ? static_cast<uint8_t>(io_is_download_finished(h)) : 0;
  unlock_dec();
  return 0;
}

int ura_get_video_frame_type(int* out) {
  if (out) *out = ura_g().frame_type.load();
  return 0;
}

int ura_get_video_colour(int* full_range, int* bt709) {
  if (full_range) *full_range = ura_g().video_full_range.load() ? 1 : 0;
  if (bt709) *bt709 = ura_g().video_bt709.load() ? 1 : 0;
  return 0;
}

int ura_set_video_frame_type() { return 1; }

int ura_get_default_path(char* buffer, int size, int* length) {
  const char* p = io_get_default_path();
  if (!p || !buffer) return 1;
  const int n = static_cast<int>(std::strlen(p));
  // The buffer must hold at least n + 2 bytes; `length` receives n, without the terminator.
  if (size <= n + 1) return 1;
  std::memcpy(buffer, p, static_cast<size_t>(n) + 1);
  if (length) *length = n;
  return 0;
}

int ura_get_cur_os_player_capability(int quality, int, int, int* capability, int* flag) {
  // Only quality 240 looks at the device. Both screen sides must be within 320 by 480 to get 2 on
  // a newer system, so 320 by 568 gives 3.
  if (capability) {
    if (quality != 240) {
      *capability = 0x40000009;
    } else if (ura_version_cmp(ura_get_os_version(), "4.1") < 0) {
      *capability = 2;
    } else if (ura_get_screen_width() <= 320 && ura_get_screen_height() <= 480) {
      *capability = 2;
    } else {
      *capability = 3;
    }
  }
  if (flag) *flag = 1;
  return 0;
}

// The caller holds still_mu, and it stays held during the render callback, so that callback must
// not call ura_show_still_picture.
int ura_present_still_locked() {
  ura_globals& g = ura_g();
  if (!g.still_buffer || g.still.size <= 0) return 1;
  g.still.data = g.still_buffer;
  // The frame is published before vid_ok, so a reader that sees the flag also finds the frame.
  // Both are cleared after the callback, which ends the time the picture can be fetched.
  g.shown_frame.store(&g.still);
  g.vid_ok.store(true);
  ura_call_render(URA_RENDER_VIDEO);
  g.vid_ok.store(false);
  g.shown_frame.store(nullptr);
  g.picture_shown.store(true);
  return 0;
}

int ura_show_still_picture() {
  ura_globals& g = ura_g();
  std::lock_guard<std::mutex> lock(g.still_mu);
  return ura_present_still_locked();
}

int ura_get_video_data(uint8_t** data, int* size) {
  if (!data) return 1;
  ura_globals& g = ura_g();
  ura_frame* f = g.shown_frame.load();
  // The exchange clears the flag as it reads it, so a second call in the same render gets null and
  // size 0. The result is 0 either way; callers have to test the pointer.
  if (g.vid_ok.exchange(false) && f) {
    *data = f->data;
    if (size) *size = f->size;
  } else {
    *data = nullptr;
    if (size) *size = 0;
  }
  return 0;
}

int ura_get_audio_data(uint8_t* buffer, int maximum, int* length) {
  if (!buffer) return 1;
  ura_globals& g = ura_g();
  const uint32_t n = maximum > 0 ? GetLoopBuf(&g.audio_ring, buffer, static_cast<uint32_t>(maximum)) : 0;
  if (length) *length = static_cast<int>(n);
  const int64_t r = g.audio_rate.load();
  if (n > 0) {
    if (r > 0) {
      const int64_t end = g.aud_buf_end_ts.load();
      // Moves the start time of the buffered audio past the bytes taken, with r in bytes per
      // second: 17640 bytes at 176400 add 100000 us. It is capped at the end time, and an empty
      // ring sets it equal to the end.
      int64_t b = g.aud_buf_begin_ts.load() + static_cast<int64_t>(n) * 1000000 / r;
      if (b > end) b = end;
      g.aud_buf_begin_ts.store(b);
    }
  } else if (maximum > 0) {
    g.aud_buf_begin_ts.store(g.aud_buf_end_ts.load());
  }
  return 0;
}

int ura_report_codec_id(int id) {
  // The report keeps the codec numbering its readers know.
  struct Pair {
    int ffmpeg;
    int report;
  };
  static constexpr Pair kMap[] = {
      {AV_CODEC_ID_MPEG4, 13},        {AV_CODEC_ID_H264, 28},         {AV_CODEC_ID_RV30, 71},
      {AV_CODEC_ID_RV40, 72},         {AV_CODEC_ID_WMV1, 18},         {AV_CODEC_ID_WMV2, 19},
      {AV_CODEC_ID_WMV3, 74},         {AV_CODEC_ID_VC1, 73},          {AV_CODEC_ID_AMR_NB, 0x12000},
      {AV_CODEC_ID_AMR_WB, 0x12001},  {AV_CODEC_ID_MP3, 0x15001},     {AV_CODEC_ID_COOK, 0x15016},
      {AV_CODEC_ID_WMAPRO, 0x15028},
  };
  // Ids not in the map are returned unchanged.
  for (const Pair& p : kMap) {
    if (p.ffmpeg == id) return p.report;
  }
  return id;
}
