// Uploads from browsers (multipart forms) and from the PC client (raw bodies
// with a "KEY=" cookie), their events, refusals and partial files.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "runtime/interface/file.h"
#include "testing/support/wait.h"
#include "upload/http_service/server_state.h"
#include "upload/tests/server_fixture.h"

namespace uploadtest {
namespace upload_test {

using Uploads = UploadServerTest;

// The same seed gives the same bytes on each run, so a failure can be repeated. The unsigned
// arithmetic wraps at 32 bits by definition, and the byte is taken from bits 16 to 23 because the
// low bits of such a generator repeat after short periods.
std::string random_bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = char(x >> 16);
  }
  return s;
}

// lstat looks at the name itself, so a symbolic link counts even if its target is gone.
bool exists(const std::string& path) {
  struct stat s {};
  return lstat(path.c_str(), &s) == 0;
}

// The first 64 characters of the sha256sum line are the hex digest; cutting there drops the path,
// so files under different names can be compared.
std::string sha256(const std::string& path) {
  return kxtest::run_command("sha256sum " + shell_quote(path) + " | cut -c1-64");
}

// The tests below show the codes: 0 for a new upload, 1 for a continuation, 2 for progress, 3 for
// completion, 4 for an upload that broke off, 5 for a failed write. They come in the order the
// callback received them, so comparing the whole list also checks the order.
std::vector<uint32_t> kinds_of_events() {
  std::vector<uint32_t> out;
  for (const auto& e : EventLog::shared().events()) out.push_back(e.event);
  return out;
}

// A multipart body holding one file.
std::string form(const std::string& boundary, const std::string& name, const std::string& content,
                  const std::string& trailer_fields = "") {
  // The CRLF after the content belongs to the delimiter and must not end up in the stored file.
  // Fields given in trailer_fields follow a complete delimiter line and must end with CRLF
  // themselves, because the closing boundary is joined on directly.
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + boundary + "\r\n" +
         trailer_fields + "--" + boundary + "--\r\n";
}

// Each extra header must bring its own CRLF. The length is measured from the full body, so cutting
// the returned string afterwards makes a request that promises more than it sends.
std::string post(const std::string& target, const std::string& body, const std::string& headers = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Success has an empty body. The Cookie line is expected only for PC client uploads, which get
// their cookie echoed.
std::string ok_reply(const std::string& type, const std::string& cookie = "") {
  return "HTTP/1.0 200 OK\r\nDate: *\r\nServer: VellmarUpload/1.0\r\nConnection: close\r\nContent-Length: "
         "0\r\nLast-Modified: *\r\nContent-Type: " +
         type + "\r\n" + (cookie.empty() ? "" : "Cookie: " + cookie + "\r\n") + "\r\n";
}

// Content-Length covers the code without the newline that follows it, so the body is one byte
// longer than announced.
std::string coded(const std::string& code) {
  return "HTTP/1.0 400 Bad Request\r\nDate: *\r\nServer: VellmarUpload/1.0\r\nConnection: close\r\nContent-Length: " +
         std::to_string(code.size()) + "\r\nContent-Type: HTML \r\n\r\n" + code + "\n";
}

// Reports the largest value the counter can hold, so tests that claim gigabytes don't depend on
// the disk of the machine they run on.
int plenty_of_space(const char*, uint32_t* free_kb) {
  *free_kb = 0xFFFFFFFFu;
  return 0;
}

// Reports less room than the 200 KiB bodies used with it, which forces the refusal with code
// 25603.
int little_space(const char*, uint32_t* free_kb) {
  *free_kb = 100;
  return 0;
}

TEST_F(Uploads, CurlFormUploadArrivesWholeWithProgressEvents) {
  const std::string file = scratch_.file("movie.bin");
  ASSERT_TRUE(kxtest::write_file(file, random_bytes(5 * 1048576, 7)));
  start();
  const std::string code =
      kxtest::run_command("curl -s -o /dev/null -w '%{http_code}' -F 'file=@" + file + "' " + url("/upload.html"));
  EXPECT_EQ(code, "200");
  EXPECT_EQ(sha256(upload_dir_ + "/movie.bin"), sha256(file));
  EXPECT_FALSE(exists(upload_dir_ + "/movie.bin.vdpart"));
  const auto events = EventLog::shared().events();
  // Progress is reported about once per 2 MiB. A body slightly over 5 MiB passes 2 and 4 MiB,
  // hence two progress events between start and completion.
  ASSERT_EQ(kinds_of_events(), (std::vector<uint32_t>{0, 2, 2, 3}));
  const uint32_t total = events[0].total_length;
  // The total is the length of the request body, including the multipart headers and boundaries,
  // so it exceeds the size of the file.
  EXPECT_GT(total, 5u * 1048576);
  EXPECT_EQ(events[0].offset, 0u);
  EXPECT_GT(events[1].offset, 2097152u);
  // The event comes at the first check after 2,097,152 bytes have passed, so the offset
  // overshoots; up to 9,216 bytes are allowed here.
  EXPECT_LE(events[1].offset, 2097152u + 8192 + 1024);
  EXPECT_GT(events[2].offset - events[1].offset, 2097152u);
  EXPECT_EQ(events[3].offset, total);
  for (const auto& e : events) {
    EXPECT_STREQ(e.file_name, "movie.bin");
    EXPECT_EQ(e.kind, 2u);
    EXPECT_EQ(e.file_id, events[0].file_id);
    EXPECT_EQ(e.total_length, total);
  }
}

TEST_F(Uploads, BoundaryStylesAndContentThatLooksLikeABoundary) {
  // The upload page's own form: a second field after the file, 153 closing bytes in all.
  const std::string page_boundary = "----WebKitFormBoundaryUpload0000";
  std::string page_fields = "Content-Disposition: form-data; name=\"submit\"\r\n\r\nUpload\r\n";
  // This is what form() puts after the content, built by hand so that its length can be measured
  // before padding.
  const std::string tail = "\r\n--" + page_boundary + "\r\n" + page_fields + "--" + page_boundary + "--\r\n";
  // The tail is 133 bytes long, so 20 filler characters bring it to 153. They go in before the
  // last CRLF and so lengthen the field's value without breaking the line end. A tail longer than
  // 153 would make the unsigned subtraction wrap.
  page_fields.insert(page_fields.size() - 2, std::string(153 - tail.size(), 'x'));
  // The tricky contents hold beginnings of the delimiter that don't complete it. With boundary
  // XyZ, the content breaks off the match at "--XyY" and ends in "\r\n--X", right before the real
  // delimiter. The parser must give back the bytes it had held as a possible match, or the file
  // comes out short.
  const struct {
    std::string boundary;
    std::string name;
    std::string content;
    std::string fields;
  } cases[] = {
      {"------------------------d74496d66958873e", "curl.bin", random_bytes(20000, 1), ""},
      {"----WebKitFormBoundary7MA4YWxkTrZu0gW", "chromium.mp4", random_bytes(9000, 2), ""},
      {"---------------------------1234567890123456789012345", "firefox.mkv", random_bytes(30000, 3), ""},
      {"XyZ", "tricky.bin", "a\r\n--XyYb\r\n--Xy\r\n-\r\n--" + std::string(9000, 'q') + "\r\n--X", ""},
      {"b", "edge.bin", "\r\n-", ""},
      {page_boundary, "page.avi", random_bytes(12345, 4), page_fields},
  };
  std::vector<RawRequest> requests;
  for (const auto& c : cases) requests.push_back({post("/", form(c.boundary, c.name, c.content, c.fields)), "", {}});
  // Checks the padding itself: the size of a form with empty content, less everything up to its
  // blank line, is the number of closing bytes.
  ASSERT_EQ(form(page_boundary, "page.avi", "", page_fields).size() -
                form(page_boundary, "page.avi", "", "").find("\r\n\r\n") - 4,
            153u);
  start();
  const auto replies = exchange(requests);
  for (size_t i = 0; i < replies.size(); ++i) {
    EXPECT_EQ(mask_dates(replies[i]), ok_reply("text/html")) << cases[i].name;
    EXPECT_EQ(kxtest::read_file(upload_dir_ + "/" + cases[i].name), cases[i].content) << cases[i].name;
  }
}

TEST_F(Uploads, ClientUploadCompletesRefusesARepeatAndContinuesAfterAnInterruption) {
  // The three bytes over 5 MiB keep the size off a round block boundary. Slices of the same data
  // serve as clip2 further down.
  const std::string body = random_bytes(5 * 1048576 + 3, 9);
  const std::string file = scratch_.file("clip.bin");
  ASSERT_TRUE(kxtest::write_file(file, body));
  start();
  // A whole upload through curl, the cookie echoed.
  const std::string reply = kxtest::run_command("curl -s -i -H 'Cookie: KEY=1' -H 'Content-Type:' --data-binary @" +
                                                file + " " + url("/clip.mp4"));
  EXPECT_EQ(mask_dates(reply), ok_reply("text/html", "KEY=1"));
  EXPECT_EQ(sha256(upload_dir_ + "/clip.mp4"), sha256(file));
  EXPECT_EQ(kinds_of_events(), (std::vector<uint32_t>{0, 2, 2, 3}));
  EXPECT_EQ(EventLog::shared().events().back().offset, body.size());
  // Kind 1 marks an upload with the KEY cookie, kind 2 one from a browser form.
  EXPECT_EQ(EventLog::shared().events().back().kind, 1u);

  // The finished file from the curl upload is still there, so the same name is refused instead of
  // overwritten.
  EXPECT_EQ(mask_dates(exchange(post("/clip.mp4", "abc", "Cookie: KEY=1\r\n"))), coded("25604"));

  // Interrupted halfway: the partial stays for continuation.
  EventLog::shared().clear();
  const std::string part = body.substr(0, 1000);
  const std::string head = "POST /clip2.mp4 HTTP/1.1\r\nCookie: KEY=1\r\nContent-Length: 3000\r\n\r\n";
  // The header promises 3000 bytes, 1000 are sent and the connection is dropped. The server
  // notices this in its own time, so the test waits for event 4 before it looks at the partial.
  exchange({{head + part, "", {}, true}});
  ASSERT_TRUE(kxtest::wait_until([] { return kinds_of_events() == std::vector<uint32_t>{0, 4}; }));
  EXPECT_EQ(kxtest::read_file(upload_dir_ + "/clip2.mp4.vdpart"), part);
  EXPECT_FALSE(exists(upload_dir_ + "/clip2.mp4"));

  // Without a Content-Range the client seems to start over while a partial exists. The refusal
  // names the 1000 bytes already held, which is where the client has to go on.
  EXPECT_EQ(mask_dates(exchange(post("/clip2.mp4", body.substr(0, 3000), "Cookie: KEY=1\r\n"))),
            coded("25607, received bytes=1000"));

  EventLog::shared().clear();
  // The range counts from zero and includes its last byte: 1000-2999 is 2000 bytes, which with the
  // 1000 held make the total of 3000. The events then report the whole file, starting at offset
  // 1000, not just this request's body.
  EXPECT_EQ(mask_dates(exchange(post("/clip2.mp4", body.substr(1000, 2000),
                                     "Cookie: KEY=1\r\nContent-Range: bytes 1000-2999/3000\r\n"))),
            ok_reply("text/html", "KEY=1"));
  EXPECT_EQ(kxtest::read_file(upload_dir_ + "/clip2.mp4"), body.substr(0, 3000));
  EXPECT_FALSE(exists(upload_dir_ + "/clip2.mp4.vdpart"));
  const auto events = EventLog::shared().events();
  ASSERT_EQ(kinds_of_events(), (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(events[0].offset, 1000u);
  EXPECT_EQ(events[0].total_length, 3000u);
  EXPECT_EQ(events[1].offset, 3000u);
}

TEST_F(Uploads, BrowserBodyWithoutItsClosingBoundaryIsRefused) {
  start();
  // post() measures the shortened body, so the announced length is met and only the missing
  // delimiter can be the reason for the refusal.
  const std::string cut = "--bnd\r\nContent-Disposition: form-data; name=\"file\"; filename=\"short.bin\"\r\n\r\ncontent";
  const auto replies = exchange({{post("/", cut), "", {}}, {post("/", "--bnd\r\nContent-Disp"), "", {}}});
  EXPECT_EQ(replies[0].substr(0, 26), "HTTP/1.0 400 Bad Request\r\n");
  EXPECT_EQ(replies[1].substr(0, 26), "HTTP/1.0 400 Bad Request\r\n");
  // Both events belong to the first request. The second ends inside the part header, before a file
  // name is complete, so no upload has begun.
  EXPECT_EQ(kinds_of_events(), (std::vector<uint32_t>{0, 4}));
  EXPECT_FALSE(exists(upload_dir_ + "/short.bin"));
  EXPECT_FALSE(exists(upload_dir_ + "/short.bin.vdpart"));
}

TEST_F(Uploads, DroppedBrowserUploadLeavesNothingAndNeverShowsTheFinalName) {
  start();
  const std::string body = form("bnd", "half.bin", random_bytes(200000, 5));
  std::atomic<bool> done{false}, final_seen{false};
  // Looks for the final name once a millisecond during the transfer, since a check afterwards
  // would miss a file that had appeared and been removed again. The flags are atomic because two
  // threads use them.
  std::thread watcher([&] {
    while (!done) {
      if (exists(upload_dir_ + "/half.bin")) final_seen = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // Cuts the finished request, so its Content-Length still announces the full form of more than
  // 200,000 bytes.
  exchange({{post("/", body).substr(0, 100000), "", {}, true}});
  ASSERT_TRUE(kxtest::wait_until([] { return kinds_of_events() == std::vector<uint32_t>{0, 4}; }));
  // The watcher loops until this is set, so it must come before the join.
  done = true;
  watcher.join();
  EXPECT_FALSE(final_seen);
  EXPECT_FALSE(exists(upload_dir_ + "/half.bin"));
  EXPECT_FALSE(exists(upload_dir_ + "/half.bin.vdpart"));
  EXPECT_EQ(EventLog::shared().events()[1].kind, 2u);
}

TEST_F(Uploads, BadLengthsAreRefusedWithoutEvent) {
  put("x", "x");
  start();
  // nullptr sends no Content-Length at all, unlike the empty string. 4294967296 is the first value
  // that no longer fits in 32 bits; cut to 32 bits it would become 0. "5x" would match the five
  // bytes of "hello" if the trailing letter were ignored.
  const char* lengths[] = {nullptr, "0", "-5", "1e9", "10737418240", "", "4294967296", "5x"};
  std::vector<RawRequest> requests;
  for (const char* l : lengths) {
    std::string r = "POST /bad.bin HTTP/1.0\r\nCookie: KEY=1\r\n";
    if (l) r += std::string("Content-Length: ") + l + "\r\n";
    requests.push_back({r + "\r\nhello", "", {}});
  }
  const auto replies = exchange(requests);
  for (size_t i = 0; i < replies.size(); ++i)
    EXPECT_EQ(replies[i].substr(0, 26), "HTTP/1.0 400 Bad Request\r\n") << (lengths[i] ? lengths[i] : "(none)");
  EXPECT_TRUE(EventLog::shared().events().empty());
  EXPECT_FALSE(exists(upload_dir_ + "/bad.bin.vdpart"));
  // A plain request afterwards shows that the refusals did not disturb the server.
  EXPECT_EQ(exchange("GET /x\r\n"), "x");
}

TEST_F(Uploads, HugeClaimWithOneByteFailsAtTheTimeOut) {
  kx_set_free_disk_source(plenty_of_space);
  kx_clock_use_manual(5000000);
  put("x", "x");
  start();
  // exchange returns only when the server closes the connection, so it needs its own thread while
  // this one moves the clock.
  std::thread client([&] {
    exchange({{"POST /huge.bin HTTP/1.0\r\nCookie: KEY=1\r\nContent-Length: 4000000000\r\n\r\nA", "", {}}});
  });
  // The clock may move only after the upload has begun. Moved earlier, it could be read before the
  // connection was stamped, and the time-out would not come.
  ASSERT_TRUE(kxtest::wait_until([] { return kinds_of_events() == std::vector<uint32_t>{0}; }));
  // 61 seconds in milliseconds, just past the 60 second limit.
  kx_clock_advance(61000);
  ASSERT_TRUE(kxtest::wait_until([] { return kinds_of_events() == std::vector<uint32_t>{0, 4}; }));
  client.join();
  const auto e = EventLog::shared().events()[1];
  EXPECT_EQ(e.total_length, 4000000000u);
  EXPECT_EQ(e.offset, 1u);
  EXPECT_EQ(kxtest::read_file(upload_dir_ + "/huge.bin.vdpart"), "A");  // a client's partial stays
  EXPECT_EQ(exchange("GET /x\r\n"), "x");
  // The source applies to the whole process, so it is taken out again before other tests run.
  kx_set_free_disk_source(nullptr);
}

TEST_F(Uploads, BadNamesAndTooLittleSpace) {
  start();
  // Longer than the 255 bytes that common file systems allow for one name.
  const std::string long_name(300, 'n');
  const struct {
    std::string request;
    std::string reply;
  } cases[] = {
      {post("/../x", "abc", "Cookie: KEY=1\r\n"), coded("25605")},
      {post("/a/b", "abc", "Cookie: KEY=1\r\n"), coded("25605")},
      {post("/..", "abc", "Cookie: KEY=1\r\n"), coded("25605")},
      {post("/c\x01.bin", "abc", "Cookie: KEY=1\r\n"), coded("25605")},
      {post("/" + long_name, "abc", "Cookie: KEY=1\r\n"), coded("25605")},
      {post("/x.vdpart", "abc", "Cookie: KEY=1\r\n"), coded("25605")},
      {post("/", form("b0", "../x", "abc")), coded("25605")},
      {post("/", form("b1", "a/b", "abc")), coded("25605")},
      {post("/", form("b2", long_name, "abc")), coded("25605")},
  };
  std::vector<RawRequest> requests;
  for (const auto& c : cases) requests.push_back({c.request, "", {}});
  const auto replies = exchange(requests);
  for (size_t i = 0; i < replies.size(); ++i) EXPECT_EQ(mask_dates(replies[i]), cases[i].reply) << i;
  // Without a buffer only the count is wanted. Zero shows that the names were refused before
  // anything was created on disk.
  uint32_t count = 0;
  kx_get_sub_files(upload_dir_.c_str(), nullptr, 0, &count);
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(EventLog::shared().events().empty());

  // Set only now, so that the names above are refused for their names and not for lack of space.
  // Both the client path and the form path are then checked.
  kx_set_free_disk_source(little_space);
  EXPECT_EQ(mask_dates(exchange(post("/big.bin", std::string(200 * 1024, 'b'), "Cookie: KEY=1\r\n"))),
            coded("25603"));
  EXPECT_EQ(mask_dates(exchange(post("/", form("b3", "big.bin", std::string(200 * 1024, 'b'))))), coded("25603"));
  kx_set_free_disk_source(nullptr);
  EXPECT_FALSE(exists(upload_dir_ + "/big.bin.vdpart"));
}

// Takes the place of the write call and fails the way a full disk does, with -1 and ENOSPC.
ssize_t disk_full(int, const void*, size_t) {
  errno = ENOSPC;
  return -1;
}

TEST_F(Uploads, WriteFailureRaisesEventFiveAndRemovesTheBrowserPartial) {
  // Installed before the server starts, so that the first write of the upload already fails.
  upload_http::set_upload_write(disk_full);
  start();
  const std::string reply = exchange(post("/", form("bnd", "full.bin", std::string(50000, 'f'))));
  EXPECT_EQ(reply.substr(0, 26), "HTTP/1.0 400 Bad Request\r\n");
  // The start is announced before the first write, so event 0 still comes. A write failure then
  // ends the upload with 5, where a lost connection gives 4.
  EXPECT_EQ(kinds_of_events(), (std::vector<uint32_t>{0, 5}));
  EXPECT_FALSE(exists(upload_dir_ + "/full.bin.vdpart"));
  EXPECT_FALSE(exists(upload_dir_ + "/full.bin"));
  upload_http::set_upload_write(nullptr);
}

TEST_F(Uploads, ClientKeyAndContinuationRights) {
  start();
  // A partial this run did not create cannot be continued without the key.
  ASSERT_TRUE(kxtest::write_file(upload_dir_ + "/old.bin.vdpart", "12"));
  // The range fits the two bytes on disk exactly, so only the missing right to continue can cause
  // the refusal.
  EXPECT_EQ(mask_dates(exchange(post("/old.bin", "34", "Cookie: KEY=1\r\nContent-Range: bytes 2-3/4\r\n"))),
            coded("25605"));
  // Set while the server is running and expected to apply to the next request.
  settings_set_str_item("upload.client_key", "s3cret");
  EXPECT_EQ(mask_dates(exchange(post("/k.bin", "34", "Cookie: KEY=wrong\r\n"))), coded("25605"));
  // With the right key the same continuation is accepted, although the partial was not made by
  // this run: "12" and "34" become "1234".
  EXPECT_EQ(mask_dates(exchange(post("/old.bin", "34", "Cookie: KEY=s3cret\r\nContent-Range: bytes 2-3/4\r\n"))),
            ok_reply("text/html", "KEY=s3cret"));
  EXPECT_EQ(kxtest::read_file(upload_dir_ + "/old.bin"), "1234");

  // A continuation whose total would pass 4,294,967,295 bytes is refused.
  kx_set_free_disk_source(plenty_of_space);
  ASSERT_TRUE(kxtest::write_file(upload_dir_ + "/huge.bin.vdpart", ""));
  // Extends the file without writing data, so it takes next to no disk space. 4,294,967,000 plus
  // the 1000 bytes sent is 4,294,968,000, which is 705 over the limit.
  ASSERT_EQ(0, truncate((upload_dir_ + "/huge.bin.vdpart").c_str(), 4294967000));
  const std::string reply =
      exchange(post("/huge.bin", std::string(1000, 'h'), "Cookie: KEY=s3cret\r\nContent-Range: x\r\n"));
  EXPECT_NE(reply.find("<TITLE>400 Bad Request</TITLE>"), std::string::npos) << reply;
  kx_set_free_disk_source(nullptr);
}

TEST_F(Uploads, TwentyConcurrentUploadsAllComplete) {
  std::string script = "set -e\n";
  for (int i = 0; i < 20; ++i) {
    const std::string f = scratch_.file("c" + std::to_string(i) + ".bin");
    // Sizes and seeds differ for each file, so data written to the wrong upload would show in the
    // comparison.
    ASSERT_TRUE(kxtest::write_file(f, random_bytes(300000 + size_t(i) * 1000, unsigned(i + 100))));
    // URL is a placeholder, because the port is known only after start(). The ampersand puts each
    // transfer in the background so that they overlap.
    script += "curl -s -o /dev/null -F 'file=@" + f + "' " + "URL &\n";
  }
  start();
  size_t at;
  while ((at = script.find("URL")) != std::string::npos) script.replace(at, 3, url("/"));
  // Keeps the shell running until the background transfers have ended; without it the files would
  // be compared too early.
  script += "wait\n";
  const std::string path = scratch_.file("all.sh");
  ASSERT_TRUE(kxtest::write_file(path, script));
  int status = 0;
  kxtest::run_command("bash " + path, &status);
  EXPECT_EQ(status, 0);
  for (int i = 0; i < 20; ++i) {
    const std::string name = "c" + std::to_string(i) + ".bin";
    EXPECT_EQ(kxtest::read_file(upload_dir_ + "/" + name), kxtest::read_file(scratch_.file(name))) << name;
  }
  size_t completes = 0;
  for (const auto& e : EventLog::shared().events()) completes += e.event == 3;
  EXPECT_EQ(completes, 20u);
}

TEST_F(Uploads, StopEndsUploadsInProgressWithoutEvent) {
  start();
  std::thread browser([&] {
    // Sends the first 5000 bytes as a chunk and keeps the connection open, so the upload is still
    // in progress when the server stops.
    exchange({{"", "", {post("/", form("bnd", "b.bin", std::string(100000, 'b'))).substr(0, 5000)}}});
  });
  std::thread client([&] {
    exchange({{"POST /c.bin HTTP/1.0\r\nCookie: KEY=1\r\nContent-Length: 100\r\n\r\n12345", "", {}}});
  });
  // Two start events show that both uploads have begun; stopping sooner could miss one of them.
  ASSERT_TRUE(kxtest::wait_until([] { return kinds_of_events() == std::vector<uint32_t>{0, 0}; }));
  // Ends both connections, which lets the two exchange calls return and the joins below finish.
  stop();
  browser.join();
  client.join();
  // Still only the two starts: a stop, unlike a dropped connection, raises no event 4.
  EXPECT_EQ(kinds_of_events(), (std::vector<uint32_t>{0, 0}));
  EXPECT_FALSE(exists(upload_dir_ + "/b.bin.vdpart"));
  // The partials are treated as after a drop: the browser's is removed, the client's stays so that
  // it can be continued.
  EXPECT_EQ(kxtest::read_file(upload_dir_ + "/c.bin.vdpart"), "12345");
}

}  // namespace
}  // namespace uploadtest
