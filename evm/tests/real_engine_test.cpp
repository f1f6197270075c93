// The task manager on the real download engine: a download from nginx on
// loopback and a second process that finds it again. The system clock runs;
// every wait is bounded.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <algorithm>
#include <csignal>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "evm/build_em/ev_task_manager.h"
#include "evm/em_asyn_frame/em_asyn_frame.h"
#include "evm/ev_interface/ev_interface.h"
#include "evm/scheduler/scheduler.h"
#include "runtime/common/settings.h"
#include "runtime/interface/network.h"
#include "testing/support/command.h"
#include "testing/support/runtime_fixture.h"
#include "testing/support/servers.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

namespace {

using namespace std::chrono_literals;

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

// A process killed with SIGKILL half way through a download: the next start
// resumes the task from the records it left and ends with the same bytes.
TEST_F(RealEngineTest, TaskOfAKilledProcessResumesAtTheNextStart) {
  make_file("half.bin", 32);
  start_nginx("location /half.bin { limit_rate 4m; }\n");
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
      // Half of the file is on storage: the records name some of it.
      if (id != 0 && kxtest::wait_until(
                         [&] {
                           return evm_get_task_info(id, &i) == 0 &&
                                  size_of(downloads_ + "/half.bin.vd") >= (16ull << 20);
                         },
                         60s, 20ms)) {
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
  const uint64_t left = size_of(downloads_ + "/half.bin.vd");
  EXPECT_LT(left, 32ull << 20);
  // nginx logs the killed run's requests as their connections close.
  EXPECT_TRUE(kxtest::wait_until([&] { return sent_after(0) >= left; }));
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
  // Only what the killed run had not stored was fetched again.
  const uint64_t second_run = sent_after(first_run_lines);
  EXPECT_LT(second_run, (32ull << 20) - (4ull << 20)) << "left " << left;
}

}  // namespace
