// The local videos on the real task manager and download engine, files from
// nginx on loopback: a two-part episode downloads to the end and reads
// finished, after a restart too; a slow one is paused (no more bytes
// arrive), resumed, and deleted with its files.
#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "app/tests/local_fixture.h"
#include "engine/task_manager/task_manager.h"
#include "evm/ev_interface/ev_interface.h"
#include "evm/tests/fake_engine.h"
#include "testing/support/servers.h"
#include "testing/support/wait.h"

namespace apptest {
namespace {

class LocalRealEngine : public LocalTest {
 protected:
  void SetUp() override {
    LocalTest::SetUp();
    // The task manager again, on the real engine this time.
    stop();
    fake::uninstall();
    iev_register_table(iev_engine_table());
    tm_use_peer_ports(0, 0);  // no fixed peer ports in tests
    start();
    local_set_evm_calls(nullptr);
    download_ = home() + "VDDownload/";
    ::mkdir(download_.c_str(), 0755);
    ASSERT_EQ(0, evm_set_download_path(download_.c_str(), static_cast<uint32_t>(download_.size())));
    for (const char* name : {"part1.bin", "part2.bin", "slow.bin"}) {
      std::ofstream f(root_.path() + "/" + name, std::ios::binary);
      std::string block(1 << 20, '\0');
      for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + name[0]) & 0xff);
      f << block;
    }
    kxtest::NginxOptions o;
    o.root = root_.path();
    o.locations = "location = /slow.bin { limit_rate 32k; }";
    std::string error;
    ASSERT_TRUE(nginx_.start(o, &error)) << error;
    ASSERT_EQ(0, evm_init_network(7));
    ASSERT_TRUE(run_until([] { return em_call([] { return em_network_state(); }) == 2; }));
  }
  // Moves the manual clock while the engine works; the local refresh runs as
  // its 2 s timer would.
  bool run_until(const std::function<bool()>& done) {
    return clock_passes_until(done, [this] {
      if (local_) _local_fresh_unfinished_task_num(local_);
      usleep(2000);
    });
  }
  std::string url(const char* name) const {
    return "http://127.0.0.1:" + std::to_string(nginx_.port()) + "/" + name;
  }
  // Lets the engine run for a while on the moving clock.
  void idle(int passes) {
    int done = 0;
    EXPECT_TRUE(clock_passes_until([&] { return done++ == passes; }, [] { usleep(2000); }));
  }
  uint64_t downloaded(uint32_t id) {
    evm_task_info info{};
    return evm_get_task_download_info(id, &info) == 0 ? info.downloaded_size : 0;
  }
  // The files in the download directory.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    if (DIR* d = opendir(download_.c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') out.emplace_back(e->d_name);
      closedir(d);
    }
    return out;
  }

  kxtest::TempDir root_;
  kxtest::Nginx nginx_;
  std::string download_;
};

TEST_F(LocalRealEngine, AnEpisodeInTwoPartsFinishesAndStaysFinishedAfterARestart) {
  start_local();
  const std::string a = url("part1.bin"), b = url("part2.bin");
  const char* urls[] = {a.c_str(), b.c_str()};
  ASSERT_EQ(0, local_add_download_task(local_, "第1集", 77, 1, urls, 2));
  ASSERT_EQ(1u, local_->items.size());
  const uint32_t id = local_->items[0]->download->id;
  ASSERT_TRUE(run_until([&] { return local_get_download_task_status(local_, id) == LOCAL_FINISHED; }))
      << "status " << local_get_download_task_status(local_, id);
  EXPECT_EQ(100, local_get_download_task_percent(local_, id));
  EXPECT_EQ(uint64_t{2} << 20, local_get_all_task_space(local_));
  EXPECT_EQ(uint64_t{2} << 20, local_get_all_task_space_have_used(local_));
  uint32_t found = 0;
  EXPECT_EQ(1, local_is_download_task_exist_ex(local_, 77, 1, &found));
  EXPECT_EQ(id, found);
  // The stored record says finished, and so does the next start.
  local_download_task_info stored_r;
  ASSERT_EQ(1u, stored().size());
  ASSERT_TRUE(local_decode_download_record(stored()[0].second.data(), stored()[0].second.size(), &stored_r));
  EXPECT_EQ(uint32_t{LOCAL_FINISHED}, stored_r.status);
  EXPECT_EQ((std::vector<uint32_t>{id, local_->items[0]->download->part_ids[1]}), stored_r.part_ids);
  local_uninit(local_);
  local_destroy(local_);
  local_ = nullptr;
  restart();
  start_local();
  // On a busy machine the task manager may still be loading its store: the
  // records then wait for the load timer, as in the running program.
  ASSERT_TRUE(run_until([&] {
    if (local_->loading) fire_load_timer();
    return !local_->loading;
  }));
  ASSERT_EQ(1u, local_->items.size());
  EXPECT_EQ(LOCAL_FINISHED, local_get_download_task_status(local_, id));
  EXPECT_EQ("第1集", local_->items[0]->download->name);
}

TEST_F(LocalRealEngine, ASlowDownloadIsPausedResumedAndDeletedWithItsFiles) {
  start_local();
  const std::string s = url("slow.bin");
  const char* urls[] = {s.c_str()};
  ASSERT_EQ(0, local_add_download_task(local_, "slow", 5, 0, urls, 1));
  const uint32_t id = local_->items[0]->download->id;
  ASSERT_TRUE(run_until([&] { return downloaded(id) > 0; }));
  ASSERT_EQ(0, local_func_pause_download_task(local_, id));
  // A running task stops at the manager's next pass.
  ASSERT_TRUE(run_until([&] { return local_get_download_task_status(local_, id) == LOCAL_PAUSED; }))
      << "status " << local_get_download_task_status(local_, id);
  // Paused: what arrives after the pause has settled stays where it is.
  uint64_t before = 0;
  int unchanged = 0;
  ASSERT_TRUE(run_until([&] {
    const uint64_t now = downloaded(id);
    unchanged = now == before ? unchanged + 1 : 0;
    before = now;
    return unchanged >= 10;
  }));
  idle(20);
  EXPECT_EQ(before, downloaded(id));
  EXPECT_EQ(LOCAL_PAUSED, local_get_download_task_status(local_, id));
  EXPECT_LT(local_get_download_task_percent(local_, id), 100);
  ASSERT_EQ(0, local_func_resume_download_task(local_, id));
  ASSERT_TRUE(run_until([&] { return downloaded(id) > before; }));
  EXPECT_EQ(LOCAL_DOWNLOADING, local_get_download_task_status(local_, id));
  EXPECT_FALSE(files().empty());
  ASSERT_EQ(0, local_func_remove_download_task(local_, id));
  EXPECT_TRUE(local_->items.empty());
  EXPECT_TRUE(stored().empty());
  evm_task_info info{};
  EXPECT_NE(0, evm_get_task_download_info(id, &info));
  ASSERT_TRUE(run_until([&] { return files().empty(); })) << files().front();
}

}  // namespace
}  // namespace apptest
