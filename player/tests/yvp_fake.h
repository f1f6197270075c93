/*
 * Routes a table of library calls into one shared FakeUra, reached through fake_ptr(), which must
 * point at a live object before any table entry runs. Media entries log a text line and return a
 * scripted result, while registration entries store callbacks that notify(), transloading() and
 * render() later invoke. Settings live in a separate map that does not depend on the FakeUra.
 */
#pragma once
// A stand-in player library for the player core: it records the calls the
// core makes, answers with scripted results, and raises the notifications a
// test asks for, from whatever thread the test runs them on.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "player/yvp/yvp_core.h"

namespace yvptest {

struct FakeUra {
  // Guards calls alone; still_shows is atomic, and the other fields are read and written without a
  // lock.
  std::mutex mu;
  std::vector<std::string> calls;
  // Shared by the load, movie and cid entries, so one value scripts all three.
  int load_result = 0;
  int close_result = 0;
  int play_result = 0;
  // Indexed directly by the state number, which must therefore lie in 0 to 19.
  ura_state_change_callback state_cb[20] = {};
  void* state_user[20] = {};
  ura_render_callback render_cb[20] = {};
  void* render_user[20] = {};
  ura_transloading_callback trans_cb = nullptr;
  void* trans_user = nullptr;
  ura_movie_info last_info{};
  // Media facts.
  int width = 64, height = 32, rate = 44100, channels = 2;
  // PCM handed out by get_audio_data, and the lengths it answered.
  std::vector<uint8_t> pcm;
  // Must stay at or below pcm.size(), because the unsigned subtraction in the audio entry would
  // wrap; reset it when putting in a shorter pcm.
  size_t pcm_at = 0;
  std::vector<int> audio_reads;
  // The frame handed out once by get_video_data.
  std::vector<uint8_t> frame;
  bool frame_ready = false;
  // How often the core asked for the still picture; run at each ask.
  std::atomic<int> still_shows{0};
  std::function<void()> on_show_still;

  void call(const std::string& c) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(c);
  }
  // Swapping empties the log under the lock, so each result holds just the calls made since the
  // previous take.
  std::vector<std::string> take_calls() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    out.swap(calls);
    return out;
  }
  // A notification as the library raises it: to the callback of the new state.
  void notify(int old_state, int new_state, int error) {
    // Runs without holding mu, so the callback may call back into the table, whose entries lock mu
    // to log. A state with no callback is skipped.
    if (ura_state_change_callback cb = state_cb[new_state]) cb(old_state, new_state, state_user[new_state], error);
  }
  void transloading(int marker) {
    if (trans_cb) trans_cb(marker, trans_user);
  }
  void render(int id) {
    if (ura_render_callback cb = render_cb[id]) cb(render_user[id]);
  }
};

inline FakeUra*& fake_ptr() {
  static FakeUra* f = nullptr;
  return f;
}
inline FakeUra& fake() { return *fake_ptr(); }

// Entries are matched to the members of yvp_ura_calls by position, so their order matters. Each
// looks up fake() when called, so a test can swap the FakeUra while the table stays the same.
inline const yvp_ura_calls& fake_calls() {
  static const yvp_ura_calls calls{
      [](const char* path) {
        fake().call(std::string("init:") + (path ? path : ""));
        return 0;
      },
      [](const char* url) {
        fake().call(std::string("load:") + url);
        return fake().load_result;
      },
      [](const ura_movie_info* info) {
        fake().last_info = *info;
        // A url of "a" with task_id 7 is logged as "movie:a:7".
        fake().call(std::string("movie:") + info->url + ":" + std::to_string(info->task_id));
        return fake().load_result;
      },
      [](const char* cid) {
        fake().call(std::string("cid:") + cid);
        return fake().load_result;
      },
      [] {
        fake().call("close");
        return fake().close_result;
      },
      [] {
        fake().call("play");
        return fake().play_result;
      },
      [] {
        fake().call("pause");
        return 0;
      },
      [](int64_t s) {
        fake().call("seek:" + std::to_string(s));
        return 0;
      },
      [](int state, ura_state_change_callback cb, void* user) {
        // Registrations are stored but not logged, so they don't appear in take_calls().
        fake().state_cb[state] = cb;
        fake().state_user[state] = user;
        return 0;
      },
      [](int id, ura_render_callback cb, void* user) {
        fake().render_cb[id] = cb;
        fake().render_user[id] = user;
        return 0;
      },
      [] {
        fake().call("clear_render");
        for (auto& cb : fake().render_cb) cb = nullptr;
      },
      [](ura_transloading_callback cb, void* user) {
        fake().trans_cb = cb;
        fake().trans_user = user;
        return 0;
      },
      [](int64_t* out) {
        *out = (int64_t{7} << 32) | 12;
        return 0;
      },
      [](int64_t* out) {
        *out = 95;
        return 0;
      },
      [](int* out) {
        *out = fake().width;
        return 0;
      },
      [](int* out) {
        *out = fake().height;
        return 0;
      },
      [](int* out) {
        *out = fake().rate;
        return 0;
      },
      [](int* out) {
        *out = fake().channels;
        return 0;
      },
      [](int64_t* out) {
        *out = int64_t{5} << 32;
        return 0;
      },
      [](uint32_t* out) {
        *out = 300;
        return 0;
      },
      [](int* out) {
        *out = 42;
        return 0;
      },
      [](int64_t* out) {
        *out = 61;
        return 0;
      },
      [](uint8_t** data, int* size) {
        FakeUra& f = fake();
        if (f.frame_ready) {
          // Cleared on hand-out, so the next ask gets null and size 0 until a test sets it again.
          // The pointer refers into frame itself, so frame must not change while it is in use.
          f.frame_ready = false;
          *data = f.frame.data();
          *size = static_cast<int>(f.frame.size());
        } else {
          *data = nullptr;
          *size = 0;
        }
        return 0;
      },
      [](uint8_t* buffer, int maximum, int* length) {
        FakeUra& f = fake();
        // With 10 bytes of pcm, pcm_at at 8 and a maximum of 4, this gives 2; the next read gives
        // 0, still with result 0.
        const size_t n = std::min(static_cast<size_t>(maximum), f.pcm.size() - f.pcm_at);
        if (n) std::memcpy(buffer, f.pcm.data() + f.pcm_at, n);
        f.pcm_at += n;
        *length = static_cast<int>(n);
        f.audio_reads.push_back(*length);
        return 0;
      },
      [] {
        // Counted before the hook runs, so the hook sees its own ask included.
        fake().still_shows.fetch_add(1);
        if (fake().on_show_still) fake().on_show_still();
        return 1;
      },
  };
  return calls;
}

// "yvp.volume" and friends kept in memory.
inline std::map<std::string, int32_t>& settings() {
  // Lasts for the whole process, so values carry over between tests unless cleared.
  static std::map<std::string, int32_t> s;
  return s;
}
inline const yvp_settings_calls& fake_settings() {
  static const yvp_settings_calls calls{
      [](const char* key, int32_t* value) {
        auto it = settings().find(key);
        if (it == settings().end()) {
          settings()[key] = *value;  // the caller's default is stored
          return int32_t{0};
        }
        *value = it->second;
        return int32_t{0};
      },
      [](const char* key, int32_t value) {
        settings()[key] = value;
        return int32_t{0};
      },
  };
  return calls;
}

}  // namespace yvptest
