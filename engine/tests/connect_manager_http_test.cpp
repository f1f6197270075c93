// The connect manager with real HTTP pipes against two nginx mirrors on
// loopback, one of which answers 503 to everything; a small harness hands
// ranges to the pipes as the range dispatcher would.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <thread>

#include "engine/connect_manager/connect_manager.h"
#include "engine/tests/cm_range_harness.h"
#include "engine/tests/http_pipe_fixture.h"
#include "runtime/common/clock.h"
#include "testing/support/servers.h"
#include "testing/support/temp_dir.h"

namespace enginetest {
namespace {

class ConnectManagerHttp : public HttpPipe {
 protected:
  void SetUp() override {
    HttpPipe::SetUp();
    std::mt19937 gen(11);
    source_.resize((6u << 20) + 1234);
    for (char& c : source_) c = char(gen());
    ASSERT_TRUE(kxtest::write_file(dir_.file("file.bin"), source_));
    std::string error;
    ASSERT_TRUE(good_.start(kxtest::NginxOptions{dir_.path(), "", "", 1000}, &error)) << error;
    ASSERT_TRUE(busy_.start(kxtest::NginxOptions{dir_.path(), "location / { return 503; }\n", "", 1000}, &error))
        << error;
  }
  void TearDown() override {
    if (manager_) {
      EXPECT_TRUE(on_frame([this] { cm_uninit_connect_manager(manager_.get()); }));
      EXPECT_TRUE(kxtest::wait_until([] {
        uint32_t n = 1;
        EXPECT_TRUE(on_frame([&] { n = http_pipe_count(); }));
        return n == 0;
      }));
      manager_.reset();
    }
    EXPECT_TRUE(on_frame([] { uninit_connect_manager_module(); }));
    set_engine_upcall_hooks(nullptr);
    HttpPipe::TearDown();
  }
  std::string url(const kxtest::Nginx& n) { return "http://127.0.0.1:" + std::to_string(n.port()) + "/file.bin"; }

  kxtest::TempDir dir_;
  kxtest::Nginx good_;
  kxtest::Nginx busy_;
  std::string source_;
  std::unique_ptr<connect_manager> manager_;
};

TEST_F(ConnectManagerHttp, BusyMirrorIsRetriedWhileTheOtherFinishesTheFile) {
  cmtest::RangeHarness harness(source_.size(), 32);
  harness.keep_in_memory();
  const engine_upcall_hooks hooks = cmtest::RangeHarness::hooks();
  set_engine_upcall_hooks(&hooks);
  manager_ = std::make_unique<connect_manager>();
  static int owner_word = 0;
  const std::string origin = url(good_);
  const std::string mirror = url(busy_);
  ASSERT_TRUE(on_frame([&] {
    ASSERT_EQ(0, init_connect_manager_module());
    ASSERT_EQ(0, cm_init_connect_manager(manager_.get(), reinterpret_cast<data_manager*>(&owner_word), nullptr));
    harness.attach(manager_.get());
    resource* res = nullptr;
    ASSERT_EQ(0, cm_add_origin_server_resource(manager_.get(), -1, origin.data(), uint32_t(origin.size()), nullptr, 0,
                                               &res));
    ASSERT_EQ(0, cm_add_server_resource(manager_.get(), -1, mirror.data(), uint32_t(mirror.size()), nullptr, 0, 0));
  }));
  uint32_t busy_limit = 0;
  uint32_t busy_code = 0;
  uint32_t most_pipes = 0;
  bool complete = false;
  // Pipe rounds every 2 s and the cross-task dispatch every second of the
  // manual clock; ranges whenever a pipe has none. Until the file is complete
  // and the busy mirror has been judged.
  for (uint32_t loop = 0; loop < 4000 && !(complete && busy_limit != 0); ++loop) {
    ASSERT_TRUE(on_frame([&] {
      connect_manager* m = manager_.get();
      if (loop % 8 == 0) cm_create_pipes(m);
      if (loop % 4 == 0) cm_do_global_connect_dispatch();
      harness.hand_ranges();
      most_pipes = std::max(most_pipes, m->_pipe_num);
      for (tagLIST* list : {&m->_using_server_res_list, &m->_retry_server_res_list, &m->_discard_server_res_list}) {
        for (t_list_node* n = list_begin(list); n != list_end(list); n = n->_nxt_node) {
          auto* res = static_cast<resource*>(n->_data);
          // Judged only once its failure has been counted: until then its
          // error code can be set while its limit is still the default.
          if (res == m->_origin_res || res->_error_code == 0 || res->_retry_count == 0) continue;
          busy_limit = std::max(busy_limit, res->_max_retry_times);
          busy_code = res->_error_code;
        }
      }
      complete = harness.complete();
    }));
    kx_clock_advance(250);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(complete) << harness.done_units() << " units received";
  EXPECT_EQ(0, harness.put_errors());
  EXPECT_TRUE(harness.data() == source_);
  EXPECT_EQ(9u, busy_limit);
  EXPECT_EQ(9262u, busy_code);
  EXPECT_GE(most_pipes, 2u);
  EXPECT_NE(std::string::npos, busy_.access_log().find(" 503 "));
}

}  // namespace
}  // namespace enginetest
