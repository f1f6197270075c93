/*
 * Lets tests drive the module scheduler without real screens and see what it did. CoreTest
 * installs a table of fake screen calls and a capturing reporter; the scheduler's calls then land
 * in one shared log, and its user-action records in another list. A test can make a named call
 * fail by putting a code in the fail map, then read the log, the records and the scheduler's own
 * fields. Both stores are process-wide, so SetUp empties them before each test.
 */
#pragma once
// Shared pieces of the application-core tests: a runtime with the toolkit's
// allocators, a captured user-action reporter, and fake screen modules that
// log their calls and fail on demand.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "app/core/app_module.h"
#include "app/core/app_module_scheduler.h"
#include "app/core/stat.h"
#include "testing/support/runtime_fixture.h"
#include "toolkit/eui/eui_thread.h"
#include "toolkit/ios_interface/widget_view.h"
#include "toolkit/widget/eui_mtree.h"

namespace apptest {

struct Report {
  int32_t type;
  int32_t sub_type;
  // A copy of the bytes, so a record stays readable after the sender's buffer is gone.
  std::vector<uint8_t> data;
};

inline std::vector<Report>& reports() {
  static std::vector<Report> r;
  return r;
}

// Null data is stored as an empty record whatever length came with it, so no byte is read through
// a null pointer.
inline int32_t capture(int32_t type, int32_t sub_type, const void* data, uint32_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  reports().push_back({type, sub_type, std::vector<uint8_t>(p, p + (p ? length : 0))});
  return 0;
}

// The fake modules: each call is logged as "name" (with a detail where it
// matters); a call named in fail() returns its code.
struct Fakes {
  std::vector<std::string> log;
  // Call name to the code it returns. An entry stays in force until the test removes it, so it
  // also affects later calls of that name.
  std::map<std::string, int> fail;
  std::vector<movie_detail_open_param> detail_inactivated;
  std::vector<std::string> browser_urls;
  // Counts objects made and does not go down when one is freed, so each fake object holds a
  // different number.
  int objects = 0;

  // The call is logged before the failure is looked up, so a failing call shows in the log too.
  int call(const std::string& name) {
    log.push_back(name);
    auto it = fail.find(name);
    return it == fail.end() ? 0 : it->second;
  }
  // The screen object is really a heap int behind a cast pointer, so nothing may read it as its
  // screen type. A scripted failure leaves *out untouched and allocates nothing.
  template <typename T>
  int make(const std::string& name, T** out) {
    if (int rc = call(name)) return rc;
    *out = reinterpret_cast<T*>(new int(++objects));
    return 0;
  }
  // The pointer is cast back to int* because that is what make() allocated. On a scripted failure
  // nothing is deleted and the caller still owns the object.
  template <typename T>
  int free_obj(const std::string& name, T* p) {
    if (int rc = call(name)) return rc;
    delete reinterpret_cast<int*>(p);
    return 0;
  }
};

inline Fakes& fakes() {
  static Fakes f;
  return f;
}

// The entries are matched to the table's members by position, so they must keep the order of
// app_module_calls; swapping two with the same signature would still compile. The table is static
// because the scheduler is handed its address.
inline const app_module_calls& fake_calls() {
  static const app_module_calls c = {
      [](page_loading** o) { return fakes().make("loading_create", o); },
      [](page_loading*) { return fakes().call("loading_init"); },
      [](page_loading*) { return fakes().call("loading_activate"); },
      [](page_loading*) { return fakes().call("loading_inactivate"); },
      [](page_loading*) { return fakes().call("loading_uninit"); },
      [](page_loading* p) { return fakes().free_obj("loading_destroy", p); },
      [](player_module** o) { return fakes().make("player_create", o); },
      [](player_module*) { return fakes().call("player_init"); },
      [](player_module*, const player_activate_param*) { return fakes().call("player_activate"); },
      [](player_module*) { return fakes().call("player_inactivate"); },
      [](player_module*) { return fakes().call("player_uninit"); },
      [](player_module* p) { return fakes().free_obj("player_destroy", p); },
      [](local_module** o) { return fakes().make("local_create", o); },
      [](local_module*) { return fakes().call("local_init"); },
      [](local_module*, const void*) { return fakes().call("local_activate"); },
      [](local_module*) { return fakes().call("local_inactivate"); },
      [](local_module*) { return fakes().call("local_uninit"); },
      [](local_module* p) { return fakes().free_obj("local_destroy", p); },
      [](app_main_wnd** o) { return fakes().make("wnd_create", o); },
      [](app_main_wnd*, app_main_page_states*) { return fakes().call("wnd_activate"); },
      [](app_main_wnd*, app_main_page_states* s) {
        // Marks the page state as saved before the result is chosen, so it is set even when the
        // inactivation is told to fail.
        s->valid = 1;
        return fakes().call("wnd_inactivate");
      },
      [](app_main_wnd* p) { return fakes().free_obj("wnd_destroy", p); },
      [](app_main_wnd*) -> WINDOW* { return nullptr; },
      [](WINDOW*) { return fakes().call("update_check"); },
      [](page_movie_detail** o) { return fakes().make("detail_create", o); },
      [](page_movie_detail*, movie_detail_open_param*) { return fakes().call("detail_activate"); },
      [](page_movie_detail*, movie_detail_open_param* p) {
        // Copies the parameter as the scheduler passed it, also when the call then fails.
        fakes().detail_inactivated.push_back(*p);
        return fakes().call("detail_inactivate");
      },
      [](page_movie_detail* p) { return fakes().free_obj("detail_destroy", p); },
      [](page_browser** o) { return fakes().make("browser_create", o); },
      [](page_browser*, const char* url, const char*, const char*, uint32_t, browser_link_handler, uint32_t,
         const char*) {
        fakes().browser_urls.emplace_back(url);
        return fakes().call("browser_activate");
      },
      [](page_browser*, browser_open_param*) { return fakes().call("browser_deactivate"); },
      [](page_browser* p) { return fakes().free_obj("browser_destroy", p); },
  };
  return c;
}

// A started runtime and toolkit allocators, the fakes in place, and the
// reporter captured.
class CoreTest : public kxtest::RuntimeTest {
 protected:
  // The stores are emptied before the reporter and the fake table go in, so a test starts with no
  // failure codes, calls or records left from the one before.
  void SetUp() override {
    RuntimeTest::SetUp();
    eui_thread_init();
    eui_mtree_alloctor_init();
    init_top_level_win_queue();
    fakes() = Fakes{};
    reports().clear();
    stat_set_reporter(capture);
    app_module_scheduler_set_calls(&fake_calls());
  }
  // The registry is stopped and destroyed while the fakes are still installed: objects made by the
  // fakes are plain ints, and the real destroy calls must not get them. The rest is undone in
  // reverse order of SetUp. A test that made no registry just gets error codes here, which are
  // ignored.
  void TearDown() override {
    app_module_uninit();
    app_module_destroy();
    app_module_scheduler_set_calls(nullptr);
    stat_set_reporter(nullptr);
    uninit_top_level_win_queue();
    eui_mtree_alloctor_uninit();
    eui_thread_uninit();
    RuntimeTest::TearDown();
  }
  // The registry started with every default module.
  app_module_scheduler* start_registry() {
    // EXPECT is used because ASSERT cannot return from a function with a result; after a failure
    // the caller may get null.
    EXPECT_EQ(0, app_module_create());
    EXPECT_EQ(0, app_module_init());
    app_module_scheduler* s = nullptr;
    EXPECT_EQ(0, app_module_get_module_scheduler(&s));
    return s;
  }
  // Empties the log as it reads it, so the next check sees just the calls made since.
  std::vector<std::string> take_log() {
    auto l = fakes().log;
    fakes().log.clear();
    return l;
  }
};

// The click records captured so far, as their code words.
inline std::vector<uint32_t> click_codes() {
  std::vector<uint32_t> out;
  for (const Report& r : reports()) {
    // Other records are skipped, including ones of the right type whose size is not 16 bytes.
    if (r.type != 201 || r.sub_type != 1 || r.data.size() != 16) continue;
    uint32_t code;
    // The code word is at offset 4. On a little-endian machine the bytes 02 01 01 04 read as
    // 0x04010102: target 2, module left 1, 1 for a switch (2 for a close), then 4.
    std::memcpy(&code, r.data.data() + 4, 4);
    out.push_back(code);
  }
  return out;
}

}  // namespace apptest
