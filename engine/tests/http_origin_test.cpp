// The HTTP data pipe against the scripted origin of testing/servers/: size
// lines at the length limit, a file whose size changes between requests, a
// server that never answers, and the buffer wait on the manual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/tests/http_pipe_fixture.h"
#include "runtime/common/clock.h"
#include "runtime/common/speed_calculator.h"
#include "testing/support/servers.h"
#include "testing/support/temp_dir.h"

namespace enginetest {
namespace {

std::string body_of(size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 7) & 0xFF);
  return s;
}

class HttpOrigin : public HttpPipe {
 protected:
  void SetUp() override {
    HttpPipe::SetUp();
    std::string error;
    ASSERT_TRUE(origin_.start("http_origin.py", {"--log", dir_.file("requests.log")}, &error)) << error;
  }
  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(origin_.port()) + path; }
  // One line per request: "<request line> | <Range header or ->".
  std::vector<std::string> requests() {
    std::vector<std::string> lines;
    std::string all = kxtest::read_file(dir_.file("requests.log"));
    for (size_t at = 0, end; (end = all.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(all.substr(at, end - at));
    return lines;
  }
  // Fills the pipe's speed window that ends at the clock's `at_ms` so the
  // pipe measures `bytes_per_second` then.
  void hold_speed(data_pipe* pipe, uint32_t bytes_per_second, uint64_t at_ms) {
    ASSERT_TRUE(on_frame([&] {
      kx_speed_calculator& m = http(pipe)->_speed;
      const uint32_t tick = uint32_t(at_ms / KX_SPEED_TICK_MS % KX_SPEED_TICK_WRAP);
      m = kx_speed_calculator{};
      m._start_tick = tick - (KX_SPEED_SLOTS - 1);
      m._end_tick = tick + 1;
      for (uint32_t& b : m._bytes) b = bytes_per_second * KX_SPEED_TICK_MS / 1000;
    }));
  }
  uint32_t refusals(FakeOwner& owner) {
    uint32_t n = 0;
    EXPECT_TRUE(on_frame([&] { n = owner.get_buffer_refusals; }));
    return n;
  }

  kxtest::TempDir dir_;
  kxtest::StandIn origin_;
};

// A size line may hold 11 characters; the 12th is refused, whether the line
// comes with the header or is read on its own (at most 11 bytes at a time).
TEST_F(HttpOrigin, ChunkSizeLineOfTwelveCharactersIs9251) {
  struct Case {
    int width;
    bool split;
    uint32_t code;
  } cases[] = {{1, false, 0}, {11, false, 0}, {12, false, 9251}, {1, true, 0}, {9, true, 0}, {12, true, 9251}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + (c.split ? " split" : ""));
    FakeOwner owner;
    Dropper drop(this);
    data_pipe* pipe = pipe_for(owner, url("/chunk-line?width=" + std::to_string(c.width) + (c.split ? "&split=1" : "")));
    ASSERT_EQ(0, change(pipe, {0, 0xFFFFFFFFu}));
    ASSERT_TRUE(settle(pipe, owner));
    EXPECT_EQ(c.code, failure(pipe));
    if (c.code == 0) {
      EXPECT_EQ(5u, owner.file_size);
      EXPECT_EQ("hello", joined(owner));
    } else {
      EXPECT_TRUE(owner.puts.empty());
    }
  }
}

// The file grows between two range requests on one connection: the origin's
// new total goes to the owner, another source's is refused.
TEST_F(HttpOrigin, SizeThatChangesBetweenRequests) {
  const uint32_t size = 3 * kUnit;
  const uint32_t grown = size + 5000;
  const std::string path = "/changing?size=" + std::to_string(size) + "&grow=5000";
  for (uint32_t origin : {1u, 0u}) {
    SCOPED_TRACE(origin);
    FakeOwner owner;
    Dropper drop(this);
    owner.file_size = size;
    data_pipe* pipe = pipe_for(owner, url(path + "&origin=" + std::to_string(origin)), nullptr, origin);
    ASSERT_NE(nullptr, pipe);
    ASSERT_EQ(0, change(pipe, {0, 1}));
    ASSERT_TRUE(settle(pipe, owner, 1));
    ASSERT_EQ(0u, failure(pipe));
    EXPECT_EQ(0u, owner.set_size_calls);
    ASSERT_EQ(0, change(pipe, {1, 1}));
    ASSERT_TRUE(settle(pipe, owner, 2));
    if (origin) {
      EXPECT_EQ(0u, failure(pipe));
      EXPECT_EQ(1u, owner.set_size_calls);
      EXPECT_EQ(grown, owner.file_size);
      EXPECT_TRUE(joined(owner) == body_of(2 * kUnit));
    } else {
      EXPECT_EQ(9247u, failure(pipe));
      EXPECT_EQ(size, owner.file_size);
      EXPECT_TRUE(joined(owner) == body_of(kUnit));
    }
  }
  const auto lines = requests();
  ASSERT_EQ(4u, lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_NE(std::string::npos, lines[i].find(i % 2 ? "bytes=16384-" : "bytes=0-")) << lines[i];
  }
}

// A server that takes the request and never answers: the header read times
// out after 10 s on the engine's clock, and not before.
TEST_F(HttpOrigin, SilentServerTimesOut) {
  FakeOwner owner;
  Dropper drop(this);
  data_pipe* pipe = pipe_for(owner, url("/silent"));
  ASSERT_EQ(0, change(pipe, {0, 0xFFFFFFFFu}));
  ASSERT_TRUE(kxtest::wait_until([&] { return requests().size() == 1; }));
  ASSERT_TRUE(kxtest::wait_until([&] {
    int32_t state = 0;
    EXPECT_TRUE(on_frame([&] { state = http(pipe)->_http_state; }));
    return state == HTTP_STATE_RECEIVING;
  }));
  kx_clock_advance(9999);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(0u, failure(pipe));
  kx_clock_advance(1);
  ASSERT_TRUE(settle(pipe, owner));
  EXPECT_EQ(uint32_t(-1), failure(pipe));
  EXPECT_TRUE(owner.puts.empty());
  EXPECT_EQ(1u, requests().size());
}

// With the owner out of buffers, a pipe at 60,000 B/s asks again every
// 100 ms, and reads on once a buffer comes.
TEST_F(HttpOrigin, BufferWaitAt60000BytesPerSecondIs100Ms) {
  const size_t size = 40000;
  FakeOwner owner;
  Dropper drop(this);
  owner.buffer_limit = 0;
  data_pipe* pipe = pipe_for(owner, url("/file?size=" + std::to_string(size)));
  ASSERT_EQ(0, change(pipe, {0, 0xFFFFFFFFu}));
  ASSERT_TRUE(kxtest::wait_until([&] { return refusals(owner) == 1; }));
  // The first wait follows whatever the header's bytes measured.
  hold_speed(pipe, 60000, kx_clock_ms() + 300);
  kx_clock_advance(300);
  ASSERT_TRUE(kxtest::wait_until([&] { return refusals(owner) == 2; }));
  for (uint32_t n = 2; n < 5; ++n) {
    hold_speed(pipe, 60000, kx_clock_ms() + 100);
    kx_clock_advance(99);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(n, refusals(owner));
    kx_clock_advance(1);
    ASSERT_TRUE(kxtest::wait_until([&] { return refusals(owner) == n + 1; }));
  }
  ASSERT_TRUE(on_frame([&] { owner.buffer_limit = 64; }));
  hold_speed(pipe, 60000, kx_clock_ms() + 100);
  kx_clock_advance(100);
  ASSERT_TRUE(settle(pipe, owner));
  EXPECT_EQ(0u, failure(pipe));
  EXPECT_EQ(5u, refusals(owner));
  EXPECT_EQ(size, owner.file_size);
  EXPECT_TRUE(joined(owner) == body_of(size));
}

}  // namespace
}  // namespace enginetest
