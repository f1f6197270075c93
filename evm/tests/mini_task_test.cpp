// Small HTTP transfers on the fake engine: events sent from threads of their
// own, the sweep on the manual clock, the ".part" file and its rename, the
// network going down, and ending transfers while events keep coming.
#include "evm/download_manager/mini_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "evm/em_common/em_errcode.h"
#include "evm/tests/connected_fixture.h"

namespace mini_task_test {

using evmtest::ConnectedTest;
namespace fs = std::filesystem;

// Holds copies of the event's values, so nothing here depends on the event or its header after the
// callback has returned.
struct Seen {
  uint32_t type;
  uint32_t status;
  int32_t result;
  uintptr_t user;
};
// Guards both g_seen and g_mini, which callbacks fill from other threads while the test thread
// reads.
std::mutex g_seen_lock;
std::vector<Seen> g_seen;

// A status of 0 in the record means that the event carried no header.
int32_t file_callback(const evm_http_event* e) {
  std::lock_guard<std::mutex> hold(g_seen_lock);
  g_seen.push_back({e->type, e->header ? e->header->status_code : 0, e->result, e->user_data});
  return 0;
}

// The buffer is kept as a bare pointer, to check that the caller gets back the very address it
// passed in.
struct MiniSeen {
  int32_t result;
  void* buffer;
  uint32_t received;
  uint32_t status;
  uint32_t sent;
};
std::vector<MiniSeen> g_mini;
int32_t mini_callback(uintptr_t, int32_t result, void* buffer, uint32_t received, const evm_http_header* header,
                      uint32_t sent) {
  std::lock_guard<std::mutex> hold(g_seen_lock);
  g_mini.push_back({result, buffer, received, header ? header->status_code : 0, sent});
  return 0;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream closes when the function returns, so the text is in the file before a transfer is
// started on it.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Runs `work` on a thread of its own, as the engine would, and waits for it.
template <class F>
void on_engine_thread(F&& work) {
  std::thread t(std::forward<F>(work));
  // Joining here means that every event sent by the work has been handled before the test goes on,
  // so the steps of a test keep a fixed order in spite of the second thread.
  t.join();
}

class MiniTest : public ConnectedTest {
 protected:
  void SetUp() override {
    ConnectedTest::SetUp();
    {
      std::lock_guard<std::mutex> hold(g_seen_lock);
      g_seen.clear();
      g_mini.clear();
    }
    target_dir_ = fs::path(dir_.path()) / "cache";
    fs::create_directories(target_dir_);
    connect();
  }
  // Directory and name are copied into arrays inside the struct, so the local string may go away
  // on return. The url stays a pointer and needs the static kUrl. The user value 77 is there to be
  // recognised in the events.
  evm_http_get_file_param get_param(const std::string& name, bool trailing_slash = false) {
    evm_http_get_file_param p{};
    p.url = kUrl;
    // sizeof counts the closing zero byte, which is not part of the url.
    p.url_length = sizeof kUrl - 1;
    std::string dir = target_dir_.string() + (trailing_slash ? "/" : "");
    std::snprintf(p.dir, sizeof p.dir, "%s", dir.c_str());
    p.dir_length = static_cast<uint32_t>(dir.size());
    std::snprintf(p.name, sizeof p.name, "%s", name.c_str());
    p.name_length = static_cast<uint32_t>(name.size());
    p.callback = file_callback;
    p.user_data = 77;
    return p;
  }
  // Settles after the start, so a single pass(100) in a test is enough to make the sweep due.
  uint32_t start(const evm_http_get_file_param& p) {
    uint32_t id = 0;
    EXPECT_EQ(0, evm_http_get_file(&p, &id));
    settle();
    return id;
  }
  // Lets the manager thread take in the sweep timer at the current time, so
  // that moving the clock 100 ms later makes it due.
  void settle() { pass(0); }
  // Returns a copy made under the lock, so a test can walk through the events without holding up
  // the callbacks.
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> hold(g_seen_lock);
    return g_seen;
  }
  static constexpr char kUrl[] = "http://127.0.0.1:1/doc.xml";
  fs::path target_dir_;
};

TEST_F(MiniTest, OkAnswerReplacesTheTargetAtTheNextSweep) {
  // The target path has to come out the same whether or not the directory ends in a slash.
  for (bool slash : {false, true}) {
    SCOPED_TRACE(slash ? "directory with slash" : "directory without slash");
    const fs::path target = target_dir_ / "doc.xml";
    write_file(target, "old contents that are longer");
    // Events left from the first round would spoil the count of two below.
    g_seen.clear();
    uint32_t id = start(get_param("doc.xml", slash));
    std::string body(40000, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
    on_engine_thread([&] {
      EXPECT_EQ(0, fake::http_header(id, 200, body.size()));
      // 40000 bytes in pieces of 4096 make nine full pieces and a last one of 3136, so the writing
      // must also handle a short final piece.
      EXPECT_EQ(0, fake::http_body(id, body, 4096));
      EXPECT_EQ(0, fake::http_finish(id, 0));
    });
    // Until the sweep the old file stands.
    EXPECT_EQ("old contents that are longer", read_file(target));
    // This sweep renames the finished .part file over the target and reports the transfer. The
    // engine's finish event alone did neither.
    pass(100);
    EXPECT_EQ(body, read_file(target));
    EXPECT_FALSE(fs::exists(target_dir_ / "doc.xml.part"));
    auto events = seen();
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(0u, events[0].type);
    EXPECT_EQ(200u, events[0].status);
    EXPECT_EQ(77u, events[0].user);
    EXPECT_EQ(5u, events[1].type);
    EXPECT_EQ(0, events[1].result);
    EXPECT_FALSE(fake::http_open(id));
    // The record is gone: a late event is refused.
    on_engine_thread([&] {
      evm_http_event late{};
      late.request_id = id;
      late.type = EV_HTTP_FINISHED;
      // Called directly, not through the fake, because the request is already closed there. The
      // answer -1 tells the engine that the id is unknown.
      EXPECT_EQ(-1, mini_http_resp_callback(&late));
    });
  }
}

TEST_F(MiniTest, FailuresKeepTheOldFile) {
  // The reported result comes from different places: 304 counts as success and becomes 0, an
  // engine failure such as -1 or 10060 is passed on, a bad status is used when the engine itself
  // ended with 0, and a failed write gives its errno.
  struct Case {
    const char* what;
    uint32_t status;
    int32_t engine_result;
    bool make_part_a_directory;  // the body cannot be written
    uint32_t header_events;
    int32_t reported;
  } cases[] = {
      {"not modified", 304, 304, false, 1, 0},
      {"dropped mid-body", 200, -1, false, 1, -1},
      {"server error", 500, 0, false, 1, 500},
      {"write fails", 200, 0, true, 1, EISDIR},
      {"no answer at all", 0, 10060, false, 0, 10060},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path target = target_dir_ / "keep.bin";
    write_file(target, "good old copy");
    // remove_all also clears the directory made by the write case, which would otherwise make the
    // next case fail for the wrong reason.
    fs::remove_all(target_dir_ / "keep.bin.part");
    // A directory standing at the .part path cannot be opened for writing, which yields EISDIR
    // without any change of permissions.
    if (c.make_part_a_directory) fs::create_directory(target_dir_ / "keep.bin.part");
    g_seen.clear();
    uint32_t id = start(get_param("keep.bin"));
    on_engine_thread([&] {
      // Status 0 stands for a server that never answered, so no header event is sent and the end
      // is the sole event expected.
      if (c.status) fake::http_header(id, c.status);
      if (c.status == 200) fake::http_body(id, "partial body");
      fake::http_finish(id, c.engine_result);
    });
    pass(100);
    EXPECT_EQ("good old copy", read_file(target));
    // In the write case the .part entry is the test's own directory, so its presence says nothing
    // about the transfer's clean-up.
    if (!c.make_part_a_directory) {
      EXPECT_FALSE(fs::exists(target_dir_ / "keep.bin.part"));
    }
    auto events = seen();
    ASSERT_EQ(c.header_events + 1, events.size());
    if (c.header_events) {
      EXPECT_EQ(c.status, events[0].status);
    }
    EXPECT_EQ(5u, events.back().type);
    EXPECT_EQ(c.reported, events.back().result);
  }
}

// With no file there beforehand, a 304 must report success without leaving an empty target behind.
TEST_F(MiniTest, NotModifiedCreatesNoTarget) {
  uint32_t id = start(get_param("absent.xml"));
  on_engine_thread([&] {
    fake::http_header(id, 304);
    fake::http_finish(id, 304);
  });
  pass(100);
  EXPECT_FALSE(fs::exists(target_dir_ / "absent.xml"));
  auto events = seen();
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ(304u, events[0].status);
  EXPECT_EQ(0, events[1].result);
}

TEST_F(MiniTest, BadTargetNamesAndHeaderLinesAreRefusedBeforeTheEngine) {
  // These would climb out of the directory, name a subdirectory, name the parent itself, or put a
  // control byte into a file name.
  const char* names[] = {"../escape", "a/b", "..", "bad\x01name"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    auto p = get_param(name);
    uint32_t id = 0;
    EXPECT_EQ(EM_INVALID_ARGUMENT, evm_http_get_file(&p, &id));
  }
  // In turn: a bare line feed between lines, a last line without its CR LF, a stray carriage
  // return, and an empty line, which would end the header block early.
  const std::string lines[] = {"X-A: 1\nX-B: 2\r\n", "X-A: 1\r\nX-B: 2", "X-A: 1\r\r\n", "X-A: 1\r\n\r\n"};
  for (const auto& line : lines) {
    auto p = get_param("ok.xml");
    p.extra_headers = line.c_str();
    p.extra_headers_length = static_cast<uint32_t>(line.size());
    uint32_t id = 0;
    EXPECT_EQ(EM_INVALID_ARGUMENT, evm_http_get_file(&p, &id)) << line;
  }
  // The refusal must come before the engine is called, so no request was opened for any of the
  // cases above.
  EXPECT_EQ(0, fake::count("http_get"));
  // Well-formed lines reach the engine as given.
  const std::string good = "If-Modified-Since: Tue, 15 Dec 2026 10:00:00 GMT\r\nX-A: 1\r\n";
  auto p = get_param("ok.xml");
  p.extra_headers = good.c_str();
  p.extra_headers_length = static_cast<uint32_t>(good.size());
  uint32_t id = start(p);
  ASSERT_TRUE(fake::http_open(id));
  // The expected text is compared through pointer and length, so the final CR LF must have been
  // handed over too.
  EXPECT_EQ(good, std::string(fake::engine().http[id].extra_headers, fake::engine().http[id].extra_headers_length));
}

TEST_F(MiniTest, EarlyEventIsFoundOnALaterLookupAndUnknownIdsAreRefused) {
  fake::engine().early_header = true;
  uint32_t id = start(get_param("early.xml"));
  // Waits for the fake's own thread that sends the early header, so the finish event below cannot
  // overtake it.
  fake::http_join();
  fake::engine().early_header = false;
  on_engine_thread([&] { fake::http_finish(id, 0); });
  pass(100);
  auto events = seen();
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ(200u, events[0].status);

  on_engine_thread([&] {
    evm_http_event e{};
    // No start in this test gave out the id 999, so the event must be refused and not attached to
    // another transfer.
    e.request_id = 999;
    e.type = EV_HTTP_FINISHED;
    EXPECT_EQ(-1, mini_http_resp_callback(&e));
  });
}

// The engine's thread may run a whole short answer before the start has
// returned the id: the transfer is still answered, header and end.
TEST_F(MiniTest, AnswerBeforeTheStartReturnsIsReported) {
  // The fake now delivers a complete 404 answer inside the start call. The events must find their
  // transfer although the caller does not have its id yet.
  fake::engine().answer_before_return = true;
  const fs::path target = target_dir_ / "gone.jpg";
  write_file(target, "older poster");
  uint32_t id = start(get_param("gone.jpg"));
  fake::engine().answer_before_return = false;
  pass(100);
  auto events = seen();
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ(0u, events[0].type);
  EXPECT_EQ(404u, events[0].status);
  EXPECT_EQ(77u, events[0].user);
  EXPECT_EQ(5u, events[1].type);
  // The status itself becomes the result, as with the 500 case above, and the older file is kept.
  EXPECT_EQ(404, events[1].result);
  EXPECT_EQ(77u, events[1].user);
  EXPECT_EQ("older poster", read_file(target));
  EXPECT_FALSE(fake::http_open(id));
}

TEST_F(MiniTest, RefusedStartLeavesNothing) {
  // Makes the fake refuse the request. The caller learns of it from the return value alone: no
  // event may follow at the next sweep, or the failure would be told twice.
  fake::engine().answers["http_get"] = EV_INVALID_ARGUMENT;
  auto p = get_param("x.xml");
  uint32_t id = 0;
  EXPECT_EQ(EV_INVALID_ARGUMENT, evm_http_get_file(&p, &id));
  pass(100);
  EXPECT_TRUE(seen().empty());
}

TEST_F(MiniTest, NetworkDownEndsTransfersWithFailure) {
  uint32_t with_header = start(get_param("a.xml"));
  uint32_t without = start(get_param("b.xml"));
  on_engine_thread([&] {
    fake::http_header(with_header, 200);
    fake::http_body(with_header, "some");
  });
  // Both transfers are ended inside this call, with no sweep needed. The one that had its header
  // gives two events and the other just its end, three in all.
  network_down();
  auto events = seen();
  ASSERT_EQ(3u, events.size());
  EXPECT_EQ(0u, events[0].type);
  EXPECT_EQ(200u, events[0].status);
  EXPECT_EQ(5u, events[1].type);
  EXPECT_EQ(-1, events[1].result);
  EXPECT_EQ(5u, events[2].type);
  EXPECT_EQ(-1, events[2].result);
  EXPECT_FALSE(fs::exists(target_dir_ / "a.xml"));
  EXPECT_FALSE(fs::exists(target_dir_ / "a.xml.part"));
  EXPECT_FALSE(fake::http_open(with_header));
  EXPECT_FALSE(fake::http_open(without));
  // Starting now answers -1 and asks for a connection.
  auto p = get_param("c.xml");
  uint32_t id = 0;
  // The start is refused while the network is down, but it has a lasting effect: the state checked
  // next is 1, a connection being made.
  EXPECT_EQ(-1, evm_http_get_file(&p, &id));
  EXPECT_EQ(1, em_call([] { return em_network_state(); }));
  // Asked again while that connection is being made (the first screen's
  // refreshes at start-up): it is finished first and the transfer starts.
  fake::engine().critical = 0;
  EXPECT_EQ(0, evm_http_get_file(&p, &id));
  EXPECT_EQ(2, em_call([] { return em_network_state(); }));
  EXPECT_TRUE(fake::http_open(id));
}

// The receive buffer has 8 bytes. The cases leave room over, fill it exactly, and exceed it; in
// the last one the caller still gets the first 8 bytes along with the error.
TEST_F(MiniTest, MiniTransfersIntoTheCallersBuffer) {
  struct Case {
    const char* what;
    bool post;
    std::string body;
    int32_t result;
    uint32_t received;
  } cases[] = {
      {"get fits", false, "12345", 0, 5},
      {"post fits exactly", true, "12345678", 0, 8},
      // The engine waits for a buffer after the refusal and never ends it.
      {"body too large", false, "123456789abc", EM_BUFFER_TOO_SMALL, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    g_mini.clear();
    char buffer[8] = {};
    const char sent[] = "a=1&b=2";
    evm_mini_http_param p{};
    p.url = kUrl;
    p.url_length = sizeof kUrl - 1;
    p.recv_buffer = buffer;
    p.recv_size = sizeof buffer;
    p.send_data = sent;
    // The 7 characters without the closing zero. A GET gets length 0 although the data pointer is
    // set, and must then send no body.
    p.send_length = c.post ? 7 : 0;
    p.gzip = 1;
    p.callback = mini_callback;
    ASSERT_EQ(0, c.post ? evm_post_mini_file_to_url(&p) : evm_get_mini_file_from_url(&p));
    settle();
    const uint32_t id = p.http_id;
    ASSERT_TRUE(fake::http_open(id));
    // A copy, because the fake forgets the request when it is closed.
    const ev_http_request request = fake::engine().http[id];
    EXPECT_EQ(1u, request.send_gzip);
    // The single gzip field of a mini transfer switches on both directions: packing what is sent
    // and accepting a packed answer.
    EXPECT_EQ(1u, request.accept_gzip);
    EXPECT_EQ(c.post ? 7u : 0u, request.post_content_length);
    on_engine_thread([&] {
      fake::http_header(id, 200);
      // In pieces of 3 the 12-byte body fills 6 bytes, then just 2 of the third piece fit, so the
      // transfer stops at 8.
      fake::http_body(id, c.body, 3);
      if (c.result == 0) fake::http_finish(id, 0);
    });
    pass(100);
    ASSERT_EQ(1u, g_mini.size());
    // The oversized transfer was never finished by the engine, so its closing here is the work of
    // the sweep.
    EXPECT_FALSE(fake::http_open(id));
    EXPECT_EQ(c.result, g_mini[0].result);
    EXPECT_EQ(static_cast<void*>(buffer), g_mini[0].buffer);
    EXPECT_EQ(c.received, g_mini[0].received);
    EXPECT_EQ(200u, g_mini[0].status);
    EXPECT_EQ(c.post ? 7u : 0u, g_mini[0].sent);
    EXPECT_EQ(c.body.substr(0, c.received), std::string(buffer, c.received));
  }
  EXPECT_EQ(1, fake::count("http_post"));
}

// With to_file set no receive buffer is given; the body goes through the file path instead, and
// the received count of 7 is the number of bytes stored.
TEST_F(MiniTest, MiniTransferToFile) {
  evm_mini_http_param p{};
  p.url = kUrl;
  p.url_length = sizeof kUrl - 1;
  p.to_file = 1;
  std::snprintf(p.dir, sizeof p.dir, "%s/", target_dir_.c_str());
  p.dir_length = static_cast<uint32_t>(std::strlen(p.dir));
  std::snprintf(p.name, sizeof p.name, "avatar.png");
  p.name_length = 10;
  p.callback = mini_callback;
  ASSERT_EQ(0, evm_get_mini_file_from_url(&p));
  settle();
  on_engine_thread([&] {
    fake::http_header(p.http_id, 200);
    fake::http_body(p.http_id, "PNGDATA", 2);
    fake::http_finish(p.http_id, 0);
  });
  pass(100);
  ASSERT_EQ(1u, g_mini.size());
  EXPECT_EQ(0, g_mini[0].result);
  EXPECT_EQ(7u, g_mini[0].received);
  EXPECT_EQ("PNGDATA", read_file(target_dir_ / "avatar.png"));
}

// A plain post has no file or buffer to look after, so its events reach the callback on the
// engine's thread.
TEST_F(MiniTest, PostEventsGoStraightToTheCaller) {
  const char body[] = "feedback";
  evm_http_post_param p{};
  p.url = kUrl;
  p.url_length = sizeof kUrl - 1;
  p.post_length = 8;
  p.send_gzip = 1;
  p.data = body;
  p.data_length = 8;
  p.callback = file_callback;
  p.user_data = 5;
  uint32_t id = 0;
  ASSERT_EQ(0, evm_http_post(&p, &id));
  on_engine_thread([&] {
    fake::http_header(id, 201);
    fake::http_finish(id, 0);
  });
  // Read without moving the clock, which shows that neither event waited for a sweep.
  auto events = seen();
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ(201u, events[0].status);
  EXPECT_EQ(5u, events[0].user);
  const ev_http_request request = fake::engine().http[id];
  EXPECT_EQ(8u, request.post_content_length);
  EXPECT_EQ(1u, request.send_gzip);
  // Unlike a mini transfer, packing the sent data does not imply accepting a packed answer.
  EXPECT_EQ(0u, request.accept_gzip);
  // Nothing is kept: the sweep reports nothing more.
  pass(100);
  EXPECT_EQ(2u, seen().size());
}

// The number picks the value: 0 the status, 2 the cookie, 4 the content length. A length of zero
// is still given as text, while an empty cookie gives null, so callers must check for null.
TEST_F(MiniTest, HeaderValues) {
  evm_http_header h{};
  h.status_code = 200;
  EXPECT_STREQ("0", evm_get_http_header_value(&h, 4));
  EXPECT_EQ(nullptr, evm_get_http_header_value(&h, 2));
  EXPECT_STREQ("200", evm_get_http_header_value(&h, 0));
  // Greater than 4294967295, so the length would come out wrong if it passed through 32 bits.
  h.content_length = 5000000000ull;
  EXPECT_STREQ("5000000000", evm_get_http_header_value(&h, 4));
  std::snprintf(h.cookie, sizeof h.cookie, "Cookie: a=1");
  EXPECT_STREQ("Cookie: a=1", evm_get_http_header_value(&h, 2));
  EXPECT_EQ(nullptr, evm_get_http_header_value(&h, 5));
}

// A buffer the engine still holds after the close (its cancelled receive
// may still be writing into it) keeps the transfer: it is neither freed nor
// reported until the buffer has come back.
TEST_F(MiniTest, ABufferStillLentAtTheCloseKeepsTheTransferUntilItComesBack) {
  const uint32_t id = start(get_param("held.bin"));
  // The fake forgets a request at its close: late events go straight in.
  const ev_http_request request = fake::engine().http[id];
  // Calls the request's own callback with its user data, the way an engine would, so events can
  // still be sent once the fake has dropped the request.
  auto send = [&](ev_http_event e) {
    e.request_id = id;
    e.user_data = request.user_data;
    return request.callback(&e);
  };
  uint8_t* buffer = nullptr;
  on_engine_thread([&] {
    fake::http_header(id, 200);
    uint32_t size = 16384;
    ev_http_event want{};
    want.type = EV_HTTP_BUFFER_WANTED;
    want.buffer = &buffer;
    want.buffer_length = &size;
    ASSERT_EQ(0, send(want));
    // The end arrives while the buffer handed out above has not been returned, which is the
    // situation under test.
    fake::http_finish(id, -1);
  });
  ASSERT_NE(nullptr, buffer);
  pass(100);
  EXPECT_EQ(1, fake::count("http_close"));
  // Even the header event is held back: it is told together with the end once the transfer can be
  // let go.
  EXPECT_TRUE(seen().empty());
  pass(100);
  EXPECT_TRUE(seen().empty());
  on_engine_thread([&] {
    // Writes the full 16384 bytes after the close. Had the sweep freed the buffer, this would
    // write into freed memory.
    std::memset(buffer, 'x', 16384);  // still the engine's to write
    ev_http_event back{};
    // Hands the buffer back with a received length of zero, so it returns the loan without adding
    // any data.
    back.type = EV_HTTP_DATA;
    back.received_buffer = buffer;
    send(back);
  });
  pass(100);
  const auto events = seen();
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ(5u, events[1].type);
  EXPECT_EQ(-1, events[1].result);
  // The return of the buffer completes the transfer but must not close the request a second time.
  EXPECT_EQ(1, fake::count("http_close"));
  EXPECT_FALSE(fs::exists(target_dir_ / "held.bin"));
}

// Transfers ended while the engine keeps sending events and closes answer
// with a final event of their own: no deadlock, every caller told once.
TEST_F(MiniTest, ClearWhileEventsKeepComing) {
  // Each close now sends a finish event back from within the close call. Code that held its lock
  // across the close would wait for itself here.
  fake::engine().close_emits_finish = true;
  std::vector<uint32_t> ids;
  for (int i = 0; i < 16; ++i) ids.push_back(start(get_param("f" + std::to_string(i) + ".bin")));
  std::atomic<bool> stop{false};
  std::thread engine([&] {
    while (!stop.load()) {
      for (uint32_t id : ids) {
        // Results are not checked, because events are refused once their transfer has been
        // cleared, and when that happens depends on timing.
        fake::http_header(id, 200);
        fake::http_body(id, "chunk", 5);
      }
    }
  });
  // Runs against the sending thread, which is stopped only afterwards, so the clearing cannot
  // count on a quiet engine.
  EXPECT_EQ(0, em_call([] { return mini_clear(); }));
  stop = true;
  // Joined before the events are counted, so no late callback can still add to them.
  engine.join();
  auto events = seen();
  int finals = 0;
  for (const auto& e : events) {
    // Just the final events are counted: how many headers arrive before the clearing varies from
    // run to run, but each of the 16 transfers owes exactly one end with -1.
    if (e.type == 5) {
      ++finals;
      EXPECT_EQ(-1, e.result);
    }
  }
  EXPECT_EQ(16, finals);
  for (int i = 0; i < 16; ++i) {
    EXPECT_FALSE(fs::exists(target_dir_ / ("f" + std::to_string(i) + ".bin")));
    // Chunks that arrive late must not create the .part file again after it has been removed.
    EXPECT_FALSE(fs::exists(target_dir_ / ("f" + std::to_string(i) + ".bin.part")));
  }
}

}  // namespace
