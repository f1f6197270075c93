// The engine HTTP client against nginx, the HTTP stand-in's POST echo and
// silent listeners, on the manual clock: the events each request gives its
// callback, and what comes back of the buffers and pieces lent.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <random>

#include "engine/connect_manager/engine_hooks.h"
#include "engine/http_data_pipe/mini_http.h"
#include "engine/task_manager/engine_state.h"
#include "engine/tests/http_pipe_fixture.h"
#include "testing/support/clock_follow.h"
#include "testing/support/servers.h"
#include "testing/support/temp_dir.h"

namespace enginetest {
namespace {

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, 0);
  for (char& c : s) c = char(gen());
  return s;
}

// Everything one request's callback saw. Filled on the frame thread.
struct Recorder {
  std::mutex lock;
  std::vector<ev_http_event> events;
  std::vector<evm_http_header> headers;
  std::string body;
  uint32_t buffer_size = 16384;  // what event 3 lends
  std::vector<std::unique_ptr<uint8_t[]>> buffers;
  std::vector<const uint8_t*> lent;  // buffers and pieces out with the client
  std::vector<std::string> pieces;   // POST pieces for event 1
  size_t next_piece = 0;

  static int32_t callback(const ev_http_event* e) {
    auto* r = reinterpret_cast<Recorder*>(e->user_data);
    std::lock_guard<std::mutex> hold(r->lock);
    r->events.push_back(*e);
    switch (e->type) {
      case EV_HTTP_HEADER:
        r->headers.push_back(*e->header);
        break;
      case EV_HTTP_POST_WANTED:
        if (r->next_piece < r->pieces.size()) {
          const std::string& piece = r->pieces[r->next_piece++];
          *e->post_data = reinterpret_cast<const uint8_t*>(piece.data());
          *e->post_length = uint32_t(piece.size());
          r->lent.push_back(*e->post_data);
        }
        break;
      case EV_HTTP_POST_SENT:
        r->give_back(e->sent_piece);
        break;
      case EV_HTTP_BUFFER_WANTED: {
        EXPECT_EQ(16384u, *e->buffer_length);
        r->buffers.emplace_back(new uint8_t[r->buffer_size]);
        *e->buffer = r->buffers.back().get();
        *e->buffer_length = r->buffer_size;
        r->lent.push_back(*e->buffer);
        break;
      }
      case EV_HTTP_DATA:
        r->body.append(reinterpret_cast<const char*>(e->received_buffer), e->received_length);
        r->give_back(e->received_buffer);
        break;
      default:
        break;
    }
    return 0;
  }
  void give_back(const uint8_t* p) {
    for (size_t i = 0; i < lent.size(); ++i) {
      if (lent[i] == p) {
        lent.erase(lent.begin() + long(i));
        return;
      }
    }
    ADD_FAILURE() << "handed back a piece or buffer that was not lent (or twice)";
  }
  std::vector<uint32_t> types() {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<uint32_t> t;
    for (const ev_http_event& e : events) t.push_back(e.type);
    return t;
  }
  bool finished() {
    std::lock_guard<std::mutex> hold(lock);
    return !events.empty() && events.back().type == EV_HTTP_FINISHED;
  }
  int32_t result() {
    std::lock_guard<std::mutex> hold(lock);
    return events.empty() ? -999 : events.back().result;
  }
};

int g_resumes = 0;

class MiniHttp : public HttpPipe {
 protected:
  void SetUp() override {
    HttpPipe::SetUp();
    engine_upcall_hooks hooks{};
    hooks.tm_resume_global_pipes_after_close_mini_http = [] { return ++g_resumes, 0; };
    set_engine_upcall_hooks(&hooks);
    g_resumes = 0;
    ASSERT_TRUE(on_frame([] { ASSERT_EQ(0, init_mini_http()); }));
  }
  void TearDown() override {
    EXPECT_TRUE(on_frame([] { uninit_mini_http(); }));
    EXPECT_TRUE(kxtest::wait_until([] {
      uint32_t n = 1;
      EXPECT_TRUE(on_frame([&] { n = http_pipe_count(); }));
      return n == 0;
    }));
    set_engine_upcall_hooks(nullptr);
    HttpPipe::TearDown();
  }

  ev_http_request request(Recorder& r, const std::string& url) {
    urls_.push_back(url);
    ev_http_request q{};
    q.url = urls_.back().c_str();
    q.url_length = uint32_t(urls_.back().size());
    q.callback = Recorder::callback;
    q.user_data = reinterpret_cast<uintptr_t>(&r);
    // An hour is beyond any bounded wait, so a slow connect under load is
    // no time-out.
    q.timeout_s = 3600;
    return q;
  }
  int start(const ev_http_request& q, uint32_t* id, bool post = false) {
    int rc = -99;
    EXPECT_TRUE(on_frame([&] { rc = post ? kx_http_post(&q, id) : kx_http_get(&q, id); }));
    return rc;
  }
  // Sweeps until the client holds no request, open or closing.
  ::testing::AssertionResult drained() {
    follower_.start(std::chrono::steady_clock::now());
    const bool ok = kxtest::wait_until([&] {
      follow();
      uint32_t n = 1;
      EXPECT_TRUE(on_frame([&] { n = mini_http_count() + mini_http_closing_count(); }));
      return n == 0;
    });
    return ok ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "requests stay open";
  }
  // Runs until the final event without closing the request by hand.
  ::testing::AssertionResult settle(Recorder& r) {
    follower_.start(std::chrono::steady_clock::now());
    const bool ok = kxtest::wait_until([&] {
      follow();
      return r.finished();
    });
    return ok ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "no final event";
  }

  // The manual clock follows real time, at most a sweep a pass: the socket
  // layer's receive limits run on it, and a server slowed by a loaded machine
  // must not see them run out early.
  void follow() { kx_clock_advance(follower_.pass(std::chrono::steady_clock::now())); }

  std::vector<std::string> urls_{};
  kxtest::ClockFollower follower_{MINI_HTTP_SWEEP_MS};
};

class MiniHttpNginx : public MiniHttp {
 protected:
  void SetUp() override {
    MiniHttp::SetUp();
    data_ = random_bytes(50000, 3);
    ASSERT_TRUE(kxtest::write_file(dir_.file("data.bin"), data_));
    text_.clear();
    for (int i = 0; i < 2000; ++i) text_ += "line " + std::to_string(i) + " of a catalogue document\n";
    ASSERT_TRUE(kxtest::write_file(dir_.file("doc.txt"), text_));
    std::string error;
    const std::string locations = "location = /doc.txt { gzip on; gzip_types *; gzip_min_length 1; }\n"
                                  "location = /slow.bin { limit_rate 1k; alias " + dir_.path() + "/data.bin; }\n";
    ASSERT_TRUE(nginx_.start({dir_.path(), locations, "", 1000}, &error)) << error;
  }
  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(nginx_.port()) + path; }

  kxtest::TempDir dir_;
  kxtest::Nginx nginx_;
  std::string data_;
  std::string text_;
};

// Events 0, then 3/4 pairs (or the own buffer's 4 first), then 5; the body
// equals the file and every buffer came back once.
TEST_F(MiniHttpNginx, GetsWithAndWithoutAnOwnReceiveBuffer) {
  for (const bool own : {false, true}) {
    SCOPED_TRACE(own ? "own 4 KB buffer" : "buffers from the callback");
    Recorder r;
    std::vector<uint8_t> own_buffer(4096);
    ev_http_request q = request(r, url("/data.bin"));
    if (own) {
      q.recv_buffer = own_buffer.data();
      q.recv_buffer_length = uint32_t(own_buffer.size());
      r.lent.push_back(own_buffer.data());
    }
    uint32_t id = 0;
    ASSERT_EQ(0, start(q, &id));
    ASSERT_TRUE(settle(r));
    ASSERT_TRUE(drained());
    const std::vector<uint32_t> t = r.types();
    ASSERT_GE(t.size(), 4u);
    EXPECT_EQ(EV_HTTP_HEADER, t.front());
    EXPECT_EQ(EV_HTTP_FINISHED, t.back());
    EXPECT_EQ(0, r.result());
    size_t i = 1;
    if (own) {
      EXPECT_EQ(EV_HTTP_DATA, t[1]);
      EXPECT_EQ(own_buffer.data(), r.events[1].received_buffer);
      EXPECT_EQ(4096u, r.events[1].received_length);
      i = 2;
    }
    for (; i + 1 < t.size(); i += 2) {
      EXPECT_EQ(EV_HTTP_BUFFER_WANTED, t[i]) << i;
      EXPECT_EQ(EV_HTTP_DATA, t[i + 1]) << i;
    }
    EXPECT_EQ(t.size() - 1, i);
    EXPECT_EQ(200u, r.headers.at(0).status_code);
    EXPECT_EQ(data_.size(), r.headers.at(0).content_length);
    EXPECT_TRUE(r.body == data_);
    EXPECT_TRUE(r.lent.empty());
  }
  EXPECT_EQ(2, g_resumes);
}

// Ids count 1, 2, 3; a start that fails takes none.
TEST_F(MiniHttpNginx, IdsCountFromOneAndAFailedStartTakesNone) {
  Recorder a, b, c, bad;
  uint32_t ids[3] = {};
  ASSERT_EQ(0, start(request(a, url("/data.bin")), &ids[0]));
  ASSERT_EQ(0, start(request(b, url("/data.bin")), &ids[1]));
  uint32_t none = 0;
  EXPECT_NE(0, start(request(bad, "https://127.0.0.1/data.bin"), &none));
  EXPECT_NE(0, start(request(bad, "not a url at all"), &none));
  ASSERT_EQ(0, start(request(c, url("/data.bin")), &ids[2]));
  EXPECT_EQ(1u, ids[0]);
  EXPECT_EQ(2u, ids[1]);
  EXPECT_EQ(3u, ids[2]);
  EXPECT_TRUE(bad.types().empty());
  for (Recorder* r : {&a, &b, &c}) ASSERT_TRUE(settle(*r));
  ASSERT_TRUE(drained());
  // An id of -1 is never handed out: the count wraps to 1, and an id still
  // in use is passed over.
  Recorder d, e;
  ASSERT_TRUE(on_frame([] { ev_g().mini_http.id_counter = 0xFFFFFFFEu; }));
  uint32_t wrapped = 0;
  ASSERT_EQ(0, start(request(d, url("/data.bin")), &wrapped));
  EXPECT_EQ(1u, wrapped);
  ASSERT_TRUE(on_frame([] { ev_g().mini_http.id_counter = 0; }));
  ASSERT_EQ(0, start(request(e, url("/data.bin")), &wrapped));
  EXPECT_EQ(2u, wrapped);
  for (Recorder* r : {&d, &e}) ASSERT_TRUE(settle(*r));
  ASSERT_TRUE(drained());
  EXPECT_EQ(-1, [&] {
    int rc = 0;
    EXPECT_TRUE(on_frame([&] { rc = kx_http_close(ids[0]); }));
    return rc;
  }());
}

// A 304 and a 404 reach the caller as a header event with that status,
// then the final event with it.
TEST_F(MiniHttpNginx, StatusesThatEndTheRequestComeWithTheirHeader) {
  Recorder first;
  uint32_t id = 0;
  ASSERT_EQ(0, start(request(first, url("/data.bin")), &id));
  ASSERT_TRUE(settle(first));
  const std::string last_modified = first.headers.at(0).last_modified;
  ASSERT_FALSE(last_modified.empty());

  Recorder not_modified;
  const std::string extra = "If-Modified-Since: " + last_modified + "\r\n";
  ev_http_request q = request(not_modified, url("/data.bin"));
  q.extra_headers = extra.c_str();
  q.extra_headers_length = uint32_t(extra.size());
  ASSERT_EQ(0, start(q, &id));
  ASSERT_TRUE(settle(not_modified));
  EXPECT_EQ((std::vector<uint32_t>{EV_HTTP_HEADER, EV_HTTP_FINISHED}), not_modified.types());
  EXPECT_EQ(304u, not_modified.headers.at(0).status_code);
  EXPECT_EQ(last_modified, not_modified.headers.at(0).last_modified);
  EXPECT_EQ(304, not_modified.result());

  Recorder missing;
  ASSERT_EQ(0, start(request(missing, url("/missing.bin")), &id));
  ASSERT_TRUE(settle(missing));
  EXPECT_EQ((std::vector<uint32_t>{EV_HTTP_HEADER, EV_HTTP_FINISHED}), missing.types());
  EXPECT_EQ(404u, missing.headers.at(0).status_code);
  EXPECT_EQ(404, missing.result());
  ASSERT_TRUE(drained());
}

TEST_F(MiniHttpNginx, AcceptGzipBringsTheGzipBodyAndItsEncoding) {
  Recorder r;
  ev_http_request q = request(r, url("/doc.txt"));
  q.accept_gzip = 1;
  uint32_t id = 0;
  ASSERT_EQ(0, start(q, &id));
  ASSERT_TRUE(settle(r));
  EXPECT_EQ(0, r.result());
  EXPECT_STREQ("gzip", r.headers.at(0).content_encoding);
  ASSERT_GE(r.body.size(), 2u);
  EXPECT_EQ('\x1f', r.body[0]);
  EXPECT_EQ('\x8b', r.body[1]);
  EXPECT_LT(r.body.size(), text_.size() / 4);
  EXPECT_TRUE(r.lent.empty());
}

// Closing while the pipe's receive into a buffer the callback lent is still
// with the socket thread keeps the buffer until the cancelled receive has
// ended; then it comes back with 0 bytes, then the final event; nothing
// comes after.
TEST_F(MiniHttpNginx, ClosingMidBodyHandsTheHeldBufferBack) {
  Recorder r;
  uint32_t id = 0;
  ASSERT_EQ(0, start(request(r, url("/slow.bin")), &id));
  ASSERT_TRUE(kxtest::wait_until([&] {
    const auto t = r.types();
    return t.size() >= 2 && t[1] == EV_HTTP_BUFFER_WANTED;
  }));
  int rc = -99;
  uint32_t closing = 0;
  std::vector<uint32_t> at_close;
  ASSERT_TRUE(on_frame([&] {
    rc = kx_http_close(id);
    closing = mini_http_closing_count();
    at_close = r.types();
  }));
  EXPECT_EQ(0, rc);
  EXPECT_EQ(1u, closing);
  EXPECT_EQ((std::vector<uint32_t>{EV_HTTP_HEADER, EV_HTTP_BUFFER_WANTED}), at_close);
  ASSERT_TRUE(drained());
  ASSERT_TRUE(r.finished());
  const auto t = r.types();
  EXPECT_EQ((std::vector<uint32_t>{EV_HTTP_HEADER, EV_HTTP_BUFFER_WANTED, EV_HTTP_DATA, EV_HTTP_FINISHED}), t);
  EXPECT_EQ(r.buffers.at(0).get(), r.events.at(2).received_buffer);
  EXPECT_EQ(0u, r.events.at(2).received_length);
  EXPECT_EQ(-1, r.result());
  EXPECT_TRUE(r.lent.empty());
}

class MiniHttpEcho : public MiniHttp {
 protected:
  void SetUp() override {
    MiniHttp::SetUp();
    std::string error;
    ASSERT_TRUE(echo_.start("http_standin.py", {"--time-limit", "120"}, &error)) << error;
  }
  std::string url() { return "http://127.0.0.1:" + std::to_string(echo_.port()) + "/echo"; }
  kxtest::StandIn echo_;
};

// A body that ends before its Content-Length (the connection closed after
// half of it, mid-buffer) is no success, whatever the buffer's fill.
TEST_F(MiniHttpEcho, ABodyCutShortOfItsLengthFails) {
  Recorder r;
  const ev_http_request q = request(r, "http://127.0.0.1:" + std::to_string(echo_.port()) + "/drop?bytes=50000");
  uint32_t id = 0;
  ASSERT_EQ(0, start(q, &id));
  ASSERT_TRUE(settle(r));
  EXPECT_NE(0, r.result());
  std::lock_guard<std::mutex> hold(r.lock);
  EXPECT_LE(r.body.size(), 50000u);
}

// The request's own 1,000 bytes go out with the head in one send: one event
// 2 with 1,000 and no event 1.
TEST_F(MiniHttpEcho, APostWithItsDataInTheRequestSendsItWithTheHead) {
  const std::string body = random_bytes(1000, 5);
  Recorder r;
  ev_http_request q = request(r, url());
  q.post_content_length = body.size();
  q.post_data = reinterpret_cast<const uint8_t*>(body.data());
  q.post_data_length = uint32_t(body.size());
  r.lent.push_back(q.post_data);
  uint32_t id = 0;
  ASSERT_EQ(0, start(q, &id, true));
  ASSERT_TRUE(settle(r));
  const std::vector<uint32_t> t = r.types();
  ASSERT_GE(t.size(), 3u);
  EXPECT_EQ(EV_HTTP_POST_SENT, t[0]);
  EXPECT_EQ(1000u, r.events[0].sent_length);
  EXPECT_EQ(q.post_data, r.events[0].sent_piece);
  EXPECT_EQ(EV_HTTP_HEADER, t[1]);
  EXPECT_EQ(1u, std::count(t.begin(), t.end(), EV_HTTP_POST_SENT));
  EXPECT_EQ(0, std::count(t.begin(), t.end(), EV_HTTP_POST_WANTED));
  EXPECT_EQ(0, r.result());
  EXPECT_TRUE(r.body == body);
  EXPECT_TRUE(r.lent.empty());
}

// Without data in the request the body comes piece by piece through event 1.
TEST_F(MiniHttpEcho, APostTakesItsPiecesFromTheCallback) {
  Recorder r;
  r.pieces = {random_bytes(1000, 6), random_bytes(700, 7), random_bytes(1300, 8)};
  ev_http_request q = request(r, url());
  q.post_content_length = 3000;
  uint32_t id = 0;
  ASSERT_EQ(0, start(q, &id, true));
  ASSERT_TRUE(settle(r));
  const std::vector<uint32_t> t = r.types();
  const std::vector<uint32_t> head(t.begin(), t.begin() + 7);
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 1, 2, 1, 2, 0}), head);
  EXPECT_EQ(1000u, r.events[1].sent_length);
  EXPECT_EQ(700u, r.events[3].sent_length);
  EXPECT_EQ(1300u, r.events[5].sent_length);
  EXPECT_EQ(0, r.result());
  EXPECT_TRUE(r.body == r.pieces[0] + r.pieces[1] + r.pieces[2]);
  EXPECT_TRUE(r.lent.empty());
}

// Closing while the own buffer is lent hands it back with 0 bytes, then 5,
// once the connection's cancelled operation has ended.
TEST_F(MiniHttp, ClosingHandsTheLentBufferBackBeforeTheFinalEvent) {
  Listener silent;
  Recorder r;
  std::vector<uint8_t> own(4096);
  ev_http_request q = request(r, "http://127.0.0.1:" + std::to_string(silent.port()) + "/x.bin");
  q.recv_buffer = own.data();
  q.recv_buffer_length = 4096;
  r.lent.push_back(own.data());
  uint32_t id = 0;
  ASSERT_EQ(0, start(q, &id));
  const int peer = silent.accept_one();
  ASSERT_GE(peer, 0);
  int rc = -99;
  std::vector<uint32_t> at_close;
  ASSERT_TRUE(on_frame([&] {
    rc = kx_http_close(id);
    at_close = r.types();
  }));
  EXPECT_EQ(0, rc);
  EXPECT_TRUE(at_close.empty());
  ASSERT_TRUE(drained());
  EXPECT_EQ((std::vector<uint32_t>{EV_HTTP_DATA, EV_HTTP_FINISHED}), r.types());
  EXPECT_EQ(own.data(), r.events[0].received_buffer);
  EXPECT_EQ(0u, r.events[0].received_length);
  EXPECT_EQ(-1, r.result());
  EXPECT_TRUE(r.lent.empty());
  EXPECT_EQ(1, g_resumes);
  close(peer);
}

// A listener whose accept queue is full never answers the connect: the
// request ends at its time-out, not before.
TEST_F(MiniHttp, ARequestThatCannotConnectEndsAtItsTimeOut) {
  Listener full(0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const sockaddr_in a{AF_INET, htons(uint16_t(full.port())), {htonl(INADDR_LOOPBACK)}, {}};
    connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  Recorder r;
  ev_http_request q = request(r, "http://127.0.0.1:" + std::to_string(full.port()) + "/x.bin");
  q.timeout_s = 10;
  uint32_t id = 0;
  ASSERT_EQ(0, start(q, &id));
  for (int ms = 0; ms < 9900; ms += 100) {
    kx_clock_advance(100);
    ASSERT_TRUE(on_frame([] {}));
  }
  // Let every timer due so far run before looking.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(on_frame([] {}));
  EXPECT_FALSE(r.finished());
  ASSERT_TRUE(settle(r));
  EXPECT_NE(0, r.result());
  for (const int fd : fillers) close(fd);
}

}  // namespace
}  // namespace enginetest
