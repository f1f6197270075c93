// Download tasks through the evm_ calls on the fake engine and the manual
// clock: creation and look-ups, the scheduler's start rules, the engine's
// reports, start results, pause, destroy, streaming tasks, and the tasks
// coming back after a restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "evm/download_manager/download_manager.h"
#include "evm/download_manager/dt_bytes.h"
#include "evm/download_manager/dt_schedule.h"
#include "evm/download_manager/dt_task_param.h"
#include "evm/download_manager/dt_task_store.h"
#include "evm/tests/connected_fixture.h"
#include "testing/support/command.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

namespace {

using evmtest::ConnectedTest;

// What the state callback reported, in order. SetUp empties it, and tests that look at the notes
// of one phase clear it themselves.
std::vector<std::pair<uint32_t, evm_task_info>> g_notes;
int32_t on_state(uint32_t id, const evm_task_info* info) {
  // The record is copied, so the notes stay as they were told and do not depend on the caller's
  // pointer.
  g_notes.emplace_back(id, *info);
  return 0;
}

// Runs fn in a forked child and kills it with SIGKILL once `ready` holds and
// `ms` more of real time have passed.
void run_killed_after(const std::function<void()>& fn, const std::function<bool()>& ready, unsigned ms) {
  // The child gets a copy of this process's memory, so `ready` runs in the parent and cannot see
  // the child's variables. It has to look at something both share, such as a file.
  pid_t pid = ::fork();
  if (pid == 0) {
    fn();
    ::_exit(0);
  }
  kxtest::wait_until(ready);
  ::usleep(ms * 1000);
  ::kill(pid, SIGKILL);
  // Collects the killed child, so it has ended for good before the caller opens the files it was
  // writing.
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Free space in KB that the probe reports for any directory. The default of 2^30 KB is 1 TB, so
// space plays no part unless a test lowers it.
uint64_t g_free_kb = 1ull << 30;
uint64_t free_kb(const char*) { return g_free_kb; }

class TaskTest : public ConnectedTest {
 protected:
  // Brings up the manager, then the disk probe and the download directory, waits for the stored
  // tasks to load and registers the callback last, so notes begin with the test's own tasks.
  void SetUp() override {
    ConnectedTest::SetUp();
    g_notes.clear();
    g_free_kb = 1ull << 30;
    dt_set_free_disk_probe(free_kb);
    downloads_ = dir_.path() + "/dl";
    ::mkdir(downloads_.c_str(), 0755);
    wait_loaded();
    ASSERT_EQ(0, evm_set_task_state_changed_callback(on_state));
  }
  void TearDown() override {
    // The manager goes down first, while the probe is still in place, so that nothing it does on
    // the way out looks at the real disk.
    ConnectedTest::TearDown();
    dt_set_free_disk_probe(nullptr);
  }
  void wait_loaded() {
    // 102403 is the answer while the stored tasks are still loading; anything else means that the
    // loader is through.
    ASSERT_TRUE(kxtest::wait_until([] {
      uint32_t n = 0;
      return evm_get_all_task_ids(nullptr, &n) != 102403;
    }));
    heartbeat();  // joins the loader
  }
  uint32_t create(const std::string& url, uint32_t type = 0, const void* user = nullptr, uint32_t user_length = 0,
                  int expected = 0) {
    // Fills in a creation in the download directory and checks the result against `expected`. The
    // id is returned in either case, because a refused duplicate also names the task that holds
    // the content.
    evm_create_task_param p{};
    p.type = type;
    p.url = url.c_str();
    p.url_length = static_cast<uint32_t>(url.size());
    p.dir = downloads_.c_str();
    p.dir_length = static_cast<uint32_t>(downloads_.size());
    p.user_data = user;
    p.user_data_length = user_length;
    // Type 6, the LAN task, is created with a content id as well as its URL.
    if (type == 6) p.cid = kCid;
    uint32_t id = 0;
    EXPECT_EQ(expected, evm_create_task(&p, &id)) << url;
    return id;
  }
  // A streaming task of `url` in <dir>/cache, the cache path set; its first
  // read starts it.
  uint32_t create_stream(const std::string& url) {
    const std::string cache = stream_cache();
    ::mkdir(cache.c_str(), 0755);
    EXPECT_EQ(0, evm_set_vod_cache_path(cache.c_str(), static_cast<uint32_t>(cache.size())));
    evm_vod_task_param v{};
    v.type = 0;
    v.url = url.c_str();
    v.url_length = static_cast<uint32_t>(url.size());
    uint32_t id = 0;
    EXPECT_EQ(0, evm_create_vod_task(&v, &id)) << url;
    char buffer[16];
    // 18536 is no failure here: the read finds no data yet and asks for the start, which the next
    // pass carries out.
    EXPECT_EQ(18536, evm_read_vod_file(id, 0, sizeof buffer, buffer, 10)) << "the read starts the new task";
    heartbeat();
    EXPECT_EQ(1u, state(id));
    return id;
  }
  std::string stream_cache() const { return dir_.path() + "/cache"; }
  evm_task_info info(uint32_t id) {
    evm_task_info i{};
    EXPECT_EQ(0, evm_get_task_info(id, &i));
    return i;
  }
  uint32_t state(uint32_t id) { return info(id).state; }
  // The engine's next reports for an engine task.
  void report(uint32_t engine_id, uint32_t state, uint64_t done, uint64_t size, uint32_t code = 0) {
    ev_task_info e{};
    e.task_id = engine_id;
    e.state = state;
    e.downloaded_size = done;
    e.file_size = size;
    e.failure_code = code;
    // The fake engine's tables are guarded by its lock. The new report takes the place of any that
    // were queued for this engine task.
    std::lock_guard<std::mutex> hold(fake::engine().lock);
    fake::engine().infos[engine_id] = {e};
  }
  static constexpr const char* kCid = "0123456789abcdef0123456789ABCDEF01234567";
  std::string downloads_;
};

TEST_F(TaskTest, CreationLookUpsAndDuplicates) {
  // The name comes from the last part of the URL, and the directory comes back with a backslash at
  // its end.
  uint32_t a = create("http://example.com/movie.mp4");
  ASSERT_NE(0u, a);
  evm_task_info i = info(a);
  EXPECT_EQ(0u, i.state);
  EXPECT_STREQ("movie.mp4", i.file_name);
  EXPECT_EQ(downloads_ + "\\", std::string(i.dir));

  // The same content again: 102409 with the task that has it.
  evm_create_task_param p{};
  std::string same = "http://example.com/movie.mp4";
  p.url = same.c_str();
  p.url_length = static_cast<uint32_t>(same.size());
  p.dir = downloads_.c_str();
  p.dir_length = static_cast<uint32_t>(downloads_.size());
  uint32_t id = 0;
  EXPECT_EQ(102409, evm_create_task(&p, &id));
  EXPECT_EQ(a, id);
  // Another URL ending in the same name gets a digit before the extension.
  uint32_t b = create("http://other.example.com/x/movie.mp4");
  // Two tasks in one directory may not share a file name, so "movie.mp4" becomes "movie0.mp4" for
  // the second.
  EXPECT_STREQ("movie0.mp4", info(b).file_name);

  evm_eigenvalue key{};
  key.type = 0;
  key.url = same.c_str();
  key.url_length = static_cast<uint32_t>(same.size());
  uint32_t found = 0;
  EXPECT_EQ(0, evm_get_task_id_by_eigenvalue(reinterpret_cast<const uint8_t*>(&key), &found));
  EXPECT_EQ(a, found);
  key.url = "http://example.com/none.mp4";
  key.url_length = 27;
  EXPECT_EQ(102433, evm_get_task_id_by_eigenvalue(reinterpret_cast<const uint8_t*>(&key), &found));
  key.type = 9;
  EXPECT_EQ(102435, evm_get_task_id_by_eigenvalue(reinterpret_cast<const uint8_t*>(&key), &found));

  uint32_t ids[2] = {};
  // The count goes in as the room in the array and comes out as the number of tasks. When the room
  // is too small the call fails with 102411 but still reports 2, so a caller can ask again with
  // enough.
  uint32_t count = 2;
  EXPECT_EQ(0, evm_get_all_task_ids(ids, &count));
  EXPECT_EQ(2u, count);
  EXPECT_EQ(a, ids[0]);
  EXPECT_EQ(b, ids[1]);
  count = 1;
  EXPECT_EQ(102411, evm_get_all_task_ids(ids, &count));
  EXPECT_EQ(2u, count);

  EXPECT_STREQ("http://example.com/movie.mp4", evm_get_task_url(a));
  EXPECT_EQ(nullptr, evm_get_task_url(99));
  evm_task_info none{};
  EXPECT_EQ(102434, evm_get_task_info(99, &none));
}

TEST_F(TaskTest, UserDataComesBackWithItsLength) {
  const char data[] = "caller bytes";
  // The 12 leaves the terminator out; the data is bytes with a length, not a string.
  uint32_t id = create("http://example.com/u.bin", 0, data, 12);
  char buffer[64] = {};
  // Too small on purpose: the call must fail and put the needed length, 12, in its place.
  uint32_t length = 4;
  EXPECT_EQ(102411, evm_get_task_user_data(id, buffer, &length));
  EXPECT_EQ(12u, length);
  length = sizeof buffer;
  EXPECT_EQ(0, evm_get_task_user_data(id, buffer, &length));
  EXPECT_EQ(std::string("caller bytes"), std::string(buffer, 12));
  uint32_t plain = create("http://example.com/v.bin");
  // A task created without user data gives its own code, not an empty result.
  EXPECT_EQ(102447, evm_get_task_user_data(plain, buffer, &length));
}

TEST_F(TaskTest, OneNormalAndOneLanTaskRunUnderTheMaximum) {
  // A maximum of three is not used up: of the normal tasks one runs at a time, and the LAN task
  // runs beside it. The other two wait although there is room for a third.
  ASSERT_EQ(0, evm_set_max_tasks(3));
  uint32_t a = create("http://example.com/a.bin");
  uint32_t b = create("http://example.com/b.bin");
  uint32_t c = create("http://example.com/c.bin");
  uint32_t lan = create("http://192.168.1.2/l.bin", 6);
  heartbeat();
  EXPECT_EQ(1u, state(a));
  EXPECT_EQ(0u, state(b));
  EXPECT_EQ(0u, state(c));
  EXPECT_EQ(1u, state(lan));
  evm_running_status st{};
  EXPECT_EQ(0, evm_get_task_running_status(a, &st));
  EXPECT_EQ(1u, st.state);
  // A waiting task has no running status, so the call answers as for an unknown task.
  EXPECT_EQ(102434, evm_get_task_running_status(b, &st));
  EXPECT_EQ(2, fake::count("start_task"));
  // Block order for the normal task only.
  EXPECT_EQ(1, fake::count("set_task_write_mode"));
  EXPECT_EQ(11, fake::last_value("set_task_write_mode"));

  // The first one finishes: the next normal task starts, the success is told.
  report(1, 3, 100, 100);
  heartbeat();
  heartbeat();
  EXPECT_EQ(3u, state(a));
  EXPECT_EQ(1u, state(b));
  EXPECT_EQ(0u, state(c));
  bool told = false;
  // Other changes are noted as well, so this searches for the one that says a reached state 3.
  for (auto& [id, i] : g_notes) told = told || (id == a && i.state == 3);
  EXPECT_TRUE(told);
}

TEST_F(TaskTest, LoweringTheMaximumStopsTheTasksAddedLast) {
  uint32_t a = create("http://example.com/m1.bin");
  uint32_t lan = create("http://192.168.1.2/m2.bin", 6);
  heartbeat();
  ASSERT_EQ(1u, state(a));
  ASSERT_EQ(1u, state(lan));
  // Until fewer than the new maximum run.
  ASSERT_EQ(0, evm_set_max_tasks(2));
  EXPECT_EQ(1u, state(a));
  // The stop happens inside the call, without a pass. The LAN task was added last, so it goes back
  // to waiting while a keeps running.
  EXPECT_EQ(0u, state(lan));
  evm_running_status st{};
  EXPECT_EQ(102434, evm_get_task_running_status(lan, &st));
  EXPECT_EQ(0, evm_get_task_running_status(a, &st));
}

TEST_F(TaskTest, DownloadedSizeKeepsTheHigherValueWithinTwoMegabytes) {
  uint32_t id = create("http://example.com/big.bin");
  heartbeat();
  ASSERT_EQ(1u, state(id));
  const uint64_t size = 100ull << 20;
  // 10 MB is taken. 9 MB is 1 MB lower, within the margin, so 10 stays. 7 MB is 3 MB lower and is
  // taken as a real step back. 0 is no progress report and leaves 7 in place.
  struct Step {
    uint64_t reported;
    uint64_t kept;
  } steps[] = {{10ull << 20, 10ull << 20}, {9ull << 20, 10ull << 20}, {7ull << 20, 7ull << 20}, {0, 7ull << 20}};
  for (const Step& s : steps) {
    report(1, 1, s.reported, size);
    heartbeat();
    EXPECT_EQ(s.kept, info(id).downloaded_size) << s.reported;
  }
  EXPECT_EQ(size, info(id).file_size);
}

TEST_F(TaskTest, StartResults) {
  // `first` is the engine's answer to the first creation call. 4199 and 6159 make the task start
  // over with create_new_task_by_url and run. 4222 means that the data is complete, so the task is
  // done. 3173 becomes failure 112, and an unknown code such as 1234 is kept as the failure code.
  struct Case {
    int32_t first;
    uint32_t state;
    uint32_t code;
    int new_creations;
  } cases[] = {{4199, 1, 0, 1}, {6159, 1, 0, 1}, {4222, 3, 0, 0}, {3173, 4, 112, 0}, {1234, 4, 1234, 0}};
  int n = 0;
  for (const Case& c : cases) {
    fake::engine().create_results = {c.first};
    int before = fake::count("create_new_task_by_url");
    // A new URL for each case, since the same one could be refused as a duplicate.
    uint32_t id = create("http://example.com/r" + std::to_string(n++) + ".bin");
    heartbeat();
    evm_task_info i = info(id);
    EXPECT_EQ(c.state, i.state) << c.first;
    EXPECT_EQ(c.code, i.failure_code) << c.first;
    EXPECT_EQ(c.new_creations, fake::count("create_new_task_by_url") - before) << c.first;
    // Makes room for the next case: while this task still ran, the next normal one would not
    // start.
    ASSERT_EQ(0, evm_destroy_task(id, 0));
    heartbeat();
  }
}

// A restart of a task whose data is all here, answered "duplicate" because
// the engine still deletes the task's previous engine task in the
// background, finishes the task; without its data it fails as before.
TEST_F(TaskTest, ARestartRefusedAsADuplicateFinishesATaskWithAllItsData) {
  ASSERT_EQ(0, evm_settings_set_bool_item("ui.failed_auto_restart", 1));
  for (const bool all_here : {true, false}) {
    const uint32_t id = create(std::string("http://example.com/dup") + (all_here ? "1" : "0") + ".bin");
    heartbeat();
    // The engine's counter already points at the next id, so the last one given out is one less.
    const auto eid = static_cast<uint32_t>(fake::engine().next_task_id - 1);
    // The task fails with 500 of 500 bytes, or with 200 of 500. That difference alone decides how
    // the refused restart below ends.
    report(eid, 4, all_here ? 500 : 200, 500, 102);
    // The restart takes both answers in turn: 4199 sends it on to a new creation, and that one is
    // refused with 4216.
    fake::engine().create_results = {4199, 4216};
    // The restart does not come at a fixed pass, so this goes on until both answers have been
    // used, with 30 passes as the bound.
    for (int i = 0; i < 30 && fake::engine().create_results.size() != 0; ++i) heartbeat();
    ASSERT_TRUE(fake::engine().create_results.empty()) << "no restart";
    heartbeat();
    const evm_task_info i = info(id);
    EXPECT_EQ(all_here ? 3u : 4u, i.state) << all_here;
    EXPECT_EQ(all_here ? 0u : 4216u, i.failure_code) << all_here;
    ASSERT_EQ(0, evm_destroy_task(id, 0));
    heartbeat();
  }
}

TEST_F(TaskTest, CookieOnlyFromCallerDataThatStartsWithIt) {
  // The header ends at the line break, so the X line after it must not reach the engine.
  std::string upper = "Cookie: a=1\r\nX: y";
  create("http://example.com/c1.bin", 0, upper.data(), static_cast<uint32_t>(upper.size()));
  heartbeat();
  EXPECT_EQ("Cookie: a=1", fake::engine().last_cookie);
  uint32_t first = 1;
  ASSERT_EQ(0, evm_destroy_task(first, 0));
  // The match is exact in case. The URL is checked before the cookie to show that the second task
  // really started and that the empty cookie is its own, not a value left from the first.
  std::string lower = "cookie: a=1";
  create("http://example.com/c2.bin", 0, lower.data(), static_cast<uint32_t>(lower.size()));
  heartbeat();
  EXPECT_EQ("http://example.com/c2.bin", fake::engine().last_url);
  EXPECT_EQ("", fake::engine().last_cookie);
}

TEST_F(TaskTest, SpaceForAStartIsCountedInSixtyFourBits) {
  // 5 GB with 1 GB done needs 4 GB plus 100 MB.
  const uint64_t gb = 1ull << 30;
  uint32_t id = create("http://example.com/five.bin");
  heartbeat();
  // Tells the task its sizes before the pause, because the space check at the resume works from
  // them.
  report(1, 1, gb, 5 * gb);
  heartbeat();
  ASSERT_EQ(0, evm_pause_task(id));
  heartbeat();
  ASSERT_EQ(2u, state(id));
  // Needed are 4 GB, or 4194304 KB, plus 102400 KB, which makes 4296704 KB. One KB less is refused
  // and the exact amount is enough. 4 GB is 2^32 bytes, which would count as 0 in 32 bits, and the
  // refused resume would then go through.
  g_free_kb = (4 * gb >> 10) + 102400 - 1;
  EXPECT_EQ(3173, evm_resume_task(id));
  g_free_kb = (4 * gb >> 10) + 102400;
  EXPECT_EQ(0, evm_resume_task(id));
}

TEST_F(TaskTest, PauseTakesEffectAtAPass) {
  uint32_t id = create("http://example.com/p.bin");
  heartbeat();
  ASSERT_EQ(1u, state(id));
  // The call takes the request, and the state is looked at after the next pass. Pausing a task
  // that is already paused is a wrong state, 102436, not a quiet success.
  EXPECT_EQ(0, evm_pause_task(id));
  heartbeat();
  EXPECT_EQ(2u, state(id));
  EXPECT_EQ(102436, evm_pause_task(id));
  EXPECT_EQ(0, evm_resume_task(id));
  heartbeat();
  EXPECT_EQ(1u, state(id));
  EXPECT_GE(fake::count("stop_task"), 1);
}

TEST_F(TaskTest, FailedTaskRestartsOnlyWhenAllowed) {
  for (int allowed : {0, 1}) {
    ASSERT_EQ(0, evm_settings_set_bool_item("ui.failed_auto_restart", allowed));
    uint32_t id = create("http://example.com/f" + std::to_string(allowed) + ".bin");
    heartbeat();
    // The engine id is worked out anew in each round, because the engine's counter runs on after
    // the first task is destroyed.
    uint32_t engine_id = static_cast<uint32_t>(fake::engine().next_task_id - 1);
    report(engine_id, 4, 0, 0, 130);
    // Several passes, as taking in the failure and starting again need not fall in one. With the
    // setting off, the same passes must leave the task failed.
    heartbeat();
    heartbeat();
    heartbeat();
    EXPECT_EQ(allowed ? 1u : 4u, state(id)) << allowed;
    ASSERT_EQ(0, evm_destroy_task(id, 0));
    heartbeat();
  }
}

TEST_F(TaskTest, DestroyWithFilesAsksTheEngine) {
  uint32_t id = create("http://example.com/d.bin");
  heartbeat();
  ASSERT_EQ(1u, state(id));
  EXPECT_EQ(0, evm_destroy_task(id, 1));
  // With the second argument set, the removal of the partial file is left to the engine, once,
  // before its task is deleted for good.
  EXPECT_EQ(1, fake::count("remove_tmp_file"));
  EXPECT_GE(fake::count("delete_task"), 1);
  evm_task_info none{};
  EXPECT_EQ(102434, evm_get_task_info(id, &none));
  // Its content can be created again.
  EXPECT_NE(0u, create("http://example.com/d.bin"));
}

TEST_F(TaskTest, TasksComeBackAfterARestart) {
  uint32_t a = create("http://example.com/k1.bin");
  uint32_t b = create("http://example.com/k2.bin");
  heartbeat();
  ASSERT_EQ(1u, state(a));
  ASSERT_EQ(0, evm_pause_task(b));
  heartbeat();
  // Stops and starts the manager on the same directory, so what follows comes from the store and
  // not from memory.
  ASSERT_EQ(0, evm_uninit());
  ASSERT_EQ(0, init());
  wait_loaded();
  uint32_t ids[4] = {};
  uint32_t count = 4;
  ASSERT_EQ(0, evm_get_all_task_ids(ids, &count));
  ASSERT_EQ(2u, count);
  EXPECT_EQ(a, ids[0]);
  EXPECT_EQ(b, ids[1]);
  // Without auto start a task that ran comes back paused.
  EXPECT_EQ(2u, state(a));
  EXPECT_EQ(2u, state(b));
  EXPECT_STREQ("k1.bin", info(a).file_name);
  // The id counter goes on.
  EXPECT_EQ(b + 1, create("http://example.com/k3.bin"));
}

// Many destroyed tasks leave disabled records; after a quiet period with
// nothing running, a pass rewrites the store without them and loads it again.
TEST_F(TaskTest, QuietPeriodCompactsTheStoreAndKeepsTheTasks) {
  std::vector<uint32_t> ids;
  // 53 tasks, of which 50 are destroyed. Their records stay in the file as disabled ones, which
  // gives the rewrite something to remove.
  for (int k = 0; k < 53; ++k) ids.push_back(create("http://example.com/c" + std::to_string(k) + ".bin"));
  for (int k = 3; k < 53; ++k) ASSERT_EQ(0, evm_destroy_task(ids[k], 0));
  // The three that stay are paused, since a running task would keep the store from counting as
  // quiet.
  for (int k = 0; k < 3; ++k) ASSERT_EQ(0, evm_pause_task(ids[k]));
  heartbeat();
  ASSERT_EQ(0, evm_uninit());
  ASSERT_EQ(0, init());
  wait_loaded();
  ASSERT_EQ(0, em_call([] {
    // Puts the store on the manual clock, so pass() below moves its quiet period too. It is done
    // after the restart, on the store that the new run has opened.
    dt_set().store->set_clock(kx_clock_ms);
    return 0;
  }));
  const std::string store = dir_.path() + "/evm_task_store.dat";
  struct stat before{};
  ASSERT_EQ(0, ::stat(store.c_str(), &before));
  // Stops 5 seconds short of the quiet period, and the file's size must not have changed; the 10
  // seconds after that go past the end of it.
  pass(DT_STORE_QUIET_MS - 5000);  // not quiet long enough yet
  struct stat during{};
  ASSERT_EQ(0, ::stat(store.c_str(), &during));
  EXPECT_EQ(before.st_size, during.st_size);
  pass(10000);
  // The rewrite loads the tasks again, and calls are answered with 102403 until that is done.
  wait_loaded();
  struct stat after{};
  ASSERT_EQ(0, ::stat(store.c_str(), &after));
  EXPECT_LT(after.st_size, before.st_size);
  uint32_t got[8] = {};
  uint32_t count = 8;
  ASSERT_EQ(0, evm_get_all_task_ids(got, &count));
  ASSERT_EQ(3u, count);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(ids[k], got[k]);
    EXPECT_EQ(2u, state(ids[k]));
    EXPECT_STREQ(("c" + std::to_string(k) + ".bin").c_str(), info(ids[k]).file_name);
  }
  evm_task_info gone{};
  EXPECT_EQ(102434, evm_get_task_info(ids[10], &gone));
  // The id counter outlives the rewrite: the next id follows the 53rd task's, although that task's
  // record is gone.
  EXPECT_EQ(ids[52] + 1, create("http://example.com/after.bin"));
}

// An engine found dead is restarted: the running task is stopped before the
// engine goes and started again once it is back; the waiting and the paused
// task keep their states.
TEST_F(TaskTest, EngineRestartStopsAndRestartsTheRunningTask) {
  uint32_t a = create("http://example.com/r1.bin");
  uint32_t b = create("http://example.com/r2.bin");
  uint32_t c = create("http://example.com/r3.bin");
  ASSERT_EQ(0, evm_pause_task(c));
  heartbeat();
  ASSERT_EQ(1u, state(a));
  ASSERT_EQ(0u, state(b));
  // The counts are taken now, so the checks below see just what the restart itself adds: one stop
  // and one creation, both for a, the task that was running.
  const int stops = fake::count("stop_task");
  const int creations = fake::count("create_continue_task_by_url");
  const int inits = fake::count("init");
  // Makes the fake engine answer that it is not running. The override is lifted again before the
  // pass, so the pass meets a live engine.
  fake::engine().running_override = 0;
  EXPECT_EQ(0, evm_set_max_tasks(3));  // finds the engine dead and restarts it
  fake::engine().running_override = -1;
  heartbeat();
  EXPECT_GT(fake::count("init"), inits);
  EXPECT_EQ(stops + 1, fake::count("stop_task"));
  // The task is taken up again as a continued one, so the data it already has is kept.
  EXPECT_EQ(creations + 1, fake::count("create_continue_task_by_url"));
  EXPECT_EQ("http://example.com/r1.bin", fake::engine().last_url);
  EXPECT_EQ(1u, state(a));
  EXPECT_EQ(0u, state(b));
  EXPECT_EQ(2u, state(c));
}

// A play report carries the task's advert mark in word 17 whether or not it
// reaches the engine.
TEST_F(TaskTest, PlayReportCarriesTheAdvertMark) {
  uint32_t a = create("http://example.com/ad.bin");
  ASSERT_EQ(0, evm_pause_task(a));
  heartbeat();
  vod_play_report r{};
  // Every bit is set beforehand, so that a 0 written to word 17 can be told from a word left
  // alone. Word 16 must keep its ones, which shows that the mark goes into its own place.
  std::memset(&r, 0xFF, sizeof r);
  ASSERT_EQ(0, evm_vod_report(a, &r));
  EXPECT_EQ(0u, r._words[17]);
  ASSERT_EQ(0, em_call([a] {
    // Sets the mark on the task itself, inside em_call, where the manager's own data is changed.
    dt_set().by_id.at(a)->advert = 1;
    return 0;
  }));
  ASSERT_EQ(0, evm_vod_report(a, &r));
  EXPECT_EQ(1u, r._words[17]);
  EXPECT_EQ(0xFFFFFFFFu, r._words[16]);
}

TEST_F(TaskTest, TheStoreHoldsEveryTaskWhoseCreationReturned) {
  std::string store = dir_.path() + "/evm_task_store.dat";
  std::string sys = dir_.path();
  // The manager is stopped before the fork, so the child starts one of its own and the two do not
  // share a running one.
  ASSERT_EQ(0, evm_uninit());
  for (int round = 0; round < 3; ++round) {
    // A child creates tasks and is killed part-way; what it reported as made
    // must load.
    std::string made = sys + "/made" + std::to_string(round);
    // The loop in the child has no end; the kill is what stops it. The parent waits until the list
    // of ids has at least 4 bytes, then for 0, 7 or 14 ms more depending on the round, so the kill
    // falls at different points of the work.
    run_killed_after([&] {
      ASSERT_EQ(0, init());
      wait_loaded();
      for (int k = 0;; ++k) {
        std::string url = "http://example.com/kill" + std::to_string(round) + "_" + std::to_string(k) + ".bin";
        // The id is written to the list after the creation has returned. An id in the list is
        // therefore a promise that the store has to keep.
        uint32_t id = create(url);
        FILE* f = std::fopen(made.c_str(), "a");
        std::fprintf(f, "%u\n", id);
        std::fclose(f);
        // A pass after every third task, so that the kill can also hit the writes made by a pass.
        if (k % 3 == 0) heartbeat();
      }
    }, [&] { return kxtest::read_file(made).size() >= 4; }, 7 * round);
    ASSERT_EQ(0, init());
    wait_loaded();
    std::string text = kxtest::read_file(made);
    size_t pos = 0;
    int checked = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      // A last line without its line break was cut off by the kill and is not a whole id.
      if (end == std::string::npos) break;
      uint32_t id = static_cast<uint32_t>(std::stoul(text.substr(pos, end - pos)));
      evm_task_info i{};
      EXPECT_EQ(0, evm_get_task_info(id, &i)) << id;
      // Waiting or running when killed, paused now (no auto start).
      EXPECT_EQ(2u, i.state) << id;
      pos = end + 1;
      ++checked;
    }
    // Makes sure that the round compared something; an empty list would pass the loop without a
    // check.
    EXPECT_GT(checked, 0);
    heartbeat();
    EXPECT_EQ(0, em_get_critical_error());
    ASSERT_EQ(0, evm_uninit());
  }
}

TEST_F(TaskTest, StreamingTaskTurnsIntoADownload) {
  std::string cache = dir_.path() + "/cache";
  ::mkdir(cache.c_str(), 0755);
  ASSERT_EQ(0, evm_set_vod_cache_path(cache.c_str(), static_cast<uint32_t>(cache.size())));
  evm_vod_task_param v{};
  std::string url = "http://example.com/stream.mp4";
  v.type = 0;
  v.url = url.c_str();
  v.url_length = static_cast<uint32_t>(url.size());
  uint32_t vod = 0;
  ASSERT_EQ(0, evm_create_vod_task(&v, &vod));
  // Streaming tasks have ids above 0x80000000, apart from the ordinary ones that count up from 1.
  EXPECT_GT(vod, 0x80000000u);
  uint32_t count = 0;
  evm_get_all_task_ids(nullptr, &count);
  EXPECT_EQ(0u, count);
  // Starts at a value that the call does not return, so a result that was never written is
  // noticed.
  uint32_t mode = 9;
  int32_t remaining = 9;
  EXPECT_EQ(0, evm_vod_get_download_mode(vod, &mode, &remaining));
  EXPECT_EQ(0u, mode);
  // The user asks to download the same content: the same task, now listed.
  uint32_t again = create(url);
  EXPECT_EQ(vod, again);
  EXPECT_EQ(0, evm_vod_get_download_mode(vod, &mode, &remaining));
  EXPECT_EQ(1u, mode);
  evm_get_all_task_ids(nullptr, &count);
  EXPECT_EQ(1u, count);
  create(url, 0, nullptr, 0, 102409);
  // An ordinary id reads as mode 1 without limit.
  uint32_t plain = create("http://example.com/plain.bin");
  EXPECT_EQ(0, evm_vod_get_download_mode(plain, &mode, &remaining));
  EXPECT_EQ(1u, mode);
  EXPECT_EQ(-1, remaining);
}

TEST_F(TaskTest, PausingTheCurrentStreamIsRefused) {
  uint32_t id = create("http://example.com/play.bin");
  heartbeat();
  report(1, 1, 10, 1000);
  heartbeat();
  char buffer[16];
  // A successful read makes this task the current stream, and that is what the pause below is
  // refused for.
  EXPECT_EQ(0, evm_read_vod_file(id, 0, sizeof buffer, buffer, 10));
  // The file has 1000 bytes, so offset 2000 lies past its end and gets its own code.
  EXPECT_EQ(1624, evm_read_vod_file(id, 2000, sizeof buffer, buffer, 10));
  EXPECT_EQ(102418, evm_pause_task(id));
  // Once the stream is stopped, the same pause is accepted.
  EXPECT_EQ(0, evm_stop_vod_task(id));
  EXPECT_EQ(0, evm_pause_task(id));
}

// A streaming task whose engine task failed: reads answer "wrong state" and
// start nothing (the reader then finds state 4); a resume starts it again.
TEST_F(TaskTest, AFailedStreamIsNotRestartedByItsReads) {
  const uint32_t id = create_stream("http://example.com/gone.flv");
  // A failed check inside create_stream does not end the test by itself, so it is asked for here
  // before the id is used.
  ASSERT_FALSE(HasFailure());
  char buffer[16];
  report(static_cast<uint32_t>(fake::engine().next_task_id - 1), 4, 0, 0, 0x80000194u);
  heartbeat();
  ASSERT_EQ(4u, state(id));
  // Taken after the first start, so the reads can be shown to add none and the resume to add at
  // least one.
  const int starts = fake::count("start_task");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(102436, evm_read_vod_file(id, 0, sizeof buffer, buffer, 10));
  heartbeat();
  EXPECT_EQ(4u, state(id));
  EXPECT_EQ(starts, fake::count("start_task"));
  EXPECT_EQ(0, evm_vod_resume_task(id));
  heartbeat();
  EXPECT_EQ(1u, state(id));
  EXPECT_GT(fake::count("start_task"), starts);
}

// A stream that finished before its reader came is read from its file: it is
// not started again (a restart raced the engine task's deletion, and the
// reader then waited for ever on "not yet").
TEST_F(TaskTest, AFinishedStreamIsReadFromItsFile) {
  const uint32_t id = create_stream("http://example.com/done.mp4");
  ASSERT_FALSE(HasFailure());
  char buffer[16];
  std::string content(100, 'x');
  // Six letters in place of six, so the file keeps the 100 bytes that the engine will report. The
  // word stands at offset 10, so a read that ignored its offset would return x's.
  content.replace(10, 6, "inside");
  // The file has the name that the URL gives, in the cache directory, which is where a finished
  // stream is looked for.
  ASSERT_TRUE(kxtest::write_file(stream_cache() + "/done.mp4", content));
  report(static_cast<uint32_t>(fake::engine().next_task_id - 1), 3, 100, 100);
  heartbeat();
  heartbeat();
  ASSERT_EQ(3u, state(id));
  const int starts = fake::count("start_task");
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(0, evm_read_vod_file(id, 10, 6, buffer, 10));
    EXPECT_EQ("inside", std::string(buffer, 6));
  }
  heartbeat();
  EXPECT_EQ(3u, state(id));
  EXPECT_EQ(starts, fake::count("start_task"));
  evm_stop_vod_task(id);
}

TEST_F(TaskTest, EmptyMapCachePathRemovesOnlyStreamingLeftovers) {
  std::string cache = dir_.path() + "/vodcache";
  ::mkdir(cache.c_str(), 0755);
  ::mkdir((cache + "/sub.vd").c_str(), 0755);
  ASSERT_TRUE(kxtest::write_file(cache + "/old.vd", "x"));
  ASSERT_TRUE(kxtest::write_file(cache + "/old.vd.cfg", "x"));
  ASSERT_TRUE(kxtest::write_file(cache + "/mine.mp4", "keep"));
  ASSERT_TRUE(kxtest::write_file(dir_.path() + "/outside.vd", "keep"));
  // A link with the streaming suffix that points outside the cache. The clean-up must remove
  // neither the link nor the file behind it, and the directory named sub.vd stays as well: it
  // removes regular files.
  ASSERT_EQ(0, ::symlink((dir_.path() + "/outside.vd").c_str(), (cache + "/link.vd").c_str()));
  // Setting the path is what runs the clean-up. No streaming task exists yet, so all leftovers
  // count as abandoned.
  ASSERT_EQ(0, evm_set_vod_cache_path(cache.c_str(), static_cast<uint32_t>(cache.size())));
  EXPECT_EQ(0, kx_file_exist((cache + "/old.vd").c_str()));
  EXPECT_EQ(0, kx_file_exist((cache + "/old.vd.cfg").c_str()));
  EXPECT_EQ("keep", kxtest::read_file(cache + "/mine.mp4"));
  EXPECT_EQ("keep", kxtest::read_file(dir_.path() + "/outside.vd"));
  struct stat st {};
  // lstat looks at the link itself, where stat would follow it to the file outside.
  EXPECT_EQ(0, ::lstat((cache + "/link.vd").c_str(), &st));
  EXPECT_EQ(0, ::lstat((cache + "/sub.vd").c_str(), &st));
}

TEST_F(TaskTest, TorrentTitledDotDotDeletesNothing) {
  std::string seed = dir_.path() + "/dots.torrent";
  // Writes a torrent whose title is "..": one file of 6000 bytes, which fits in one 16384-byte
  // piece and so needs one 20-byte hash. Python writes it because the data is bencoded bytes.
  std::string script =
      "import sys\n"
      "info=b'd6:lengthi6000e4:name2:..12:piece lengthi16384e6:pieces20:' + b'x'*20 + b'e'\n"
      "open(sys.argv[1],'wb').write(b'd4:info'+info+b'e')\n";
  ASSERT_TRUE(kxtest::write_file(dir_.path() + "/seed.py", script));
  int status = 0;
  kxtest::run_command("/usr/bin/python3 " + dir_.path() + "/seed.py " + seed, &status);
  ASSERT_EQ(0, status);
  // One level below the download directory, so that ".." taken from here would mean downloads_
  // itself, where the sentinel lies.
  std::string inner = downloads_ + "/bt";
  ::mkdir(inner.c_str(), 0755);
  ASSERT_TRUE(kxtest::write_file(downloads_ + "/sentinel", "keep"));
  ASSERT_TRUE(kxtest::write_file(dir_.path() + "/outside", "keep"));
  ASSERT_EQ(0, ::symlink((dir_.path() + "/outside").c_str(), (inner + "/link").c_str()));
  evm_create_task_param p{};
  p.type = 1;
  p.seed_path = seed.c_str();
  p.seed_path_length = static_cast<uint32_t>(seed.size());
  p.dir = inner.c_str();
  p.dir_length = static_cast<uint32_t>(inner.size());
  uint32_t id = 0;
  int rc = evm_create_task(&p, &id);
  // Refusing the title at creation also means that nothing gets deleted, so that is a skip and not
  // a failure.
  if (rc != 0) GTEST_SKIP() << "the parser refuses the title: " << rc;
  heartbeat();
  EXPECT_EQ(4u, state(id));  // the engine has no torrent tasks
  EXPECT_EQ(2058u, info(id).failure_code);
  // Destroying with files is the step that could follow the title. The sentinel, the target of the
  // link, the link and the task's directory must all still be there.
  ASSERT_EQ(0, evm_destroy_task(id, 1));
  EXPECT_EQ("keep", kxtest::read_file(downloads_ + "/sentinel"));
  EXPECT_EQ("keep", kxtest::read_file(dir_.path() + "/outside"));
  struct stat st {};
  EXPECT_EQ(0, ::lstat((inner + "/link").c_str(), &st));
  EXPECT_EQ(0, ::lstat(inner.c_str(), &st));
}

TEST_F(TaskTest, NameFromTheEngineReplacesTheDerivedOne) {
  uint32_t id = create("http://example.com/get?id=7");
  heartbeat();
  ASSERT_EQ(1u, state(id));
  {
    std::lock_guard<std::mutex> hold(fake::engine().lock);
    // The engine's name has a working suffix, .VD, which must be taken off whatever its case
    // before the name is shown or stored.
    fake::engine().file_names[1] = "real name.mkv.VD";
  }
  ev_task_info e{};
  e.state = 1;
  // The report says that the file now exists, which is when the task asks the engine for its name.
  // The locks are held in blocks of their own, so they are free again when the pass runs.
  e.file_creation = 1;
  e.file_size = 100;
  e.downloaded_size = 10;
  {
    std::lock_guard<std::mutex> hold(fake::engine().lock);
    fake::engine().infos[1] = {e};
  }
  heartbeat();
  EXPECT_STREQ("real name.mkv", info(id).file_name);
  // The store has the new name.
  ASSERT_EQ(0, evm_uninit());
  ASSERT_EQ(0, init());
  wait_loaded();
  EXPECT_STREQ("real name.mkv", info(id).file_name);
}

TEST_F(TaskTest, SizeOfAVodLinkIsTaken) {
  std::string cid(40, 'a');
  // The part after the two 40-digit ids is the size in hex: 1f4 is 500.
  std::string url = "http://vod.example.com/p/" + cid + "/" + std::string(40, 'b') + "/1f4/x/movie.mp4";
  uint32_t id = create(url);
  EXPECT_EQ(500u, info(id).file_size);
}

TEST_F(TaskTest, RunningTaskFailsWithTheDiskFullOfItsOwnDirectory) {
  uint32_t id = create("http://example.com/full.bin");
  heartbeat();
  report(1, 1, 10, 1000);
  heartbeat();
  ASSERT_EQ(1u, state(id));
  // An empty download path setting is no reason to fail.
  ASSERT_EQ(0, evm_settings_set_str_item("system.download_path", ""));
  heartbeat();
  heartbeat();
  ASSERT_EQ(1u, state(id));
  g_free_kb = 1000;
  // The space is looked at every 5 s while it is plenty.
  for (int k = 0; k < 6; ++k) heartbeat();
  evm_task_info i = info(id);
  EXPECT_EQ(4u, i.state);
  EXPECT_EQ(112u, i.failure_code);
}

TEST_F(TaskTest, RunningTasksComeBackWaitingWithAutoStart) {
  ASSERT_EQ(0, evm_settings_set_bool_item("system.task_auto_start", 1));
  uint32_t id = create("http://example.com/auto.bin");
  heartbeat();
  ASSERT_EQ(1u, state(id));
  ASSERT_EQ(0, evm_uninit());
  // Takes the network down as well, so the loaded task can be seen waiting before connect() lets
  // it start.
  kx_uninit_network();
  ASSERT_EQ(0, init());
  wait_loaded();
  EXPECT_EQ(0u, state(id));
  connect();
  heartbeat();
  EXPECT_EQ(1u, state(id));
}

TEST_F(TaskTest, StreamingTasksAreTrimmedToOneStopped) {
  std::string cache = dir_.path() + "/cache";
  ::mkdir(cache.c_str(), 0755);
  ASSERT_EQ(0, evm_set_vod_cache_path(cache.c_str(), static_cast<uint32_t>(cache.size())));
  std::vector<uint32_t> ids;
  // Each round creates a stream, lets it run and stops it. In the end the oldest has been dropped
  // with its record, and the two latest are left for evm_clear_vod_cache to remove.
  for (int k = 0; k < 3; ++k) {
    std::string url = "http://example.com/s" + std::to_string(k) + ".mp4";
    evm_vod_task_param v{};
    v.url = url.c_str();
    v.url_length = static_cast<uint32_t>(url.size());
    uint32_t id = 0;
    ASSERT_EQ(0, evm_create_vod_task(&v, &id));
    ids.push_back(id);
    heartbeat();
    ASSERT_EQ(1u, state(id)) << k;
    ASSERT_EQ(0, evm_stop_vod_task(id));
    heartbeat();
    ASSERT_EQ(2u, state(id)) << k;
  }
  evm_task_info none{};
  EXPECT_EQ(102434, evm_get_task_info(ids[0], &none));
  EXPECT_EQ(2u, state(ids[1]));
  EXPECT_EQ(2u, state(ids[2]));
  EXPECT_EQ(0, evm_clear_vod_cache());
  EXPECT_EQ(102434, evm_get_task_info(ids[1], &none));
  EXPECT_EQ(102434, evm_get_task_info(ids[2], &none));
}

// Set by the test and read by the loader, which run at the same time, hence atomic.
std::atomic<bool> g_hold{false};
void hold_loader() {
  // Waits in real time, because the manual clock stands still here. The bound of about 20 seconds
  // lets the loader go on even if a failed check leaves the test before the flag is cleared.
  for (int k = 0; k < 20000 && g_hold.load(); ++k) kx_sleep_real_ms(1);
}

TEST_F(TaskTest, CreationWhileLoadingAndItsLateFailure) {
  uint32_t stored = create("http://example.com/stored.bin");
  ASSERT_EQ(0, evm_uninit());
  g_hold = true;
  // Must be set before init(), which starts the loader.
  dt_set_load_hook_for_test(hold_loader);
  ASSERT_EQ(0, init());
  // Waits until the manager says that it is loading, so the creation below really falls into that
  // time.
  ASSERT_TRUE(kxtest::wait_until([] {
    uint32_t n = 0;
    return evm_get_all_task_ids(nullptr, &n) == 102403;
  }));
  evm_create_task_param p{};
  std::string url = "http://example.com/stored.bin";  // fails late: a duplicate
  p.url = url.c_str();
  p.url_length = static_cast<uint32_t>(url.size());
  p.dir = downloads_.c_str();
  p.dir_length = static_cast<uint32_t>(downloads_.size());
  uint32_t late = 0;
  // Accepted at once and given an id, although the duplicate cannot be seen before the stored
  // tasks are there. One such creation is held at a time; the second is told 102403.
  ASSERT_EQ(0, evm_create_task(&p, &late));
  EXPECT_EQ(stored + 1, late);
  uint32_t second = 0;
  EXPECT_EQ(102403, evm_create_task(&p, &second));
  evm_task_info i{};
  EXPECT_EQ(102403, evm_get_task_info(stored, &i));
  g_notes.clear();
  // Registered again for the new run, with the old notes cleared, so the late failure is the one
  // note that can be there.
  ASSERT_EQ(0, evm_set_task_state_changed_callback(on_state));
  g_hold = false;
  wait_loaded();
  dt_set_load_hook_for_test(nullptr);
  // The id stays known with the reason for its failure; it does not answer as an unknown task
  // would.
  EXPECT_EQ(102409, evm_get_task_info(late, &i));
  ASSERT_EQ(1u, g_notes.size());
  EXPECT_EQ(late, g_notes[0].first);
  EXPECT_EQ(4u, g_notes[0].second.state);
  EXPECT_EQ(102409u, g_notes[0].second.failure_code);
  // The next creation does not reuse the id.
  EXPECT_EQ(late + 1, create("http://example.com/after.bin"));
}

TEST_F(TaskTest, UrgentCreationBecomesATask) {
  ASSERT_EQ(0, evm_uninit());
  g_hold = true;
  dt_set_load_hook_for_test(hold_loader);
  ASSERT_EQ(0, init());
  ASSERT_TRUE(kxtest::wait_until([] {
    uint32_t n = 0;
    return evm_get_all_task_ids(nullptr, &n) == 102403;
  }));
  std::string url = "http://example.com/urgent.bin";
  evm_create_task_param p{};
  // No directory is given here, and the name is still taken from the URL once loading is done.
  p.url = url.c_str();
  p.url_length = static_cast<uint32_t>(url.size());
  uint32_t id = 0;
  ASSERT_EQ(0, evm_create_task(&p, &id));
  g_hold = false;
  wait_loaded();
  dt_set_load_hook_for_test(nullptr);
  EXPECT_STREQ("urgent.bin", info(id).file_name);
  EXPECT_EQ(id + 1, create("http://example.com/next.bin"));
}

// The helper script builds a store file from JSON ("make") and prints one as text ("dump"), so the
// test can check the file without using the manager's own reader.
const std::string kTool = std::string("/usr/bin/python3 ") + EVM_TESTS_DIR + "/task_store.py ";

TEST_F(TaskTest, LoadDropsADuplicateFromTheStoreTooAndUnknownOrderIds) {
  ASSERT_EQ(0, evm_uninit());
  std::string store = dir_.path() + "/evm_task_store.dat";
  std::string d = downloads_;
  // Two records with one URL, and an order that puts 2 first and names a 9 that has no record.
  // Record 1 is the one kept, so the place in the file decides and not the order list.
  std::string json = "{\"counter\": 2, \"order\": [2, 9, 1], \"records\": ["
                     "{\"id\": 1, \"dir\": \"" + d + "\", \"name\": \"a.bin\", \"url\": \"http://example.com/a.bin\"},"
                     "{\"id\": 2, \"dir\": \"" + d + "\", \"name\": \"b.bin\", \"url\": \"http://example.com/a.bin\"}]}";
  int status = 0;
  kxtest::run_command(kTool + "make " + store + " '" + json + "'", &status);
  ASSERT_EQ(0, status);
  ASSERT_EQ(0, init());
  wait_loaded();
  uint32_t ids[4] = {};
  uint32_t count = 4;
  ASSERT_EQ(0, evm_get_all_task_ids(ids, &count));
  ASSERT_EQ(1u, count);
  EXPECT_EQ(1u, ids[0]);
  heartbeat();
  EXPECT_EQ(0, em_get_critical_error());
  ASSERT_EQ(0, evm_uninit());
  // Read after the manager has stopped, when its changes are in the file. Record 2 is still there
  // but marked as not valid, so it would not come back at a later start.
  std::istringstream dump(kxtest::run_command(kTool + "dump " + store));
  std::string line;
  std::getline(dump, line);  // header
  std::vector<std::pair<int, int>> valid_by_id;
  while (std::getline(dump, line)) {
    std::istringstream f(line);
    uint64_t offset = 0;
    int valid = 0, length = 0, crc = 0, id = 0;
    f >> offset >> valid >> length >> crc >> id;
    valid_by_id.emplace_back(id, valid);
  }
  ASSERT_EQ(2u, valid_by_id.size());
  EXPECT_EQ(std::make_pair(1, 1), valid_by_id[0]);
  EXPECT_EQ(std::make_pair(2, 0), valid_by_id[1]);
}

// The order list at its limit pushes out the oldest failed, else paused, else
// waiting task; running tasks stay.
TEST(OrderList, FullListPushesOutTheOldestStoppedTask) {
  dt_reset_task_set(8);
  dt_reset_schedule(3);
  // Makes a task in a given state without the engine. The map takes over ownership, so the raw
  // pointer is good for as long as the task stays in the map.
  auto add = [](uint32_t id, uint32_t state) {
    auto t = std::make_unique<dt_task>();
    t->info.id = id;
    dt_info_set_state(&t->info, state);
    dt_task* raw = t.get();
    dt_add_task_to_map(std::move(t));
    return raw;
  };
  for (uint32_t id = 1; id <= DT_MAX_ORDER; ++id) {
    // Task 700 has failed, 5 is paused, the others below 10 are running and the rest are waiting,
    // so each kind has a known oldest member.
    uint32_t s = id == 700 ? DT_STATE_FAILED : id == 5 ? DT_STATE_PAUSED : id < 10 ? DT_STATE_RUNNING : DT_STATE_WAITING;
    ASSERT_EQ(0, dt_add_task_to_order_list(add(id, s)));
  }
  ASSERT_EQ(0, dt_add_task_to_order_list(add(DT_MAX_ORDER + 1, DT_STATE_WAITING)));
  // The failed task goes first although the paused 5 is older. After that 5 goes, and then 10, the
  // oldest waiting one. The running 1 to 4 and 6 to 9 are passed over, even though they stand at
  // the front.
  EXPECT_EQ(DT_STATE_REMOVED, dt_get_task_state(dt_get_task_from_map(700)));
  ASSERT_EQ(0, dt_add_task_to_order_list(add(DT_MAX_ORDER + 2, DT_STATE_WAITING)));
  EXPECT_EQ(DT_STATE_REMOVED, dt_get_task_state(dt_get_task_from_map(5)));
  ASSERT_EQ(0, dt_add_task_to_order_list(add(DT_MAX_ORDER + 3, DT_STATE_WAITING)));
  EXPECT_EQ(DT_STATE_REMOVED, dt_get_task_state(dt_get_task_from_map(10)));
  EXPECT_EQ(DT_STATE_RUNNING, dt_get_task_state(dt_get_task_from_map(1)));
  EXPECT_EQ(DT_MAX_ORDER, dt_sched().order.size());
  // Recovery puts a removed task back in the state it had.
  dt_task* back = dt_get_task_from_map(700);
  // Frees a place first, so the recovery itself does not have to push another task out.
  dt_remove_task_from_order_list(dt_get_task_from_map(DT_MAX_ORDER + 3));
  ASSERT_EQ(0, dt_recover_task_impl(back));
  EXPECT_EQ(DT_STATE_FAILED, dt_get_task_state(back));
  dt_clear_order_list();
  dt_clear_task_map();
}


// A damaged order count costs the order only, and a damaged record its task
// only: the other tasks come back, and new tasks never land on old records.
TEST_F(TaskTest, DamagedStoreKeepsEveryWholeTask) {
  const std::string store = dir_.path() + "/evm_task_store.dat";
  std::vector<uint32_t> ids;
  for (int k = 0; k < 3; ++k) ids.push_back(create("http://example.com/o" + std::to_string(k) + ".bin"));
  for (uint32_t id : ids) ASSERT_EQ(0, evm_pause_task(id));
  heartbeat();
  ASSERT_EQ(0, evm_uninit());
  const std::string original = kxtest::read_file(store);
  // Finds the second record: the first starts at DT_STORE_RECORDS, and its length, kept 4 bytes
  // into its head, counts what follows the head. The sum of start, head and length is where the
  // next record begins.
  uint32_t second = DT_STORE_RECORDS + DT_STORE_HEAD +
                    dt_get32(reinterpret_cast<const uint8_t*>(original.data()) + DT_STORE_RECORDS + 4);
  // Bytes 76 and 79 are the lowest and highest byte of the order count, so one case makes it wrong
  // by a little and one by a lot. The third hits the first letter of the second name, which
  // follows the fixed part and the directory; that task alone is lost.
  struct Case {
    const char* what;
    uint32_t offset;
    std::vector<uint32_t> kept;
  } cases[] = {
      {"order count, high byte", 79, ids},
      {"order count, low byte", 76, ids},
      {"second task's name",
       second + DT_STORE_HEAD + DT_INFO_SIZE + static_cast<uint32_t>(downloads_.size()),
       {ids[0], ids[2]}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string damaged = original;
    // Turning over all bits changes the byte whatever its value was. Each case starts from the
    // undamaged file, so the damage does not add up.
    damaged[c.offset] = static_cast<char>(damaged[c.offset] ^ 0xFF);
    ASSERT_TRUE(kxtest::write_file(store, damaged));
    ASSERT_EQ(0, init());
    wait_loaded();
    uint32_t got[8] = {};
    uint32_t count = 8;
    ASSERT_EQ(0, evm_get_all_task_ids(got, &count));
    EXPECT_EQ(c.kept, std::vector<uint32_t>(got, got + count));
    for (uint32_t id : c.kept) {
      // The ids were given out in a row, so the distance from the first one is the number in the
      // file's name.
      EXPECT_STREQ(("o" + std::to_string(id - ids[0]) + ".bin").c_str(), info(id).file_name);
    }
    uint32_t added = create("http://example.com/added.bin");
    EXPECT_EQ(ids.back() + 1, added);
    heartbeat();
    EXPECT_EQ(0, em_get_critical_error());
    ASSERT_EQ(0, evm_uninit());
    // Starts once more to read back what was written after the damage. A new record laid over an
    // old one would show here as a missing task.
    ASSERT_EQ(0, init());
    wait_loaded();
    count = 8;
    ASSERT_EQ(0, evm_get_all_task_ids(got, &count));
    std::vector<uint32_t> now = c.kept;
    now.push_back(added);
    EXPECT_EQ(now, std::vector<uint32_t>(got, got + count));
    ASSERT_EQ(0, evm_uninit());
  }
  // Starts the manager again, so TearDown finds it running as after SetUp.
  ASSERT_EQ(0, init());
}

}  // namespace
