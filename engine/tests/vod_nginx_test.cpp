// Streaming end to end: nginx on loopback serves an FLV made by ffmpeg at
// about twice its bitrate while a reader thread plays it through the engine
// (128 KiB reads, 500 ms block time, seeks, one of them into the index), and
// complete tasks are read straight from their data files.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/build/ev_api.h"
#include "engine/p2sp_download/p2sp_task.h"
#include "engine/task_manager/task_manager.h"
#include "engine/tests/on_engine.h"
#include "engine/vod_data_manager/vdm_buffer_pool.h"
#include "engine/vod_data_manager/vod_data_manager.h"
#include "runtime/asyn_frame/asyn_frame.h"
#include "runtime/interface/network.h"
#include "testing/support/command.h"
#include "testing/support/servers.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

namespace {

using kxtest::wait_until;

using enginetest::on_engine;

std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
    }
    closedir(d);
  }
  return out;
}

class VodNginx : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media_dir_ = new kxtest::TempDir();
    int status = -1;
    // About 350 kbit/s for 40 s, with the key-frame index in its metadata.
    kxtest::run_command("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
                        "sine=sample_rate=11025 -t 40 -vf noise=alls=30:allf=t -c:v flv1 -b:v 250k -c:a adpcm_swf "
                        "-flvflags add_keyframe_index " + media_dir_->file("clip.flv") + " 2>&1",
                        &status);
    ASSERT_EQ(0, status);
    media_ = new std::string(kxtest::read_file(media_dir_->file("clip.flv")));
  }
  static void TearDownTestSuite() {
    delete media_;
    delete media_dir_;
  }
  void SetUp() override {
    ASSERT_GT(media().size(), 1000000u);
    kx_init_network(0, nullptr);
    kx_check_net_connection_result();
    // Twice the media's rate (nginx caps each request, so the engine's short
    // range requests go faster than this; a single long request does not).
    const uint64_t rate = media().size() / 40 * 2 / 1024;
    std::string error;
    ASSERT_TRUE(nginx_.start(kxtest::NginxOptions{media_dir_->path(),
                                                  "location /slow/ { alias " + media_dir_->path() +
                                                      "/; limit_rate " + std::to_string(rate) + "k; }\n",
                                                  "", 1000},
                             &error))
        << error;
    tm_use_peer_ports(0, 0);  // no fixed port in tests
    ASSERT_EQ(0, ev_init(nullptr));
  }
  void TearDown() override {
    if (ev_check_running()) {
      EXPECT_EQ(0, ev_uninit());
    }
    kx_uninit_network();
  }
  static const std::string& media() { return *media_; }
  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(nginx_.port()) + path; }
  uint32_t create(const std::string& u, const std::string& name) {
    uint32_t id = 0;
    const std::string d = dir_.path();
    EXPECT_EQ(0, ev_create_new_task_by_url(u.data(), uint32_t(u.size()), nullptr, 0, nullptr, 0, d.data(),
                                           uint32_t(d.size()), name.data(), uint32_t(name.size()), &id));
    return id;
  }
  // Reads [from, to) in 128 KiB pieces as the player does, each compared
  // with the source; waits for the data through 500 ms block times, up to
  // 90 s without progress (under the sanitizers a loaded machine has taken
  // over 40 s for a whole no-disk read).
  ::testing::AssertionResult play(uint32_t id, uint64_t from, uint64_t to) {
    std::vector<uint8_t> buffer(131072);
    constexpr auto kStall = std::chrono::seconds(90);
    auto give_up = std::chrono::steady_clock::now() + kStall;
    for (uint64_t at = from; at < to;) {
      const uint64_t n = std::min<uint64_t>(buffer.size(), to - at);
      const int rc = ev_vod_read_file(id, at, n, buffer.data(), 500);
      if (std::chrono::steady_clock::now() > give_up) return ::testing::AssertionFailure() << "stuck at " << at;
      if (rc == VDM_ERR_BLOCK_TIME) continue;
      if (rc == VDM_ERR_NOT_P2SP) {  // the size is not known yet
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (rc != 0) return ::testing::AssertionFailure() << "read at " << at << ": " << rc;
      if (std::memcmp(buffer.data(), media().data() + at, n) != 0) {
        return ::testing::AssertionFailure() << "bytes differ at " << at;
      }
      at += n;
      give_up = std::chrono::steady_clock::now() + kStall;
    }
    return ::testing::AssertionSuccess();
  }
  // The player's road through the file: the start, a seek ahead, a read of
  // the index (it leaves the play position alone), a seek back, the end.
  void play_with_seeks(uint32_t id) {
    const uint64_t size = media().size();
    const uint64_t ahead = size * 2 / 3;
    std::atomic<bool> ok{true};
    std::thread reader([&] {
      ok = ok && play(id, 0, 600000);
      ok = ok && play(id, ahead, ahead + 300000);
      ok = ok && play(id, 40, 200);  // inside the metadata tag
      uint64_t position = 0;
      on_engine([&] {
        p2sp_task* t = nullptr;
        ASSERT_EQ(0, tm_get_task_by_id(id, &t));
        position = vdm_get_vod_data_manager(t)->_play_position;
      });
      ok = ok && position == ahead + 262144;  // the last read's start
      ok = ok && play(id, 300000, 700000);
      ok = ok && play(id, ahead + 300000, size);
    });
    reader.join();
    EXPECT_TRUE(ok.load());
    uint32_t bitrate = 0;
    EXPECT_EQ(0, ev_vod_get_bitrate(id, 0, &bitrate));
    EXPECT_GT(bitrate, 250000u);
    int32_t finished = 0;
    EXPECT_EQ(0, ev_vod_is_download_finished(id, &finished));
    EXPECT_EQ(1, finished);
  }

  // A file of random bytes served by nginx under `name`.
  std::string random_media(const std::string& name, size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::mt19937 random(seed);
    for (char& c : bytes) c = char(random());
    EXPECT_TRUE(kxtest::write_file(media_dir_->file(name), bytes));
    return bytes;
  }
  // Reads [at, at + n) and compares it with `expected`; "not yet" (block time
  // passed) is retried for a bounded time only.
  ::testing::AssertionResult read_matches(uint32_t id, const std::string& expected, uint64_t at, uint64_t n) {
    std::vector<uint8_t> buffer(n);
    int rc = -1;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
      rc = ev_vod_read_file(id, at, n, buffer.data(), 500);
    } while (rc == VDM_ERR_BLOCK_TIME && std::chrono::steady_clock::now() < give_up);
    if (rc != 0) return ::testing::AssertionFailure() << "read at " << at << ": " << rc;
    if (std::memcmp(buffer.data(), expected.data() + at, n) != 0) return ::testing::AssertionFailure() << "bytes differ";
    return ::testing::AssertionSuccess();
  }

  static kxtest::TempDir* media_dir_;
  static std::string* media_;
  kxtest::TempDir dir_;
  kxtest::Nginx nginx_;
};

kxtest::TempDir* VodNginx::media_dir_ = nullptr;
std::string* VodNginx::media_ = nullptr;

TEST_F(VodNginx, PlaysWhileDownloadingWithSeeks) {
  const uint32_t id = create(url("/slow/clip.flv"), "clip.flv");
  ASSERT_EQ(0, ev_start_task(id));
  play_with_seeks(id);
  EXPECT_EQ(0, ev_stop_vod(id, 0));
}

TEST_F(VodNginx, NoDiskTaskLeavesNoFileAndStaysInTheArena) {
  const uint32_t id = create(url("/slow/clip.flv"), "clip.flv");
  ASSERT_EQ(0, ev_set_task_no_disk(id));
  ASSERT_EQ(0, ev_start_task(id));
  play_with_seeks(id);
  on_engine([] { EXPECT_LE(vdm_arena_used_bytes(), vdm_get_vod_buffer_size()); });
  EXPECT_EQ(0, ev_stop_task(id));
  EXPECT_EQ(0, ev_delete_task(id));
  EXPECT_TRUE(files_in(dir_.path()).empty());
}

// The arena used up by earlier reads, its free memory left in two classes
// only (one unit and ten units): a no-disk read of the whole file still gets
// every unit, the last partial one included, from whichever class is free.
TEST_F(VodNginx, NoDiskReadWhenTheArenaIsFreeInOtherClassesOnly) {
  on_engine([] {
    ASSERT_EQ(0, vdm_vod_malloc_vod_buffer());
    std::vector<std::pair<uint32_t, char*>> taken;
    for (uint32_t units : {10u, 1u}) {
      for (;;) {
        uint32_t length = units * VDM_UNIT_SIZE;
        char* buffer = nullptr;
        if (vdm_get_data_buffer(&length, &buffer) != 0) break;
        taken.emplace_back(length, buffer);
      }
    }
    ASSERT_GT(taken.size(), 60u);
    // Every one-unit buffer and most ten-unit ones go back; the rest stay
    // taken until the arena goes at the engine's stop.
    for (size_t k = 0; k < taken.size(); ++k) {
      if (taken[k].first == VDM_UNIT_SIZE || k % 3 != 0) {
        ASSERT_EQ(0, vdm_free_data_buffer(taken[k].first, &taken[k].second));
      }
    }
  });
  const uint32_t id = create(url("/clip.flv"), "clip.flv");
  ASSERT_EQ(0, ev_set_task_no_disk(id));
  ASSERT_EQ(0, ev_start_task(id));
  EXPECT_TRUE(play(id, 0, media().size()));
  EXPECT_EQ(0, ev_stop_task(id));
  EXPECT_EQ(0, ev_delete_task(id));
}

// A small no-disk file arrives whole before the player's first read (a busy
// machine): its data lives only in memory, so the reads are served from there
// and not from a data file that was never made.
TEST_F(VodNginx, NoDiskTaskCompleteBeforeItsFirstReadIsServedFromMemory) {
  const std::string small = random_media("small.mp4", 60642, 7);
  const uint32_t id = create(url("/small.mp4"), "small.mp4");
  ASSERT_EQ(0, ev_set_task_no_disk(id));
  ASSERT_EQ(0, ev_start_task(id));
  ASSERT_TRUE(wait_until([&] {
    uint64_t done = 0;
    on_engine([&] {
      p2sp_task* t = nullptr;
      if (tm_get_task_by_id(id, &t) == 0) done = dm_get_download_data_size(&t->_data_manager);
    });
    return done == small.size();
  }));
  EXPECT_TRUE(read_matches(id, small, 0, small.size()));
  EXPECT_TRUE(read_matches(id, small, 40000, 1000));
  EXPECT_EQ(0, ev_stop_vod(id, 0));
  EXPECT_EQ(0, ev_stop_task(id));
  EXPECT_EQ(0, ev_delete_task(id));
  EXPECT_TRUE(files_in(dir_.path()).empty());
}

// The player asks whether the download is finished before its first read; a
// small file then completes, is closed and renamed before that read. The read
// still gets its bytes, from the finished file.
TEST_F(VodNginx, TaskFinishedBetweenTheFirstQuestionAndTheFirstReadIsReadFromItsFile) {
  const std::string small = random_media("small2.mp4", 60642, 11);
  const uint32_t id = create(url("/small2.mp4"), "small2.mp4");
  int32_t finished = -1;
  EXPECT_EQ(VDM_ERR_NO_VDM, ev_vod_is_download_finished(id, &finished));  // no read yet
  ASSERT_EQ(0, ev_start_task(id));
  ASSERT_TRUE(wait_until([&] {
    ev_task_info i{};
    ev_get_task_info(id, &i);
    return i.state == 3;
  }));
  EXPECT_TRUE(read_matches(id, small, 0, small.size()));
  EXPECT_EQ(0, ev_stop_vod(id, 0));
  EXPECT_EQ(0, ev_stop_task(id));
  EXPECT_EQ(0, ev_delete_task(id));
}

TEST_F(VodNginx, CompleteTasksAreReadFromTheirFilesInBothWriteModes) {
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    const uint32_t id = create(url("/clip.flv"), "whole" + std::to_string(mode) + ".flv");
    ASSERT_EQ(0, ev_set_task_write_mode(id, mode));
    ASSERT_EQ(0, ev_start_task(id));
    ASSERT_TRUE(wait_until([&] {
      ev_task_info i{};
      ev_get_task_info(id, &i);
      const uint64_t done = i.downloaded_size;
      const uint64_t size = i.file_size;
      return size != 0 && done == size && (i.state == 3 || mode == 1);
    }));
    const uint64_t size = media().size();
    std::vector<uint8_t> buffer(131072);
    for (uint64_t at : {uint64_t(0), uint64_t(5), size / 2 + 3, size - 1000}) {
      const uint64_t n = std::min<uint64_t>(buffer.size(), size - at);
      ASSERT_EQ(0, ev_vod_read_file(id, at, n, buffer.data(), 0)) << at;
      EXPECT_EQ(0, std::memcmp(buffer.data(), media().data() + at, n)) << at;
    }
    EXPECT_EQ(VDM_ERR_BAD_RANGE, ev_vod_read_file(id, size - 10, 11, buffer.data(), 0));
    int32_t percent = 0;
    uint64_t position = 0;
    uint32_t bitrate = 0;
    int32_t finished = 0;
    EXPECT_EQ(0, ev_vod_get_buffer_percent(id, &percent));
    EXPECT_EQ(0, ev_vod_get_download_position(id, &position));
    EXPECT_EQ(0, ev_vod_get_bitrate(id, 0, &bitrate));
    EXPECT_EQ(0, ev_vod_is_download_finished(id, &finished));
    EXPECT_EQ(100, percent);
    EXPECT_EQ(size, position);
    EXPECT_EQ(524288u, bitrate);
    EXPECT_EQ(1, finished);
    vod_play_report report{};
    for (uint32_t i = 0; i < 18; ++i) report._words[i] = 100 + i;
    EXPECT_EQ(0, ev_vod_report(id, &report));
    uint32_t words[18] = {};
    on_engine([&] {
      p2sp_task* t = nullptr;
      ASSERT_EQ(0, tm_get_task_by_id(id, &t));
      vdm_build_stop_report(t, words);
    });
    const uint32_t expected[18] = {100, 102, 106, 0, 0, 0, 0, 107, 104, 103, 109, 110, 111, 112, 113, 114, 0, 0};
    EXPECT_EQ(0, std::memcmp(expected, words, sizeof words));
    EXPECT_EQ(0, ev_stop_vod(id, 0));
    EXPECT_EQ(0, ev_stop_task(id));
    EXPECT_EQ(0, ev_delete_task(id));
  }
}

}  // namespace
