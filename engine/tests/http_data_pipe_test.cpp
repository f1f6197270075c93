// The HTTP data pipe against nginx on loopback and a scripted socket peer,
// with the fake owner taking the buffers.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "engine/connect_manager/engine_hooks.h"
#include "engine/http_data_pipe/http_data_pipe.h"
#include "engine/tests/engine_fixture.h"
#include "engine/tests/fake_owner.h"
#include "engine/tests/http_pipe_fixture.h"
#include "runtime/common/range.h"
#include "testing/support/servers.h"
#include "testing/support/temp_dir.h"

namespace enginetest {
namespace {

std::string random_bytes(size_t n) {
  std::mt19937 gen(7);
  std::string s(n, 0);
  for (char& c : s) c = char(gen());
  return s;
}

class HttpPipeNginx : public HttpPipe {
 protected:
  void SetUp() override {
    HttpPipe::SetUp();
    data_ = random_bytes(5 << 20);
    ASSERT_TRUE(kxtest::write_file(dir_.file("data.bin"), data_));
    ASSERT_TRUE(kxtest::write_file(dir_.file("page.bin"), "<!DOCTYPE html>\n<html><body>sorry</body></html>\n"));
    ASSERT_TRUE(kxtest::write_file(dir_.file("empty.bin"), ""));
    std::string error;
    const std::string locations =
        "location = /r404 { return 404; }\n"
        "location = /r403 { return 403; }\n"
        "location = /r407 { return 407; }\n"
        "location = /r416 { return 416; }\n"
        "location = /r503 { return 503; }\n"
        "location = /ftp { return 302 ftp://127.0.0.1/data.bin; }\n"
        "location = /loop { return 302 /loop; }\n"
        "location = /rel { return 302 /data.bin; }\n"
        "location = /see { return 303 /data.bin; }\n"
        "location = /temp { return 307 http://127.0.0.1:$server_port/data.bin; }\n"
        "location = /abs { return 301 http://127.0.0.1:$server_port/data.bin; }\n"
        "location = /page.bin { default_type text/html; }\n"
        "location = /norange.bin { max_ranges 0; alias " + dir_.path() + "/data.bin; }\n";
    ASSERT_TRUE(nginx_.start({dir_.path(), locations, "", 1000}, &error)) << error;
  }
  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(nginx_.port()) + path; }

  kxtest::TempDir dir_;
  kxtest::Nginx nginx_;
  std::string data_;
};

// Four ranges one after another on one keep-alive connection.
TEST_F(HttpPipeNginx, FourRangesOverOneConnectionEqualTheSource) {
  FakeOwner owner;
  Dropper drop(this);
  owner.keep_data = false;
  ASSERT_TRUE(owner.write_into(dir_.file("out.bin")));
  data_pipe* pipe = pipe_for(owner, url("/data.bin"));
  ASSERT_NE(nullptr, pipe);
  const uint32_t quarter = (5u << 20) / kUnit / 4;
  for (uint32_t i = 0; i < 4; ++i) {
    ASSERT_EQ(0, change(pipe, {i * quarter, quarter}));
    ASSERT_TRUE(settle(pipe, owner, i + 1));
    ASSERT_EQ(0u, failure(pipe));
  }
  EXPECT_EQ(4 * quarter, owner.puts.size());
  EXPECT_TRUE(kxtest::read_file(dir_.file("out.bin")) == data_);
  const auto lines = nginx_.access_log_lines();
  ASSERT_EQ(4u, lines.size());
  for (const std::string& l : lines) {
    EXPECT_EQ(lines[0].substr(0, lines[0].find(' ')), l.substr(0, l.find(' '))) << l;
    EXPECT_NE(std::string::npos, l.find(" 206 ")) << l;
  }
}

// A body read ahead of the owner's buffers: when the owner has none, the
// bytes already read wait in the pipe, and a buffer going back to the pool
// resumes the pipe at once, not at the end of its retry delay (the clock
// stands still here). The file comes out whole and in order.
TEST_F(HttpPipeNginx, ReadAheadBytesWaitForBuffersAndResumeWhenOneIsReturned) {
  FakeOwner owner;
  Dropper drop(this);
  owner.keep_data = false;
  ASSERT_TRUE(owner.write_into(dir_.file("out.bin")));
  ASSERT_TRUE(on_frame([&] { owner.lend_budget = 3; }));
  data_pipe* pipe = pipe_for(owner, url("/data.bin"));
  ASSERT_NE(nullptr, pipe);
  const uint32_t units = (5u << 20) / kUnit;
  ASSERT_EQ(0, change(pipe, {0, units}));
  ASSERT_TRUE(waits_for_a_buffer(pipe, owner));
  ASSERT_TRUE(on_frame([&] {
    EXPECT_EQ(3u, owner.puts.size());
    EXPECT_GT(http(pipe)->_data._stage_end, http(pipe)->_data._stage_begin) << "bytes read ahead wait";
    owner.lend_budget = 0xFFFFFFFFu;
    http_pipe_notify_buffer_released();
  }));
  ASSERT_TRUE(settle(pipe, owner));
  ASSERT_EQ(0u, failure(pipe));
  EXPECT_EQ(units, owner.puts.size());
  EXPECT_TRUE(kxtest::read_file(dir_.file("out.bin")) == data_);
}

// A request of 64 units whose range is cut to its first two while it runs:
// once they are in, the connection closes (the server still had bytes to
// send), and the next range given to the pipe opens a new connection.
TEST_F(HttpPipeNginx, AFinishedPipeWhoseConnectionClosedTakesItsNextRange) {
  FakeOwner owner;
  Dropper drop(this);
  ASSERT_TRUE(on_frame([&] {
    owner.lend_budget = 1;
    owner.file_size = data_.size();
  }));
  data_pipe* pipe = pipe_for(owner, url("/data.bin"));
  ASSERT_NE(nullptr, pipe);
  ASSERT_EQ(0, change(pipe, {0, 64}));
  ASSERT_TRUE(waits_for_a_buffer(pipe, owner));
  ASSERT_TRUE(on_frame([&] {
    EXPECT_EQ(1u, owner.puts.size());
    const kx_range second{1, 1};
    EXPECT_EQ(0, http_pipe_change_ranges(pipe, &second));
    owner.lend_budget = 0xFFFFFFFFu;
    http_pipe_notify_buffer_released();
  }));
  ASSERT_TRUE(kxtest::wait_until([&] {
    bool closed = false;
    EXPECT_TRUE(on_frame([&] {
      closed = owner.finish_calls >= 1 && !http(pipe)->_connected && http(pipe)->_http_state == HTTP_STATE_IDLE;
    }));
    return closed;
  }));
  ASSERT_EQ(0u, failure(pipe));
  // Counted on the engine thread before the new range starts it moving.
  size_t before = 0;
  uint32_t finished = 0;
  ASSERT_TRUE(on_frame([&] {
    before = owner.puts.size();
    finished = owner.finish_calls;
  }));
  ASSERT_EQ(0, change(pipe, {100, 4}));
  ASSERT_TRUE(settle(pipe, owner, finished + 1));
  ASSERT_EQ(0u, failure(pipe));
  std::string got;
  for (size_t i = before; i < owner.puts.size(); ++i) {
    if (owner.puts[i].range._index >= 100) got += owner.puts[i].data;
  }
  EXPECT_TRUE(got == data_.substr(100 * kUnit, 4 * kUnit)) << got.size();
}

// The whole file without a known size: the size is learnt from the response.
TEST_F(HttpPipeNginx, WholeFileLearnsItsSize) {
  for (const char* path : {"/data.bin", "/norange.bin", "/rel", "/abs", "/see", "/temp"}) {
    SCOPED_TRACE(path);
    FakeOwner owner;
    Dropper drop(this);
    data_pipe* pipe = pipe_for(owner, url(path));
    ASSERT_EQ(0, change(pipe, {0, 0xFFFFFFFFu}));
    ASSERT_TRUE(settle(pipe, owner));
    ASSERT_EQ(0u, failure(pipe));
    EXPECT_EQ(uint64_t(5 << 20), owner.file_size);
    EXPECT_TRUE(joined(owner) == data_);
  }
}

TEST_F(HttpPipeNginx, StatusRules) {
  struct Case {
    const char* path;
    uint32_t code;
  } cases[] = {
      {"/r404", 404}, {"/r403", 403},      {"/r407", 9245},    {"/r416", 9246},     {"/r503", 9262},
      {"/ftp", 9252}, {"/loop", 9237},     {"/empty.bin", 9247}, {"/page.bin", 9247}, {"/missing%41.bin", 9244},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FakeOwner owner;
    Dropper drop(this);
    data_pipe* pipe = pipe_for(owner, url(c.path));
    ASSERT_EQ(0, change(pipe, {0, 0xFFFFFFFFu}));
    ASSERT_TRUE(settle(pipe, owner));
    EXPECT_EQ(c.code, failure(pipe));
    EXPECT_TRUE(owner.puts.empty());
  }
  // Ten redirects are followed, the eleventh is refused.
  size_t loops = 0;
  for (const std::string& l : nginx_.access_log_lines()) loops += l.find("/loop ") != std::string::npos;
  EXPECT_EQ(11u, loops);
}

// A range asked of a server that answers the whole file.
TEST_F(HttpPipeNginx, ServerIgnoringRangesIs9250) {
  FakeOwner owner;
  Dropper drop(this);
  owner.file_size = 5 << 20;
  data_pipe* pipe = pipe_for(owner, url("/norange.bin"));
  ASSERT_EQ(0, change(pipe, {4, 8}));
  ASSERT_TRUE(settle(pipe, owner));
  EXPECT_EQ(9250u, failure(pipe));
  uint32_t support = 1;
  ASSERT_TRUE(on_frame([&] { support = http(pipe)->_res->_support_range; }));
  EXPECT_EQ(0u, support);
}

// A whole-file answer from a server not yet seen to answer a range (nor
// saying it would): the one to a range from its start, or the one to a
// request for the whole file. When the dispatcher takes the pipe's later
// units away (handing them to pipes whose ranged answers may bring the
// whole file again), the pipe still reads on to the file's end on the same
// answer rather than drop it.
TEST_F(HttpPipeNginx, WholeAnswerIsReadOnWhenThePipesLaterUnitsAreTakenAway) {
  const auto requests = [&] { return nginx_.access_log_lines().size(); };
  size_t seen = 0;
  for (const kx_range asked : {kx_range{0, 64}, kx_range{0, 0xFFFFFFFFu}}) {
    SCOPED_TRACE(asked._num);
    FakeOwner owner;
    Dropper drop(this);
    ASSERT_TRUE(on_frame([&] {
      owner.lend_budget = 4;
      owner.file_size = data_.size();
    }));
    data_pipe* pipe = pipe_for(owner, url("/norange.bin"));
    ASSERT_NE(nullptr, pipe);
    ASSERT_EQ(0, change(pipe, asked));
    ASSERT_TRUE(waits_for_a_buffer(pipe, owner));
    ASSERT_TRUE(on_frame([&] {
      dp_clear_uncomplete_ranges_list(pipe);
      owner.lend_budget = 0xFFFFFFFFu;
      http_pipe_notify_buffer_released();
    }));
    ASSERT_TRUE(settle(pipe, owner));
    EXPECT_EQ(0u, failure(pipe));
    EXPECT_TRUE(joined(owner) == data_) << joined(owner).size();
    EXPECT_TRUE(kxtest::wait_until([&] { return requests() > seen; }));
    EXPECT_EQ(seen + 1, requests()) << "one request for the whole file";
    seen = requests();
  }
}

TEST_F(HttpPipe, HttpsIsRefusedAtCreation) {
  FakeOwner owner;
  Dropper drop(this);
  int rc = 0;
  EXPECT_EQ(nullptr, pipe_for(owner, "https://127.0.0.1/data.bin", &rc));
  EXPECT_EQ(9223, rc);
}

TEST(HttpPipeWait, BufferWaitFollowsTheSpeed) {
  const std::pair<uint32_t, uint32_t> cases[] = {{200000, 50}, {100001, 50}, {100000, 100}, {60000, 100},
                                                 {50000, 200}, {20001, 200}, {20000, 300},  {0, 300}};
  for (auto [speed, ms] : cases) EXPECT_EQ(ms, http_pipe_buffer_wait_ms(speed)) << speed;
}

// A peer that answers each accepted connection with the next scripted
// response (in pieces) and records the requests.
class Scripted {
 public:
  explicit Scripted(std::vector<std::vector<std::string>> answers, const char* address = "127.0.0.1")
      : answers_(std::move(answers)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listen_fd_, 8);
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (auto& pieces : answers_) {
        const int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) return;
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          request.append(buf, size_t(n));
        }
        {
          std::lock_guard<std::mutex> hold(lock_);
          requests_.push_back(request);
        }
        for (const std::string& piece : pieces) {
          ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ::shutdown(fd, SHUT_WR);
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
        ::close(fd);
      }
    });
  }
  ~Scripted() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }
  int port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
  }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::vector<std::vector<std::string>> answers_;
  std::mutex lock_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

TEST_F(HttpPipe, ChunkedBodyEndsOnlyAtItsZeroChunk) {
  const std::string head = "junk\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  {
    Scripted peer({{head + "5\r\nhel", "lo\r\n3", "\r\nabc\r", "\n0\r\n\r\n"}});
    FakeOwner owner;
    Dropper drop(this);
    data_pipe* pipe = pipe_for(owner, "http://127.0.0.1:" + std::to_string(peer.port()) + "/c.bin");
    ASSERT_EQ(0, change(pipe, {0, 0xFFFFFFFFu}));
    ASSERT_TRUE(settle(pipe, owner));
    EXPECT_EQ(0u, failure(pipe));
    EXPECT_EQ(8u, owner.file_size);
    EXPECT_EQ("helloabc", joined(owner));
  }
  {
    Scripted peer({{head + "5\r\nhello\r\n3\r\nab"}});
    FakeOwner owner;
    Dropper drop(this);
    data_pipe* pipe = pipe_for(owner, "http://127.0.0.1:" + std::to_string(peer.port()) + "/c.bin");
    ASSERT_EQ(0, change(pipe, {0, 0xFFFFFFFFu}));
    ASSERT_TRUE(settle(pipe, owner));
    EXPECT_EQ(2249u, failure(pipe));
    EXPECT_EQ(0u, owner.file_size);
  }
}

TEST_F(HttpPipe, HeaderWithoutEndIs9217) {
  Scripted peer({{"HTTP/1.1 200 OK\r\nX-Long: " + std::string(1100, 'a')}});
  FakeOwner owner;
  Dropper drop(this);
  data_pipe* pipe = pipe_for(owner, "http://127.0.0.1:" + std::to_string(peer.port()) + "/h.bin");
  ASSERT_EQ(0, change(pipe, {0, 0xFFFFFFFFu}));
  ASSERT_TRUE(settle(pipe, owner));
  EXPECT_EQ(9217u, failure(pipe));
}

// Cookies set by a redirect go back to that host only.
TEST_F(HttpPipe, CookiesGoOnlyToTheHostThatSetThem) {
  Scripted target({{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody"}}, "127.0.0.2");
  const std::string elsewhere = "http://127.0.0.2:" + std::to_string(target.port()) + "/f.bin";
  const std::string same = "/g.bin";
  Scripted first({{"HTTP/1.1 302 Found\r\nSet-Cookie: a=1; Path=/\r\nSet-Cookie: b=2\r\nLocation: " + same +
                   "\r\nContent-Length: 0\r\n\r\n"},
                  {"HTTP/1.1 302 Found\r\nLocation: " + elsewhere + "\r\nContent-Length: 0\r\n\r\n"}});
  FakeOwner owner;
  Dropper drop(this);
  data_pipe* pipe = pipe_for(owner, "http://127.0.0.1:" + std::to_string(first.port()) + "/s.bin");
  ASSERT_EQ(0, change(pipe, {0, 0xFFFFFFFFu}));
  ASSERT_TRUE(settle(pipe, owner));
  EXPECT_EQ(0u, failure(pipe));
  EXPECT_EQ("body", joined(owner));
  const auto sent = first.requests();
  ASSERT_EQ(2u, sent.size());
  EXPECT_EQ(std::string::npos, sent[0].find("Cookie:"));
  EXPECT_NE(std::string::npos, sent[1].find("/g.bin HTTP/1.1\r\n")) << sent[1];
  EXPECT_NE(std::string::npos, sent[1].find("Cookie: a=1; b=2\r\n")) << sent[1];
  const auto other = target.requests();
  ASSERT_EQ(1u, other.size());
  EXPECT_EQ(std::string::npos, other[0].find("Cookie:")) << other[0];
}

}  // namespace
}  // namespace enginetest

namespace enginetest {
namespace {

// A task whose hub has not answered yet, reached through the upcall hooks.
struct FakeTask {
  static std::atomic<int>& shub_ok() {
    static std::atomic<int> ok{0};
    return ok;
  }
  static void install() {
    engine_upcall_hooks hooks{};
    hooks.dm_get_task_ptr = [](data_manager* dm) -> void* { return dm; };
    hooks.pt_is_shub_ok = [](void*) { return shub_ok().load(); };
    set_engine_upcall_hooks(&hooks);
  }
};

size_t count_requests(Scripted& peer) { return peer.requests().size(); }

// F5: a short first buffer of the origin while the hub has not answered is
// dropped and fetched again only after the 1,000 ms delay.
TEST_F(HttpPipe, ShortFirstBufferWaitsForTheRetryDelay) {
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n" + std::string(10000, 'x');
  Scripted peer(std::vector<std::vector<std::string>>{{answer}, {answer}});
  FakeTask::shub_ok() = 0;
  FakeTask::install();
  FakeOwner owner;
  Dropper drop(this);
  int task = 0;
  data_pipe* pipe = pipe_for(owner, "http://127.0.0.1:" + std::to_string(peer.port()) + "/o.bin");
  ASSERT_TRUE(on_frame([&] { pipe->_owner_data = reinterpret_cast<data_manager*>(&task); }));
  ASSERT_EQ(0, change(pipe, {0, 0xFFFFFFFFu}));
  ASSERT_TRUE(kxtest::wait_until([&] {
    int32_t state = 0;
    EXPECT_TRUE(on_frame([&] { state = http(pipe)->_http_state; }));
    return state == HTTP_STATE_WAIT_CONNECT;
  }));
  EXPECT_TRUE(owner.puts.empty());
  EXPECT_EQ(1u, count_requests(peer));
  FakeTask::shub_ok() = 1;
  kx_clock_advance(999);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(1u, count_requests(peer));  // no reconnect before the delay
  kx_clock_advance(1);
  ASSERT_TRUE(settle(pipe, owner));
  EXPECT_EQ(0u, failure(pipe));
  EXPECT_EQ(2u, count_requests(peer));
  EXPECT_EQ(std::string(10000, 'x'), joined(owner));
  set_engine_upcall_hooks(nullptr);
}

// The owner answering "busy" to the new size: asked again every 1,000 ms.
TEST_F(HttpPipe, BusyOwnerIsAskedForTheSizeAgainAfterOneSecond) {
  Scripted peer(std::vector<std::vector<std::string>>{{"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n", "abcdef"}});
  FakeOwner owner;
  Dropper drop(this);
  owner.size_busy = true;
  data_pipe* pipe = pipe_for(owner, "http://127.0.0.1:" + std::to_string(peer.port()) + "/s.bin");
  ASSERT_EQ(0, change(pipe, {0, 0xFFFFFFFFu}));
  auto calls = [&] {
    uint32_t n = 0;
    EXPECT_TRUE(on_frame([&] { n = owner.set_size_calls; }));
    return n;
  };
  ASSERT_TRUE(kxtest::wait_until([&] { return calls() == 1; }));
  kx_clock_advance(999);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(1u, calls());
  kx_clock_advance(1);
  ASSERT_TRUE(kxtest::wait_until([&] { return calls() == 2; }));
  ASSERT_TRUE(on_frame([&] { owner.size_busy = false; }));
  kx_clock_advance(1000);
  ASSERT_TRUE(settle(pipe, owner));
  EXPECT_EQ(0u, failure(pipe));
  EXPECT_EQ(6u, owner.file_size);
  EXPECT_EQ("abcdef", joined(owner));
}

// An origin that shrinks a known large file to a few hundred bytes.
TEST_F(HttpPipe, TinySizeAgainstAKnownLargeOneIs9247) {
  Scripted peer({{"HTTP/1.1 200 OK\r\nContent-Length: 800\r\n\r\n" + std::string(800, 'y')}});
  FakeOwner owner;
  Dropper drop(this);
  owner.file_size = 20000;
  data_pipe* pipe = pipe_for(owner, "http://127.0.0.1:" + std::to_string(peer.port()) + "/t.bin");
  ASSERT_EQ(0, change(pipe, {0, 0xFFFFFFFFu}));
  ASSERT_TRUE(settle(pipe, owner));
  EXPECT_EQ(9247u, failure(pipe));
  EXPECT_TRUE(owner.puts.empty());
}

}  // namespace
}  // namespace enginetest
