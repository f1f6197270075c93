#pragma once
// The HTTP pipe tests' fixture: pipes of fake owners on origin resources,
// closed and freed before the owners go.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/http_data_pipe/http_data_pipe.h"
#include "engine/tests/engine_fixture.h"
#include "engine/tests/fake_owner.h"
#include "runtime/common/range.h"

namespace enginetest {
namespace {

class HttpPipe : public ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    ASSERT_EQ(0, init_range_module());
    ASSERT_TRUE(on_frame([] { ASSERT_EQ(0, init_http_pipe_module()); }));
  }
  void TearDown() override {
    drop_all();
    EXPECT_TRUE(on_frame([] { uninit_http_pipe_module(); }));
    ProxyTest::TearDown();
    uninit_range_module();
  }

 public:
  // Closes every pipe, waits until all are gone, then frees their resources;
  // called before the owners go.
  void drop_all() {
    if (!is_asyn_frame_running()) return;
    EXPECT_TRUE(on_frame([this] {
      for (auto& entry : pipes_) http_pipe_close(entry.first);
    }));
    EXPECT_TRUE(kxtest::wait_until([] {
      uint32_t n = 1;
      EXPECT_TRUE(on_frame([&] { n = http_pipe_count(); }));
      return n == 0;
    }));
    EXPECT_TRUE(on_frame([this] {
      for (auto& entry : pipes_) http_resource_destroy(&entry.second);
    }));
    pipes_.clear();
  }

 protected:
  // A pipe of the owner on a new resource for the URL, the origin unless told.
  data_pipe* pipe_for(FakeOwner& owner, const std::string& url, int* create_rc = nullptr, uint32_t origin = 1) {
    data_pipe* pipe = nullptr;
    EXPECT_TRUE(on_frame([&] {
      http_resource* res = nullptr;
      int rc = http_resource_create(url.data(), uint32_t(url.size()), nullptr, 0, origin, &res);
      if (rc == 0) rc = http_pipe_create(owner.interface(), res, &pipe);
      if (create_rc) *create_rc = rc;
      if (res && pipe) pipes_.push_back({pipe, res});
      else if (res) http_resource_destroy(&res);
    }));
    return pipe;
  }
  int change(data_pipe* pipe, kx_range r) {
    int rc = -1;
    EXPECT_TRUE(on_frame([&] { rc = http_pipe_change_ranges(pipe, &r); }));
    return rc;
  }
  http_data_pipe* http(data_pipe* p) { return reinterpret_cast<http_data_pipe*>(p); }
  // Waits for the pipe to fail or for the owner's n-th "dispatched data done".
  ::testing::AssertionResult settle(data_pipe* pipe, FakeOwner& owner, uint32_t finishes = 1) {
    bool ok = kxtest::wait_until([&] {
      bool done = false;
      EXPECT_TRUE(on_frame([&] {
        done = pipe->_state == PIPE_STATE_FAILED ||
               (owner.finish_calls >= finishes && http(pipe)->_http_state == HTTP_STATE_RANGES_DONE);
      }));
      return done;
    });
    if (ok) return ::testing::AssertionSuccess();
    int32_t state = 0;
    uint32_t base = 0;
    size_t puts = 0;
    std::string more;
    EXPECT_TRUE(on_frame([&] {
      const http_data_pipe* h = http(pipe);
      more = " wait_buffer " + std::to_string(h->_wait_buffer) + " received " + std::to_string(h->_data._received_len) +
             " expected " + std::to_string(h->_data._expected_len) + " in buffer " + std::to_string(h->_data._data_len) +
             "/" + std::to_string(h->_data._buffer_len) + " header " + std::to_string(h->_header_parsed);
      state = http(pipe)->_http_state;
      base = pipe->_state;
      puts = owner.puts.size();
    }));
    return ::testing::AssertionFailure() << "the pipe did not settle: HTTP state " << state << ", base state " << base
                                         << ", " << puts << " buffers put;" << more;
  }
  // Waits until the owner has refused the pipe a buffer and the pipe waits for one.
  bool waits_for_a_buffer(data_pipe* pipe, FakeOwner& owner) {
    return kxtest::wait_until([&] {
      bool waiting = false;
      EXPECT_TRUE(on_frame([&] { waiting = owner.get_buffer_refusals > 0 && http(pipe)->_wait_buffer; }));
      return waiting;
    });
  }
  uint32_t failure(data_pipe* pipe) {
    uint32_t code = 0;
    EXPECT_TRUE(on_frame([&] { code = pipe->_state == PIPE_STATE_FAILED ? http(pipe)->_failure : 0; }));
    return code;
  }
  static std::string joined(const FakeOwner& owner) {
    std::string all;
    for (const PutCall& c : owner.puts) {
      if (all.size() < uint64_t(c.range._index) * kUnit) all.resize(uint64_t(c.range._index) * kUnit);
      all.replace(uint64_t(c.range._index) * kUnit, c.data.size(), c.data);
    }
    return all;
  }

  std::vector<std::pair<data_pipe*, http_resource*>> pipes_;
};

// Declared after the owner, so the pipes go first.
struct Dropper {
  explicit Dropper(HttpPipe* t) : test(t) {}
  ~Dropper() { test->drop_all(); }
  HttpPipe* test;
};

}  // namespace
}  // namespace enginetest
