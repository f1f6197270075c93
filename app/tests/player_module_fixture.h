/*
 * Runs the real player module with its edges replaced, so a test can steer an activation step by
 * step. An outside call lands in the shared PlayerOutside record, where the test sets the
 * immediate result beforehand and later runs the stored callbacks itself. Title builds the
 * catalogue data that answer() hands to the last request, while lib() plays the library's
 * notifications. The usual order is activate, answer for an online title, prepare, then inactivate
 * and close_core. Most helpers pump before returning, so posted work is done when the test looks.
 */
#pragma once
// The player module under test: the application's registry started for real
// (play history, statistics, system events, scheduler) over the task manager
// on a temporary home, the toolkit on a stand-in delegate, the player core
// over a stand-in player library, and the module's outside calls (catalogue
// requests, message windows, leaving, network, capability, task URLs)
// answered by the test.
#include <thread>

#include "app/core/app_module.h"
#include "app/core/app_module_scheduler.h"
#include "app/core/stat.h"
#include "app/core/system_event.h"
#include "app/data/history.h"
#include "app/data/movie_data.h"
#include "app/data/movie_data_movie_info.h"
#include "app/player/player.h"
#include "app/player/player_controlbar.h"
#include "app/player/player_headbar.h"
#include "app/tests/core_fixture.h"
#include "app/tests/local_fixture.h"
#include "player/tests/yvp_fake.h"
#include "runtime/common/clock.h"

namespace apptest {

// Holds both what the module asked for and what it is told. The defaults let an online activation
// through without a warning: the cellular dialog comes up with network 2.
struct PlayerOutside {
  struct Request {
    uint32_t iid;
    void* user;
    uint32_t movie;
    int32_t episode;
    int (*callback)(movie_data_callback_param*);
  };
  std::vector<Request> requests;
  // What the request call returns at once. The request is recorded in either case, so a refused
  // one also appears in the list.
  int request_result = 0;
  struct Msg {
    std::string title, text;
    int (*callback)(int, void*);
    void* data;
  };
  std::vector<Msg> msgs;
  // 0 means the window was shown and its message kept. Another value refuses it, and then nothing
  // is added to msgs.
  int msg_result = 0;
  int leaves = 0;
  int network = 1;
  int capability = 3;
  std::map<uint32_t, std::string> task_urls;
};

inline PlayerOutside& outside() {
  static PlayerOutside o;
  return o;
}

inline const player_outside_calls& fake_outside() {
  // The entries are matched by position, so their order must follow the members of
  // player_outside_calls.
  static const player_outside_calls c = {
      [](uint32_t iid, void* user, uint32_t movie, int32_t episode, int (*cb)(movie_data_callback_param*)) {
        outside().requests.push_back({iid, user, movie, episode, cb});
        return outside().request_result;
      },
      [](const char* title, const char* text, int (*cb)(int, void*), void* data) {
        if (outside().msg_result == 0) outside().msgs.push_back({title, text, cb, data});
        return outside().msg_result;
      },
      [] {
        ++outside().leaves;
        return 0;
      },
      [] { return outside().network; },
      [](int, int* out) {
        *out = outside().capability;
        return 0;
      },
      [](uint32_t id) -> const char* {
        auto it = outside().task_urls.find(id);
        // The returned text points into the map, so it holds only as long as the test leaves that
        // entry alone.
        return it == outside().task_urls.end() ? nullptr : it->second.c_str();
      },
      [] { return kx_clock_ms(); },
  };
  return c;
}

// A catalogue title: episodes of parts, each part with play URLs for the given levels.
struct Title {
  movie_data_movie_info movie{};
  std::vector<std::unique_ptr<movie_data_movie_episode_info>> episodes;  // lists hold their own address
  Title(uint32_t id, uint32_t episode_count, uint32_t parts, std::vector<uint32_t> levels = {1, 2, 3},
        uint32_t trailertime = 0) {
    movie.movie_id = id;
    movie.episode_count = episode_count;
    movie.can_be_downloaded = 1;
    vstring_copy_from_cstr(&movie.title, "Fixture", 7);
    for (uint32_t e = 0; e < episode_count; ++e) {
      episodes.push_back(std::make_unique<movie_data_movie_episode_info>());
      movie_data_movie_episode_info& ep = *episodes.back();
      ep.movie_id = id;
      ep.episode_index = e;
      ep.trailertime = trailertime;
      // Titles count from 1 and indexes from 0, so episode index 1 is "E2".
      const std::string et = "E" + std::to_string(e + 1);
      vstring_copy_from_cstr(&ep.episode_title, et.c_str(), static_cast<uint32_t>(et.size()));
      for (uint32_t i = 0; i < parts; ++i) {
        auto* part = movie_data_entry_new<movie_data_movie_part_info>();
        part->movie_id = id;
        part->episode_index = e;
        part->part_index = i;
        // Slots are filled from 0 whatever the level numbers are: levels {3} puts level 3 in slot
        // 0. The list must not be longer than the part's array of levels.
        uint32_t at = 0;
        for (uint32_t level : levels) {
          const std::string url = url_of(e, i, level);
          part->levels[at].display_level = level;
          vstring_copy_from_cstr(&part->levels[at].play_url, url.c_str(), static_cast<uint32_t>(url.size()));
          ++at;
        }
        movie_data_list_push(&ep.parts, part);
      }
    }
  }
  // The strings and part lists were filled through library calls, so they are cleaned explicitly,
  // before the members that hold them go away.
  ~Title() {
    movie_data_movie_info_clean(&movie);
    for (auto& e : episodes) movie_data_movie_episode_info_clean(e.get());
  }
  // Built from the zero-based indexes, so episode 1, part 1, level 1 ends in "e1p1l1.flv" and a
  // test can read the choice straight from the loaded address.
  static std::string url_of(uint32_t episode, uint32_t part, uint32_t level) {
    return "http://vod.test/e" + std::to_string(episode) + "p" + std::to_string(part) + "l" + std::to_string(level) +
           ".flv";
  }
};

class PlayerTest : public LocalTest {
 protected:
  void SetUp() override {
    LocalTest::SetUp();
    yvptest::fake_ptr() = new yvptest::FakeUra;
    duration() = 95;
    // Static because the library is given its address. It is set up once, but the length is read
    // through duration() at each call, so a test can change it at any time.
    static yvp_ura_calls calls = [] {
      yvp_ura_calls c = yvptest::fake_calls();
      // The media's length is known once it opened.
      c.get_file_len_by_second = [](int64_t* out) {
        *out = duration();
        return 0;
      };
      return c;
    }();
    yvp_set_ura_calls_for_test(&calls);
    yvptest::settings().clear();
    yvp_set_settings_calls_for_test(&yvptest::fake_settings());
    reports().clear();
    stat_set_reporter(capture);
    // Reset before the module starts, since the record is static and would carry answers over from
    // the test before.
    outside() = PlayerOutside{};
    player_set_outside_calls_for_test(&fake_outside());
    // Clears flags that outlive a module, such as the cellular warning having been given; without
    // this, results would depend on the order of the tests.
    player_reset_process_state_for_test();
    ASSERT_EQ(0, app_module_create());
    ASSERT_EQ(0, app_module_init());
    player_init_table(320, 480);
    ASSERT_EQ(0, player_create(&player_));
    ASSERT_EQ(0, player_init(player_));
  }
  void TearDown() override {
    if (active_) inactivate();
    close_core();
    player_destroy(player_);
    app_module_uninit();
    app_module_destroy();
    pump();
    if (g_player_wnd) destroy_window(g_player_wnd);
    player_reset_process_state_for_test();
    player_set_outside_calls_for_test(nullptr);
    stat_set_reporter(nullptr);
    yvp_set_settings_calls_for_test(nullptr);
    yvp_set_ura_calls_for_test(nullptr);
    delete yvptest::fake_ptr();
    yvptest::fake_ptr() = nullptr;
    LocalTest::TearDown();
  }

  // The library as it raises a notification from its own thread.
  void lib(int old_state, int new_state, int error = 0) {
    // The notification comes from another thread, as the module must expect. The join makes sure
    // it has been raised before pump() delivers its effects on the test's thread.
    std::thread([=] { yvptest::fake().notify(old_state, new_state, error); }).join();
    pump();
  }
  static int64_t& duration() {
    static int64_t d = 95;
    return d;
  }
  // A core left closing finishes: closing, then idle.
  void close_core() {
    // Nothing to do when the close has finished and no activation waits for it. Otherwise both
    // notifications are sent, which also lets a waiting activation go on.
    if (g_player_flag_yvp_closed_finish == 1 && !g_player_activate_flag) return;
    lib(3, 14);
    lib(14, 2);
  }
  yvp_player* core() { return player_->playwnd ? player_->playwnd->core : nullptr; }
  int state() { return core() ? yvp_get_state(core()) : -1; }

  int activate(uint32_t kind, uint32_t id = 0, int32_t episode = 0, const std::string& path = "",
               const std::string& name = "") {
    player_activate_param p;
    p.kind = kind;
    p.id = id;
    p.episode = episode;
    p.path = path;
    p.name = name;
    // Set before the call and whatever it returns, so TearDown also leaves an activation that
    // failed or is still waiting.
    active_ = true;
    const int rc = player_activate(player_, &p);
    pump();
    return rc;
  }
  int inactivate() {
    active_ = false;
    // With nothing loaded the library is idle: the close finishes at once.
    const int saved = yvptest::fake().close_result;
    if (!g_player_flag_yvp_load_yet) yvptest::fake().close_result = 1;
    const int rc = player_inactivate(player_);
    pump();
    // Put back because a test may have chosen its own close result, which must not be lost to the
    // idle case above.
    yvptest::fake().close_result = saved;
    return rc;
  }
  // Answers the last catalogue request with an episode of the title.
  int answer(const Title& t, uint32_t episode, int32_t status = 0) {
    EXPECT_FALSE(outside().requests.empty());
    // The expectation above records a failure but does not stop the test, so this return keeps
    // back() from being called on an empty list.
    if (outside().requests.empty()) return -1;
    // A copy, because the callback may issue another request, and growing the vector would
    // invalidate a reference.
    const PlayerOutside::Request r = outside().requests.back();
    movie_data_callback_param param{};
    param.status = status;
    param.iid = r.iid;
    param.page = r.user;
    param.result = const_cast<movie_data_movie_info*>(&t.movie);
    param.episode = const_cast<movie_data_movie_episode_info*>(t.episodes.at(episode).get());
    const int rc = r.callback(&param);
    pump();
    return rc;
  }
  // Opening, prepared, and the state the prepared state asked for.
  void prepare() {
    lib(11, 3);
  }
  std::vector<std::string> lib_calls() { return yvptest::fake().take_calls(); }
  // Empties the recorded calls as it searches, so a second call in a row returns an empty string.
  // When there are several loads, the latest one is returned.
  std::string last_load() {
    std::string out;
    for (const std::string& c : lib_calls())
      if (c.rfind("load:", 0) == 0 || c.rfind("movie:", 0) == 0) out = c;
    return out;
  }
  system_event* hub() {
    system_event* h = nullptr;
    app_module_get_system_event(&h);
    return h;
  }
  history* hist() {
    void* h = nullptr;
    app_module_get_history(&h);
    return static_cast<history*>(h);
  }
  // Statistics actions of type 201 as 32-bit words, by sub-type.
  std::vector<std::vector<uint32_t>> stats(int32_t sub_type) {
    std::vector<std::vector<uint32_t>> out;
    for (const Report& r : reports()) {
      if (r.type != 201 || r.sub_type != sub_type) continue;
      // Only whole words are kept: 10 bytes would give 2 words and drop the last 2 bytes. Copying
      // also avoids reading the byte buffer as integers at an unaligned address.
      std::vector<uint32_t> words(r.data.size() / 4);
      std::memcpy(words.data(), r.data.data(), words.size() * 4);
      out.push_back(words);
    }
    return out;
  }

  player_module* player_ = nullptr;
  bool active_ = false;
};

}  // namespace apptest
