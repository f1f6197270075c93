// The task manager on the real download engine against nginx and the
// stand-ins on loopback: downloads (found again by a second process, resumed
// after a kill), streaming reads with and without a disk file, small
// transfers and the cloud client. Suites RealEngineTest and RealEngineMini;
// the system clock runs; every wait is bounded.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <csignal>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/task_manager/task_manager.h"
#include "evm/build_em/ev_task_manager.h"
#include "evm/download_manager/mini_task.h"
#include "evm/em_asyn_frame/em_asyn_frame.h"
#include "evm/ev_interface/ev_interface.h"
#include "evm/roam_case/rc_client.h"
#include "evm/roam_case/rc_tree.h"
#include "evm/scheduler/scheduler.h"
#include "evm/settings/em_settings.h"
#include "runtime/common/settings.h"
#include "runtime/gz/gzip.h"
#include "runtime/interface/network.h"
#include "evm/tests/http_events.h"
#include "testing/support/command.h"
#include "testing/support/runtime_fixture.h"
#include "testing/support/servers.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

namespace real_engine_test {

using namespace std::chrono_literals;

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// The bytes a download's record names as stored (its written ranges, in
// 16 KiB units, up to the file size); 0 without a readable record.
uint64_t named_by_record(const std::string& cfg_path) {
  const std::string bytes = kxtest::read_file(cfg_path);
  size_t at = 0;
  bool ok = true;
  auto take = [&](size_t n) -> uint64_t {
    uint64_t v = 0;
    if (!ok || at + n > bytes.size()) {
      ok = false;
      return 0;
    }
    for (size_t k = 0; k < n && k < 8; ++k) v |= uint64_t(uint8_t(bytes[at + k])) << (8 * k);
    at += n;
    return v;
  };
  const uint64_t version = take(4);
  if (version < 5) return 0;
  const uint64_t unit = take(4);
  const uint64_t file_size = take(8);
  take(1);
  for (int text = 0; text < 3; ++text) take(take(4));
  take(4);  // block size
  const uint64_t cid_size = take(4);
  if (take(4)) take(cid_size);
  uint64_t named = 0;
  for (uint64_t ranges = take(4); ok && ranges > 0; --ranges) {
    take(4);
    named += take(4) * unit;
  }
  return ok ? std::min(named, file_size) : 0;
}

uint64_t size_of(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

class RealEngineTest : public kxtest::RuntimeTest {
 protected:
  void SetUp() override {
    kxtest::RuntimeTest::SetUp();
    kx_uninit_network();
    settings_initialize();
    tm_use_peer_ports(0, 0);  // no fixed port in tests
    iev_register_table(iev_engine_table());
    www_ = dir_.path() + "/www";
    downloads_ = dir_.path() + "/dl";
    home_ = dir_.path() + "/home";
    for (const std::string& d : {www_, downloads_, home_}) ::mkdir(d.c_str(), 0755);
    start_manager();
  }
  void TearDown() override {
    evm_uninit();
    iev_register_table(nullptr);
    settings_uninitialize();
    kx_uninit_network();
    kxtest::RuntimeTest::TearDown();
  }
  void start_manager() {
    ASSERT_EQ(0, evm_init(home_.c_str(), static_cast<uint32_t>(home_.size())));
    ASSERT_EQ(0, evm_init_network(7));
    ASSERT_TRUE(kxtest::wait_until([] { return em_call([] { return em_network_state(); }) == 2; }));
  }
  // A file of `mb` MiB of varied bytes in the document root.
  void make_file(const std::string& name, int mb) {
    int status = -1;
    kxtest::run_command("head -c " + std::to_string(mb) + "M /dev/urandom > '" + www_ + "/" + name + "'", &status);
    ASSERT_EQ(0, status);
  }
  void start_nginx(const std::string& locations = "") {
    kxtest::NginxOptions o;
    o.root = www_;
    o.locations = locations;
    std::string error;
    ASSERT_TRUE(nginx_.start(o, &error)) << error;
  }
  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(nginx_.port()) + path; }
  uint32_t create(const std::string& u) {
    evm_create_task_param p{};
    p.type = 0;
    p.url = u.c_str();
    p.url_length = static_cast<uint32_t>(u.size());
    p.dir = downloads_.c_str();
    p.dir_length = static_cast<uint32_t>(downloads_.size());
    uint32_t id = 0;
    EXPECT_EQ(0, evm_create_task(&p, &id)) << u;
    return id;
  }
  // Waits for success or failure; the final information.
  evm_task_info wait_done(uint32_t id, std::chrono::milliseconds bound) {
    evm_task_info i{};
    EXPECT_TRUE(kxtest::wait_until(
        [&] {
          i = evm_task_info{};
          return evm_get_task_info(id, &i) == 0 && (i.state == 3 || i.state == 4);
        },
        bound, 20ms))
        << "state " << i.state << " downloaded " << i.downloaded_size;
    return i;
  }

  // The task's bytes through streaming reads: a finished task is started
  // again and its block-form file read directly. 18536 (the block time ran
  // out, or the task is starting) is asked again, bounded.
  std::string read_whole(uint32_t id, uint64_t size) {
    std::string out(size, '\0');
    constexpr uint64_t kChunk = 1 << 20;
    for (uint64_t at = 0; at < size;) {
      const uint64_t n = std::min(kChunk, size - at);
      int32_t rc = -1;
      kxtest::wait_until(
          [&] {
            rc = evm_read_vod_file(id, at, n, &out[at], 1000);
            return rc != 18536;
          },
          60s, 10ms);
      if (rc != 0) {
        ADD_FAILURE() << "read " << rc << " at " << at;
        return {};
      }
      at += n;
    }
    return out;
  }
  // Body bytes nginx sent for the requests logged after the first `skip`.
  uint64_t sent_after(size_t skip) {
    uint64_t sent = 0;
    const std::vector<std::string> lines = nginx_.access_log_lines();
    for (size_t k = skip; k < lines.size(); ++k) {
      std::istringstream fields(lines[k]);
      std::string connection, number, code;
      uint64_t bytes = 0;
      fields >> connection >> number >> code >> bytes;
      sent += bytes;
    }
    return sent;
  }
  std::string sha256_of_file(const std::string& path) {
    return kxtest::run_command("sha256sum < '" + path + "' | cut -d' ' -f1");
  }
  std::string sha256_of(const std::string& bytes) {
    const std::string path = dir_.path() + "/read.bin";
    EXPECT_TRUE(kxtest::write_file(path, bytes));
    const std::string sum = sha256_of_file(path);
    ::unlink(path.c_str());
    return sum;
  }

  kxtest::TempDir dir_;
  kxtest::Nginx nginx_;
  std::string www_, downloads_, home_;
};

// The download is held to a rate that spans several refreshes of both
// managers, so success must wait for the finished file rather than race it.
TEST_F(RealEngineTest, UrlTaskFinishesIdenticalAndIsFoundAgainByASecondProcess) {
  make_file("movie.bin", 64);
  start_nginx("location /movie.bin { limit_rate 16m; }\n");
  const uint32_t id = create(url("/movie.bin"));
  evm_task_info done = wait_done(id, 120s);
  ASSERT_EQ(3u, done.state) << "failure " << done.failure_code;
  EXPECT_EQ(64ull << 20, done.file_size);
  EXPECT_EQ(done.file_size, done.downloaded_size);
  EXPECT_STREQ("movie.bin", done.file_name);
  // The task manager downloads in block order: a finished file stays whole
  // in its block form beside its record, for direct reads. Success is told
  // once every byte is on storage.
  EXPECT_EQ(64ull << 20, size_of(downloads_ + "/movie.bin.vd"));
  EXPECT_GT(size_of(downloads_ + "/movie.bin.vd.cfg"), 0u);
  // Read back through the streaming calls: the same bytes as the source.
  EXPECT_EQ(sha256_of_file(www_ + "/movie.bin"), sha256_of(read_whole(id, 64ull << 20)));
  ASSERT_EQ(0, evm_stop_vod_task(id));
  // The task started for reading finds its file complete again.
  EXPECT_EQ(3u, wait_done(id, 60s).state);
  ASSERT_EQ(0, evm_uninit());

  // Another process loads the store the first one left.
  const pid_t child = ::fork();
  if (child == 0) {
    int code = 1;
    if (evm_init(home_.c_str(), static_cast<uint32_t>(home_.size())) == 0) {
      uint32_t n = 0;
      kxtest::wait_until([&] { return evm_get_all_task_ids(nullptr, &n) != 102403; });
      uint32_t ids[4] = {};
      n = 4;
      evm_task_info i{};
      if (evm_get_all_task_ids(ids, &n) == 0 && n == 1 && ids[0] == id && evm_get_task_info(id, &i) == 0 &&
          i.state == 3 && i.downloaded_size == (64ull << 20))
        code = 0;
      evm_uninit();
    }
    ::_exit(code);
  }
  int status = -1;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A process killed with SIGKILL part way through a download: the next start
// resumes the task from the records it left and ends with the same bytes.
TEST_F(RealEngineTest, TaskOfAKilledProcessResumesAtTheNextStart) {
  make_file("half.bin", 32);
  // Slow enough that the record, flushed once a second, is seen between a
  // quarter and the whole of the file even on a loaded machine.
  start_nginx("location /half.bin { limit_rate 2m; }\nlocation = /status { stub_status; access_log off; }\n");
  ASSERT_EQ(0, evm_uninit());
  kx_uninit_network();  // the manager's network outlives it
  int ready[2];
  ASSERT_EQ(0, ::pipe(ready));
  const std::string u = url("/half.bin");
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    char word = 'x';
    if (evm_init(home_.c_str(), static_cast<uint32_t>(home_.size())) == 0 && evm_init_network(7) == 0) {
      uint32_t id = create(u);
      evm_task_info i{};
      // A quarter of the file is on storage and named by its record.
      if (id != 0 && kxtest::wait_until(
                         [&] {
                           return evm_get_task_info(id, &i) == 0 &&
                                  named_by_record(downloads_ + "/half.bin.vd.cfg") >= (8ull << 20);
                         },
                         120s, 20ms)) {
        word = 'h';
      }
    }
    if (::write(ready[1], &word, 1) != 1) ::_exit(2);
    for (;;) ::pause();  // killed here
  }
  ::close(ready[1]);
  char word = 0;
  const bool told = ::read(ready[0], &word, 1) == 1;
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ASSERT_TRUE(told);
  ASSERT_EQ('h', word);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  const uint64_t named = named_by_record(downloads_ + "/half.bin.vd.cfg");
  EXPECT_GE(named, 8ull << 20);
  EXPECT_LT(named, 32ull << 20);
  // nginx logs the killed run's requests as it finds their connections gone:
  // once only the status request itself is open, all of them are logged.
  EXPECT_TRUE(kxtest::wait_until(
      [&] { return kxtest::run_command("curl -s " + url("/status") + " | awk 'NR==1{print $3}'") == "1\n"; },
      60s, 50ms));
  const size_t first_run_lines = nginx_.access_log_lines().size();

  // The next start finds the task and runs it on from its record.
  kx_uninit_network();
  start_manager();
  uint32_t ids[4] = {};
  uint32_t n = 4;
  ASSERT_TRUE(kxtest::wait_until([&] {
    n = 4;
    return evm_get_all_task_ids(ids, &n) == 0;
  }));
  ASSERT_EQ(1u, n);
  // Without auto start a task that was running comes back paused; the user
  // resumes it.
  evm_task_info i{};
  ASSERT_EQ(0, evm_get_task_info(ids[0], &i));
  EXPECT_EQ(2u, i.state);
  EXPECT_LT(i.downloaded_size, 32ull << 20);
  ASSERT_EQ(0, evm_resume_task(ids[0]));
  evm_task_info done = wait_done(ids[0], 120s);
  ASSERT_EQ(3u, done.state) << "failure " << done.failure_code;
  EXPECT_EQ(32ull << 20, done.downloaded_size);
  EXPECT_EQ(sha256_of_file(www_ + "/half.bin"), sha256_of(read_whole(ids[0], 32ull << 20)));
  // Only what the killed run's record had not named was fetched again, with
  // room (a quarter of the file) for what a busy machine fetches twice: the
  // last ranges asked of two connections at once, ranges cut while in flight.
  const uint64_t second_run = sent_after(first_run_lines);
  EXPECT_LT(second_run, (32ull << 20) - named + (8ull << 20)) << "named " << named;
}

// A no-disk streaming task over media made by ffmpeg: read whole in 64 KiB
// reads with three seeks, byte for byte, and nothing of it lands on disk.
TEST_F(RealEngineTest, NoDiskVodTaskReadsWithSeeksAndWritesNothing) {
  int status = -1;
  kxtest::run_command("ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=25 -t 40 -c:v mpeg4 -b:v 4M "
                      "-maxrate 4M -bufsize 1M -movflags +faststart '" + www_ + "/movie.mp4' </dev/null",
                      &status);
  ASSERT_EQ(0, status);
  const std::string media = kxtest::read_file(www_ + "/movie.mp4");
  ASSERT_GT(media.size(), 15u << 20);
  start_nginx();
  const std::string u = url("/movie.mp4");
  evm_vod_task_param p{};
  p.type = 0;
  p.url = u.c_str();
  p.url_length = static_cast<uint32_t>(u.size());
  p.no_disk = 1;
  uint32_t id = 0;
  ASSERT_EQ(0, evm_create_vod_task(&p, &id));
  const uint64_t size = media.size();
  std::string got(size, '\0');
  constexpr uint64_t kRead = 64 << 10;
  auto read_at = [&](uint64_t at, uint64_t n) {
    int32_t rc = -1;
    kxtest::wait_until(
        [&] {
          rc = evm_read_vod_file(id, at, n, &got[at], 1000);
          return rc != 18536 && rc != 18533;
        },
        60s, 10ms);
    return rc;
  };
  // The head, a jump near the end (where an index may sit), back into the
  // middle, then the rest from the start in order.
  const uint64_t seeks[] = {size - 3 * kRead, size / 2, kRead};
  ASSERT_EQ(0, read_at(0, kRead));
  for (uint64_t at : seeks) ASSERT_EQ(0, read_at(at, std::min(kRead, size - at))) << at;
  for (uint64_t at = 0; at < size; at += kRead) ASSERT_EQ(0, read_at(at, std::min(kRead, size - at))) << at;
  EXPECT_TRUE(got == media);
  EXPECT_EQ(0, evm_stop_vod_task(id));
  const std::string big = kxtest::run_command("find '" + dir_.path() + "' -path '" + www_ +
                                              "' -prune -o -type f -size +1M -print");
  EXPECT_EQ("", big);
}

// A no-disk streaming read of a file many times the play window's arena
// (2 MiB here), its size not a whole number of units: the window's buffers
// are freed and taken again in every size for the whole file, and the read
// still gets every byte to the last one.
TEST_F(RealEngineTest, NoDiskVodReadOfAFileManyTimesItsArena) {
  ASSERT_EQ(0, evm_set_vod_buffer_size(2048));  // KiB; applied as the engine starts
  int status = -1;
  kxtest::run_command("head -c 30000000 /dev/urandom > '" + www_ + "/big.bin'", &status);
  ASSERT_EQ(0, status);
  const std::string source = kxtest::read_file(www_ + "/big.bin");
  start_nginx();
  const std::string u = url("/big.bin");
  evm_vod_task_param p{};
  p.url = u.c_str();
  p.url_length = static_cast<uint32_t>(u.size());
  p.no_disk = 1;
  uint32_t id = 0;
  ASSERT_EQ(0, evm_create_vod_task(&p, &id));
  std::string got(source.size(), '\0');
  constexpr uint64_t kRead = 64 << 10;
  for (uint64_t at = 0; at < got.size(); at += kRead) {
    const uint64_t n = std::min<uint64_t>(kRead, got.size() - at);
    int32_t rc = -1;
    kxtest::wait_until(
        [&] {
          rc = evm_read_vod_file(id, at, n, &got[at], 1000);
          return rc != 18536 && rc != 18533 && rc != 18537;
        },
        30s, 1ms);
    ASSERT_EQ(0, rc) << "read at " << at << " of " << got.size();
  }
  EXPECT_TRUE(got == source);
  EXPECT_EQ(0, evm_stop_vod_task(id));
}

// Streaming tasks with a disk file in the cache directory: each read while
// it downloads, then stopped; the third one's creation trims the first away
// with its files.
TEST_F(RealEngineTest, StreamingTasksReadWhileDownloadingThenTrimmed) {
  const std::string cache = dir_.path() + "/cache";
  ASSERT_EQ(0, ::mkdir(cache.c_str(), 0755));
  ASSERT_EQ(0, evm_set_vod_cache_path(cache.c_str(), static_cast<uint32_t>(cache.size())));
  // Large and slow enough that no task finishes while its first MiB is read,
  // even over several connections on a loaded machine.
  for (int k = 0; k < 3; ++k) make_file("s" + std::to_string(k) + ".bin", 48);
  start_nginx("location / { limit_rate 256k; }\n");
  std::vector<uint32_t> ids;
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const std::string name = "s" + std::to_string(k) + ".bin";
    const std::string source = kxtest::read_file(www_ + "/" + name);
    const std::string u = url("/" + name);
    evm_vod_task_param v{};
    v.url = u.c_str();
    v.url_length = static_cast<uint32_t>(u.size());
    uint32_t id = 0;
    ASSERT_EQ(0, evm_create_vod_task(&v, &id));
    ASSERT_GT(id, 0x80000000u);
    ids.push_back(id);
    // The first MiB, read while the rest is still on its way. Reads past 0
    // wait until the manager has learnt the size (1624 before).
    std::string got(1 << 20, '\0');
    evm_task_info i{};
    for (uint64_t at = 0; at < got.size(); at += 64 << 10) {
      if (at == 64 << 10) {
        ASSERT_TRUE(kxtest::wait_until([&] { return evm_get_task_info(id, &i) == 0 && i.file_size != 0; }, 60s));
      }
      int32_t rc = -1;
      kxtest::wait_until(
          [&] {
            rc = evm_read_vod_file(id, at, 64 << 10, &got[at], 1000);
            return rc != 18536 && rc != 18533 && rc != 18537;  // 18537: size not known yet
          },
          60s, 10ms);
      ASSERT_EQ(0, rc) << at;
    }
    EXPECT_TRUE(got == source.substr(0, got.size()));
    ASSERT_EQ(0, evm_get_task_info(id, &i));
    EXPECT_LT(i.downloaded_size, 48ull << 20);
    EXPECT_TRUE(kxtest::wait_until([&] { return size_of(cache + "/" + name + ".vd") > 0; }));
    ASSERT_EQ(0, evm_stop_vod_task(id));
    EXPECT_TRUE(kxtest::wait_until([&] { return evm_get_task_info(id, &i) == 0 && i.state == 2; }, 60s)) << i.state;
  }
  evm_task_info gone{};
  EXPECT_EQ(102434, evm_get_task_info(ids[0], &gone));
  EXPECT_TRUE(kxtest::wait_until([&] {
    return !exists(cache + "/s0.bin.vd") && !exists(cache + "/s0.bin.vd.cfg");
  }));
  EXPECT_TRUE(exists(cache + "/s1.bin.vd"));
  EXPECT_TRUE(exists(cache + "/s2.bin.vd"));
}

// Small transfers through the engine's HTTP client.
using FileEvents = evmtest::HttpEvents;
std::mutex& g_events_lock = evmtest::http_events_lock();
FileEvents& g_events = evmtest::http_events();

struct Echo {
  std::string sent, received;
  int32_t result = 1;
  uint32_t length = 0;
  uint32_t status = 0;
  bool done = false;
};
Echo g_echoes[16];

int32_t on_echo(uintptr_t user_data, int32_t result, void*, uint32_t received, const evm_http_header* header,
                uint32_t) {
  std::lock_guard<std::mutex> hold(g_events_lock);
  Echo& e = g_echoes[user_data];
  e.result = result;
  e.length = received;
  e.status = header ? header->status_code : 0;
  e.done = true;
  return 0;
}

class RealEngineMini : public RealEngineTest {
 protected:
  // A GET into downloads/<name>, waited for to its end.
  FileEvents fetch(const std::string& u, const std::string& name, const std::string& extra = "", bool gzip = false) {
    {
      std::lock_guard<std::mutex> hold(g_events_lock);
      g_events = FileEvents{};
    }
    evm_http_get_file_param p = evmtest::get_file_param(u, downloads_, name, extra, gzip);
    uint32_t id = 0;
    EXPECT_EQ(0, evm_http_get_file(&p, &id));
    EXPECT_TRUE(kxtest::wait_until(
        [&] {
          std::lock_guard<std::mutex> hold(g_events_lock);
          return g_events.done;
        },
        60s));
    std::lock_guard<std::mutex> hold(g_events_lock);
    return g_events;
  }
  std::string target(const std::string& name) { return downloads_ + "/" + name; }
};

TEST_F(RealEngineMini, DocumentsFromNginx) {
  make_file("doc.bin", 1);
  ASSERT_TRUE(kxtest::write_file(www_ + "/page.xml", std::string(20000, 'x') + "<catalogue/>"));
  int status = -1;
  kxtest::run_command("gzip -k -9 '" + www_ + "/page.xml'", &status);
  ASSERT_EQ(0, status);
  kxtest::NginxOptions o;
  o.root = www_;
  o.server_directives = "gzip_static on;";
  std::string error;
  ASSERT_TRUE(nginx_.start(o, &error)) << error;

  ASSERT_TRUE(kxtest::write_file(target("doc.bin"), "stale"));
  FileEvents ok = fetch(url("/doc.bin"), "doc.bin");
  EXPECT_EQ(200u, ok.status);
  EXPECT_EQ(0, ok.result);
  EXPECT_TRUE(kxtest::read_file(target("doc.bin")) == kxtest::read_file(www_ + "/doc.bin"));
  ASSERT_FALSE(ok.last_modified.empty());

  // Asked again with its Last-Modified: 304, the file and its time untouched.
  ASSERT_TRUE(kxtest::write_file(target("doc.bin"), "cached copy"));
  const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, target("doc.bin").c_str(), times, 0));
  FileEvents same = fetch(url("/doc.bin"), "doc.bin", "If-Modified-Since: " + ok.last_modified + "\r\n");
  EXPECT_EQ(304u, same.status);
  EXPECT_EQ(0, same.result);
  EXPECT_TRUE(kxtest::read_file(target("doc.bin")) == "cached copy");
  struct stat st{};
  ASSERT_EQ(0, ::stat(target("doc.bin").c_str(), &st));
  EXPECT_EQ(1000000000, st.st_mtim.tv_sec);

  // A gzip body is stored as sent; the runtime's gunzip gives the source.
  FileEvents gz = fetch(url("/page.xml"), "page.xml.gz", "", true);
  EXPECT_EQ(0, gz.result);
  EXPECT_TRUE(kxtest::read_file(target("page.xml.gz")) == kxtest::read_file(www_ + "/page.xml.gz"));
  ASSERT_EQ(0, kx_gz_uncompress_file(target("page.xml.gz").c_str(), target("page.xml").c_str()));
  EXPECT_TRUE(kxtest::read_file(target("page.xml")) == kxtest::read_file(www_ + "/page.xml"));

  // A missing document fails and leaves the old file.
  ASSERT_TRUE(kxtest::write_file(target("keep.txt"), "old file"));
  FileEvents missing = fetch(url("/missing.xml"), "keep.txt");
  EXPECT_EQ(404u, missing.status);
  EXPECT_NE(0, missing.result);
  EXPECT_TRUE(kxtest::read_file(target("keep.txt")) == "old file");
}

TEST_F(RealEngineMini, EchoesCookieAndACutBodyAgainstTheStandIn) {
  kxtest::StandIn server;
  std::string error;
  ASSERT_TRUE(server.start("http_standin.py", {}, &error)) << error;
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());

  // Sixteen POSTs at once, each echoed back exactly into its own buffer.
  const std::string echo = base + "/echo";
  std::mt19937 gen(7);
  evm_mini_http_param params[16];
  for (uint32_t k = 0; k < 16; ++k) {
    Echo& e = g_echoes[k];
    e = Echo{};
    e.sent.resize(64 << 10);
    for (char& c : e.sent) c = char(gen());
    e.received.assign(e.sent.size() + 1024, '\0');
    evm_mini_http_param& p = params[k];
    p = evm_mini_http_param{};
    p.url = echo.c_str();
    p.url_length = static_cast<uint32_t>(echo.size());
    p.send_data = e.sent.data();
    p.send_length = static_cast<uint32_t>(e.sent.size());
    p.recv_buffer = e.received.data();
    p.recv_size = static_cast<uint32_t>(e.received.size());
    p.callback = on_echo;
    p.user_data = k;
    p.timeout_s = 30;
  }
  for (auto& p : params) ASSERT_EQ(0, evm_post_mini_file_to_url(&p));
  ASSERT_TRUE(kxtest::wait_until(
      [&] {
        std::lock_guard<std::mutex> hold(g_events_lock);
        return std::all_of(std::begin(g_echoes), std::end(g_echoes), [](const Echo& e) { return e.done; });
      },
      60s));
  for (uint32_t k = 0; k < 16; ++k) {
    const Echo& e = g_echoes[k];
    EXPECT_EQ(0, e.result) << k;
    EXPECT_EQ(200u, e.status) << k;
    ASSERT_EQ(e.sent.size(), e.length) << k;
    EXPECT_TRUE(e.received.compare(0, e.sent.size(), e.sent) == 0) << k;
  }

  // The answer's cookie through header value type 2.
  FileEvents cookie = fetch(base + "/cookie", "cookie.txt");
  EXPECT_EQ(0, cookie.result);
  EXPECT_EQ("Cookie: session=abc123", cookie.cookie);

  // A body cut short of its length fails and keeps the old file.
  ASSERT_TRUE(kxtest::write_file(target("keep.txt"), "old file"));
  FileEvents cut = fetch(base + "/drop?bytes=50000", "keep.txt");
  EXPECT_EQ(200u, cut.status);
  EXPECT_NE(0, cut.result);
  EXPECT_TRUE(kxtest::read_file(target("keep.txt")) == "old file");
}

// The platform's network goes down while a document's body has stalled half
// way: the transfer ends with event 5 and -1, leaves no file, and the network
// comes back for the next one.
TEST_F(RealEngineMini, NetworkDownMidTransferEndsTheDocument) {
  kxtest::StandIn server;
  std::string error;
  ASSERT_TRUE(server.start("http_standin.py", {}, &error)) << error;
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  {
    std::lock_guard<std::mutex> hold(g_events_lock);
    g_events = FileEvents{};
  }
  // Half the body, then nothing for far longer than the test waits.
  const std::string slow = base + "/slow?bytes=100000&pieces=2&delay_ms=120000";
  evm_http_get_file_param p = evmtest::get_file_param(slow, downloads_, "slow.bin", "", false);
  p.timeout_s = 120;
  uint32_t id = 0;
  ASSERT_EQ(0, evm_http_get_file(&p, &id));
  ASSERT_TRUE(kxtest::wait_until([&] { return exists(target("slow.bin.part")); }, 30s));
  kx_uninit_network();
  ASSERT_TRUE(kxtest::wait_until(
      [&] {
        std::lock_guard<std::mutex> hold(g_events_lock);
        return g_events.done;
      },
      30s));
  {
    std::lock_guard<std::mutex> hold(g_events_lock);
    ASSERT_FALSE(g_events.types.empty());
    EXPECT_EQ(0u, g_events.types.front());
    EXPECT_EQ(5u, g_events.types.back());
    EXPECT_EQ(-1, g_events.result);
  }
  EXPECT_FALSE(exists(target("slow.bin")));
  EXPECT_FALSE(exists(target("slow.bin.part")));
  // The manager connects again by itself; the next document arrives.
  ASSERT_TRUE(kxtest::wait_until([] { return em_call([] { return em_network_state(); }) == 2; }, 30s));
  FileEvents cookie = fetch(base + "/cookie", "cookie.txt");
  EXPECT_EQ(0, cookie.result);
  EXPECT_EQ("ok", kxtest::read_file(target("cookie.txt")));
}

// A server that takes the connection and never answers: a mini POST with a
// one-second time-out fails instead of waiting for the answer.
TEST_F(RealEngineMini, MiniAnswerSlowerThanItsTimeOutFails) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  ASSERT_EQ(0, ::listen(listener, 4));  // the kernel completes connections; none is read
  ASSERT_EQ(0, ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length));
  const std::string u = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/echo";
  Echo& e = g_echoes[0];
  {
    std::lock_guard<std::mutex> hold(g_events_lock);
    e = Echo{};
  }
  e.sent = "question";
  e.received.assign(1024, '\0');
  evm_mini_http_param p{};
  p.url = u.c_str();
  p.url_length = static_cast<uint32_t>(u.size());
  p.send_data = e.sent.data();
  p.send_length = static_cast<uint32_t>(e.sent.size());
  p.recv_buffer = e.received.data();
  p.recv_size = static_cast<uint32_t>(e.received.size());
  p.callback = on_echo;
  p.user_data = 0;
  p.timeout_s = 1;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(0, evm_post_mini_file_to_url(&p));
  ASSERT_TRUE(kxtest::wait_until(
      [&] {
        std::lock_guard<std::mutex> hold(g_events_lock);
        return e.done;
      },
      60s));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::lock_guard<std::mutex> hold(g_events_lock);
  EXPECT_NE(0, e.result);
  EXPECT_EQ(0u, e.length);
  std::printf("mini time-out ended after %lld ms\n", static_cast<long long>(took.count()));
  ::close(listener);
}

// The cloud client against its stand-in service through the engine's HTTP
// client: the account of a supplied session, then logout.
std::mutex g_cloud_lock;
bool g_account_done = false;
rc_session_resp g_account{};

void on_account(const void* record) {
  std::lock_guard<std::mutex> hold(g_cloud_lock);
  g_account = *static_cast<const rc_session_resp*>(record);
  g_account_done = true;
}

TEST_F(RealEngineTest, CloudAccountThenLogout) {
  kxtest::TempDir record;
  kxtest::StandIn service;
  std::string error;
  ASSERT_TRUE(service.start("cloud_service.py", {"--record", record.file("requests")}, &error)) << error;
  const int port = service.port();
  ASSERT_EQ(0, em_call([port] {
    em_settings_set_str_item("rc.server_host", "127.0.0.1");
    rc_set_user_id(9);
    rc_set_session_id("s9");
    rc_set_jump_key("key-text");
    rc_set_rc_state(2);
    return em_settings_set_int_item("rc.server_port", port);
  }));
  ASSERT_EQ(0, em_call([] { return rc_account(nullptr, on_account, 1); }));
  ASSERT_TRUE(kxtest::wait_until([] {
    std::lock_guard<std::mutex> hold(g_cloud_lock);
    return g_account_done;
  }));
  {
    std::lock_guard<std::mutex> hold(g_cloud_lock);
    EXPECT_EQ(0u, g_account.result);
    EXPECT_EQ(4u, g_account.total_kb);
  }
  EXPECT_NE(0, em_call([] { return static_cast<int>(rc_get_tree_id()); }));
  auto idle = [] {
    return em_call([] { return static_cast<int>(rc_action_count() == 0 && rc_dispatch_timer_id() == 0); }) == 1;
  };
  EXPECT_TRUE(kxtest::wait_until(idle));
  ASSERT_EQ(0, em_call([] { return rc_logout(); }));
  EXPECT_TRUE(kxtest::wait_until(idle));
  EXPECT_EQ(0, em_call([] { return static_cast<int>(rc_get_rc_state() + rc_get_tree_id()); }));
  const std::string requests = kxtest::read_file(record.file("requests"));
  EXPECT_NE(std::string::npos, requests.find("<Command type=\"account_req\">"));
  EXPECT_NE(std::string::npos, requests.find("logout_req"));
  em_call([] {
    rc_set_rc_state(0);
    return 0;
  });
}

}  // namespace
