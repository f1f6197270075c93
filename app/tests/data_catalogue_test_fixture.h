#pragma once
// The catalogue layer against the fixture catalogue on loopback: nginx with
// the generated documents and the dynamic stand-ins, the task manager's small
// transfers made for real on loopback, the UI thread pumped by the test and
// the manual clock moved by hand.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/task_manager/task_manager.h"
#include "app/core/app_module_scheduler.h"
#include "app/core/app_work.h"
#include "app/data/last_modify.h"
#include "app/data/movie_data.h"
#include "app/data/movie_data_movie_info.h"
#include "app/tests/data_fixture.h"
#include "evm/build_em/ev_task_manager.h"
#include "evm/em_asyn_frame/em_asyn_frame.h"
#include "evm/ev_interface/ev_interface.h"
#include "evm/scheduler/scheduler.h"
#include "evm/tests/fake_engine.h"
#include "platform/device.h"
#include "runtime/common/identity.h"
#include "runtime/common/settings.h"
#include "runtime/interface/file.h"
#include "runtime/interface/network.h"
#include "testing/support/catalogue.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"
#include "toolkit/ios_interface/paths.h"
#include "toolkit/tests/delegate_fixture.h"

namespace apptest {

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// What a page's callback saw, copied while it ran.
struct Delivery {
  int32_t status = -1;
  uint32_t iid = 0;
  void* page = nullptr;
  bool has_result = false;
  bool has_request = false;
  uint32_t movie_id = 0;       // detail, episode list, pay information, poster
  int32_t episode_index = -2;  // type 6: the episode found
  std::string text;            // poster path; pay information text; first tab title
};

class CatalogueLayerTest : public kxtest::DelegateTest {
 public:
  static inline std::vector<Delivery> got;
  static inline int answer = 0;  // what the page's callback answers
  // Runs inside the callback, before the answer (for reading borrowed records).
  static inline std::function<void(movie_data_callback_param*)> inspect;
  static inline uint64_t now_s = 1'800'000'000;
  static inline std::vector<std::string> browser_urls;
  static inline std::vector<uint32_t> browser_types;

  static int on_document(movie_data_callback_param* p) {
    Delivery d;
    d.status = p->status;
    d.iid = p->iid;
    d.page = p->page;
    d.has_result = p->result != nullptr;
    d.has_request = p->request != nullptr;
    if (p->episode) d.episode_index = static_cast<int32_t>(p->episode->episode_index);
    if (inspect) inspect(p);
    got.push_back(d);
    return answer;
  }
  static int on_detail(movie_data_callback_param* p) {
    Delivery d;
    d.status = p->status;
    d.page = p->page;
    d.has_result = p->result != nullptr;
    d.has_request = p->request != nullptr;
    if (p->result) d.movie_id = static_cast<movie_data_movie_info*>(p->result)->movie_id;
    if (p->episode) d.episode_index = static_cast<int32_t>(p->episode->episode_index);
    got.push_back(d);
    return answer;
  }
  static int on_poster(movie_data_callback_param* p) {
    Delivery d;
    d.status = p->status;
    d.page = p->page;
    if (auto* r = static_cast<movie_data_poster_result*>(p->result)) {
      d.has_result = true;
      d.movie_id = r->movie_id;
      d.episode_index = r->episode_index;
      if (const char* s = vstring_cstr(&r->path)) d.text = s;
    }
    got.push_back(d);
    return answer;
  }
  static int on_pay(movie_data_callback_param* p) {
    Delivery d;
    d.status = p->status;
    if (auto* r = static_cast<movie_data_movie_pay_info*>(p->result)) {
      d.has_result = true;
      d.movie_id = r->movie_id;
      d.episode_index = static_cast<int32_t>(r->pay_type);
      if (const char* s = vstring_cstr(&r->info)) d.text = s;
    }
    got.push_back(d);
    return answer;
  }

 protected:
  static void SetUpTestSuite() {
    // A helper process works against its parent's catalogue.
    if (const char* given = std::getenv("KX_APP_TEST_CATALOGUE")) {
      given_base_ = given;
      ok_ = true;
      return;
    }
    cat_ = new kxtest::Catalogue();
    std::string error;
    ok_ = cat_->start(R"({"1004": [1, 0]})", &error);
    if (!ok_) std::fprintf(stderr, "%s\n", error.c_str());
  }
  static void TearDownTestSuite() {
    delete cat_;
    cat_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(ok_);
    DelegateTest::SetUp();
    saved_ = plat::Device::shared().config();
    plat::Config c = saved_;
    const char* shared = std::getenv("KX_APP_TEST_DOCS");
    ASSERT_TRUE(c.set("KX_DOCUMENTS_DIR", shared ? shared : docs_.path()));
    plat::Device::shared().configure(c);
    launch();
    ASSERT_TRUE(launched_);
    settle();
    ASSERT_EQ(0, init_resource_path());
    settings_initialize();
    kx_set_free_disk_source(plenty_of_space);
    kx_uninit_network();
    if (real_engine()) {
      iev_register_table(iev_engine_table());
      tm_use_peer_ports(0, 0);  // no fixed peer ports in tests
    } else {
      fake::install();
      fake::engine().live_http = true;
    }
    const std::string h = get_home_path();
    ASSERT_EQ(0, evm_init(h.c_str(), uint32_t(h.size())));
    set_base(base());
    if (!offline()) {
      ASSERT_EQ(0, evm_init_network(7));
      ASSERT_TRUE(pump_until([] { return em_call([] { return em_network_state(); }) == 2; }));
    }
    got.clear();
    answer = 0;
    inspect = nullptr;
    now_s = 1'800'000'000;
    browser_urls.clear();
    browser_types.clear();
    movie_data_set_time_source_for_test([] { return now_s; });
    calls_ = app_module_scheduler_calls();
    calls_.page_browser_create = [](page_browser** out) {
      *out = reinterpret_cast<page_browser*>(&browser_urls);
      return 0;
    };
    calls_.page_browser_activate = [](page_browser*, const char* url, const char* title, const char*, uint32_t type,
                                      browser_link_handler, uint32_t, const char* top) {
      browser_urls.emplace_back(url ? url : "");
      browser_types.push_back(type);
      EXPECT_EQ(nullptr, title);
      EXPECT_EQ(nullptr, top);
      return 0;
    };
    app_module_scheduler_set_calls(&calls_);
    ASSERT_EQ(0, movie_data_create());
    ASSERT_EQ(0, movie_data_init());
    mark();
  }
  void TearDown() override {
    if (ok_) {
      movie_data_uninit();
      movie_data_destroy();
      movie_data_set_time_source_for_test(nullptr);
      app_module_scheduler_set_calls(nullptr);
      evm_uninit();
      if (real_engine()) {
        iev_register_table(nullptr);
      } else {
        fake::http_join();
        fake::uninstall();
      }
      // Events still queued end here (their parameters are freed).
      for (int i = 0; i < 10; ++i) loop().run_once(0);
      EXPECT_EQ(0, app_work_outstanding());
      kx_set_free_disk_source(nullptr);
      kx_uninit_network();
      settings_uninitialize();
      uninit_resource_path();
      plat::Device::shared().configure(saved_);
    }
    DelegateTest::TearDown();
  }

  virtual bool real_engine() const { return false; }
  virtual bool offline() const { return false; }

  static int plenty_of_space(const char*, uint32_t* kb) {
    *kb = 1u << 30;
    return 0;
  }
  static void set_base(const std::string& base) {
    ASSERT_EQ(0, evm_settings_set_str_item("ui.server.catalogue", base.c_str()));
    ASSERT_EQ(0, evm_settings_set_str_item("ui.server.movie_location", base.c_str()));
    ASSERT_EQ(0, evm_settings_set_str_item("ui.server.pay", base.c_str()));
  }

  // Moves the clocks and pumps both threads until done() holds (bounded).
  bool pump_until(const std::function<bool()>& done) {
    return clock_passes_until(done, [this] { loop().run_once(5); });
  }
  // Waits for n deliveries in all and nothing outstanding.
  bool wait_for(size_t n) {
    const bool ok = pump_until([n] { return got.size() >= n && app_work_outstanding() == 0; });
    EXPECT_TRUE(ok) << "deliveries " << got.size() << " outstanding " << app_work_outstanding();
    return ok;
  }
  // One request to delivery: its start code must be 0.
  Delivery fetch(int (*op)(const movie_data_request*, movie_data_result_callback), const movie_data_request& r,
                 movie_data_result_callback cb = on_document) {
    const size_t before = got.size();
    EXPECT_EQ(0, op(&r, cb));
    if (!wait_for(before + 1)) return {};
    return got.back();
  }

  // nginx's log from the last mark: the request lines and their statuses.
  void mark() { log_mark_ = cat_ ? cat_->nginx().access_log_lines().size() : 0; }
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    // The log is written as the request ends; give it a moment.
    if (!cat_) return out;
    const auto lines = cat_->nginx().access_log_lines();
    for (size_t i = log_mark_; i < lines.size(); ++i) {
      // "<connection> <n> <status> <bytes> GET <uri> HTTP/1.1"
      std::string l = lines[i];
      size_t at = 0;
      for (int f = 0; f < 2; ++f) at = l.find(' ', at) + 1;
      const std::string status = l.substr(at, 3);
      const size_t get = l.find("GET ");
      const size_t end = l.rfind(" HTTP/");
      std::string target = get == std::string::npos ? l : l.substr(get + 4, end - get - 4);
      // The engine may send the whole address in the request line.
      if (target.compare(0, base().size(), base()) == 0) target.erase(0, base().size());
      out.push_back(status + " " + target);
    }
    mark();
    return out;
  }

  std::string tmp() const { return get_temporary_path(); }
  std::string home() const { return get_home_path(); }
  static std::string base() { return cat_ ? cat_->base() : given_base_; }
  std::string suffix() const {
    return std::string("?ver=1.1.1.35&peerid=") + evm_get_peerid() + "&ios=" + get_os_text();
  }
  static std::string get_os_text() {
    char os[256] = {};
    kx_get_os(os, sizeof os);
    return os;
  }

  static movie_data_request req(uint32_t use_cache = 0) {
    movie_data_request r{};
    r.use_cache = use_cache;
    r.iid = 77;
    r.page = reinterpret_cast<void*>(uintptr_t{0x5a5a});
    r.episode_index = -1;
    return r;
  }
  // Main frame, home page and the channel frame of tab 1 in the store.
  void load_frames() {
    ASSERT_EQ(0, fetch(movie_data_get_main_frame, req()).status);
    ASSERT_EQ(0, fetch(movie_data_get_home_page_frame, req()).status);
    movie_data_request r = req();
    r.tab_index = 1;
    ASSERT_EQ(0, fetch(movie_data_get_query_result_page_frame, r).status);
  }

  static inline kxtest::Catalogue* cat_ = nullptr;
  static inline bool ok_ = false;
  static inline std::string given_base_;
  kxtest::TempDir docs_;
  plat::Config saved_;
  app_module_calls calls_{};
  size_t log_mark_ = 0;
};

}  // namespace apptest
