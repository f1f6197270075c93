/*
 * Drives a data manager the way a task would and checks what it keeps, drops, reports and leaves
 * on disk. The fixture builds the modules, one manager and four sources. The test bodies hand
 * calls on the manager to the frame thread through run_on_frame and then compare copied results.
 * Data goes in through put and put_bytes with bytes computed from the file position, so it can be
 * checked wherever it comes out. The manager answers through callbacks that write to a TaskLog
 * reached by a global pointer. Writing, checking and closing finish later, so tests that depend on
 * them poll with wait_until before they look at status or files.
 */
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/connect_manager/engine_hooks.h"
#include "engine/data_manager/data_manager.h"
#include "engine/data_pipe/data_pipe.h"
#include "engine/tests/data_fixture.h"
#include "runtime/common/settings.h"
#include "runtime/common/sha1.h"
#include "runtime/tests/frame_fixture.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

namespace {

using enginetest::kUnit;
using enginetest::pattern;
using enginetest::ranges_of;
using kxtest::run_on_frame;
namespace fs = std::filesystem;

// What the data manager told its task.
struct TaskLog {
  // -100 stands for "not called yet", so that 0 and the error codes stay distinguishable; stop()
  // waits for closed to leave this value.
  int created = -100;
  int closed = -100;
  // A count, not a flag: tests compare it with 1 to prove that the switch was announced exactly
  // once.
  int origin_mode = 0;
  int immediate = 0;
  // An input, unlike the other fields: the name the task offers when asked for a better one. Empty
  // means that it has none.
  std::string suggested;
};

// The callbacks are lambdas without captures, as plain function pointers require, so they reach
// the current test's log through this global. SetUp points it at log_ before the manager exists,
// and TearDown clears it after the frame has stopped.
TaskLog* g_log = nullptr;

// Value initialisation leaves the callbacks that are not assigned here null. The no-disk flush
// test relies on that: with vod_take_buffers null there is no VOD side.
dm_task_calls recording_calls() {
  dm_task_calls c{};
  c.notify_file_create = [](p2sp_task*, int32_t r) { g_log->created = r; };
  c.notify_file_close = [](p2sp_task*, int32_t r) { g_log->closed = r; };
  c.get_excellent_filename = [](p2sp_task*, char* name, uint32_t size) {
    // The name must fit together with its terminating zero, hence >= and not >: a name of 255
    // bytes needs a buffer of 256. Returning 0 tells the manager that there is no suggestion.
    if (g_log->suggested.empty() || g_log->suggested.size() >= size) return 0;
    std::memcpy(name, g_log->suggested.c_str(), g_log->suggested.size() + 1);
    return 1;
  };
  c.set_origin_download_mode = [](p2sp_task*) { ++g_log->origin_mode; };
  c.start_dispatcher_immediate = [](p2sp_task*) { ++g_log->immediate; };
  return c;
}

class DataManagerTest : public kxtest::FrameTest {
 protected:
  // The order matters: the log pointer first, since callbacks write through it, then settings,
  // ranges and the data manager module, and the manager itself last, on the frame thread. TearDown
  // undoes the modules in reverse.
  void SetUp() override {
    FrameTest::SetUp();
    g_log = &log_;
    ASSERT_EQ(0, settings_initialize());
    ASSERT_EQ(0, init_range_module());
    ASSERT_EQ(0, init_data_manager_module());
    init_resource_info(&origin_, RESOURCE_TYPE_HTTP);
    init_resource_info(&server_, RESOURCE_TYPE_HTTP);
    init_resource_info(&peer_, RESOURCE_TYPE_PEER);
    init_resource_info(&cdn_, RESOURCE_TYPE_PEER);
    // The level is what sets this source apart from peer_, as both have the peer type.
    // ByteCountersByKindOfSource shows its bytes counted separately from the peer's.
    set_resource_level(&cdn_, 255);
    ASSERT_TRUE(run_on_frame([&] {
      dm_init_data_manager(&dm_, nullptr);
      const dm_task_calls calls = recording_calls();
      dm_set_task_calls(&dm_, &calls);
    }));
  }
  // Stopping waits for the file to close before unit_file_info releases its record. The frame
  // thread ends before the modules go away and before g_log is cleared, because callbacks run
  // there and use both.
  void TearDown() override {
    stop();
    EXPECT_TRUE(run_on_frame([&] { unit_file_info(&dm_._file); }));
    stop_asyn_frame();
    uninit_data_manager_module();
    uninit_range_module();
    settings_uninitialize();
    g_log = nullptr;
    FrameTest::TearDown();
  }

  // Stops the task and waits for the file-closed notification.
  void stop() {
    // A test may call stop() itself to look at the files afterwards, and TearDown calls it again.
    // The flag keeps dm_unit_data_manager from running twice on the same manager.
    if (stopped_) return;
    stopped_ = true;
    EXPECT_TRUE(run_on_frame([&] { dm_unit_data_manager(&dm_); }));
    // The close is reported by callback after the stop request, so dm_ and the log have to stay
    // alive until it arrives.
    EXPECT_TRUE(kxtest::wait_until([&] { return log_.closed != -100; }));
  }

  // A size of 0 leaves the file size unset. A failed ASSERT inside the lambda returns from the
  // lambda alone, so the test body is not ended by it.
  void name_and_size(const char* user, uint64_t size, const char* url = "http://host.example/dir/file") {
    ASSERT_TRUE(run_on_frame([&] {
      ASSERT_EQ(0, dm_set_file_info(&dm_, user, dir_.path().c_str(), url, ""));
      if (size) {
        ASSERT_EQ(0, dm_set_file_size(&dm_, size));
      }
    }));
  }

  // Puts the units [from, to) of the pattern one at a time; the results.
  std::vector<int> put(uint32_t from, uint32_t to, resource* source, uint64_t size) {
    // Each unit is a separate dm_put_data call, so a no-disk task ends up with one node per unit.
    std::vector<int> results;
    EXPECT_TRUE(run_on_frame([&] {
      for (uint32_t u = from; u < to; ++u) {
        // The last unit may be short: with a size of 3 units + 100 and u = 3, the length is
        // min(16384, 100) = 100. The subtraction is unsigned, so `to` must not pass the file's
        // unit count.
        const uint32_t length = uint32_t(std::min<uint64_t>(kUnit, size - uint64_t(u) * kUnit));
        results.push_back(put_bytes(kx_range{u, 1}, length, source));
      }
    }));
    return results;
  }

  // On the frame thread: a pooled buffer of the pattern for the range.
  int put_bytes(kx_range range, uint32_t length, resource* source) {
    // At least a whole unit is requested even for a short piece. The call receives capacity by
    // pointer and may change it, so the fill loop below is bounded by both length and capacity.
    uint32_t capacity = std::max<uint32_t>(length, kUnit);
    char* buffer = nullptr;
    EXPECT_EQ(0, dm_get_data_buffer(&dm_, &buffer, &capacity));
    // The bytes depend on the absolute file position, so putting a unit again gives identical
    // data, and a reader can verify any unit from its index alone.
    for (uint32_t i = 0; i < length && i < capacity; ++i) buffer[i] = pattern(uint64_t(range._index) * kUnit + i);
    const int rc = dm_put_data(&dm_, &range, &buffer, length, capacity, source);
    // dm_put_data takes over the buffer and nulls the caller's pointer even when it discards the
    // data, so the caller must not free it on any of these paths.
    EXPECT_EQ(nullptr, buffer) << "the buffer is always taken or freed";
    return rc;
  }

  // Discarded bytes are the second entry of the report parameters.
  uint64_t waste() {
    uint64_t w = 0;
    EXPECT_TRUE(run_on_frame([&] { w = dm_get_report_para(&dm_)[1]; }));
    return w;
  }

  std::vector<kx_range> received() {
    std::vector<kx_range> out;
    EXPECT_TRUE(run_on_frame([&] { out = ranges_of(dm_get_recved_range_list(&dm_)); }));
    return out;
  }

  // Gives a temporary range an address that outlives the expression. There is one static slot, so
  // the next call overwrites it: two results cannot be used side by side.
  static const kx_range* ptr(const kx_range& r) {
    static kx_range held;
    held = r;
    return &held;
  }
  // Each list entry's _data is a range_data_buffer; only its range is copied, so the result stays
  // usable after the buffers are freed.
  static std::vector<kx_range> ranges_in(tagLIST* nodes) {
    std::vector<kx_range> out;
    for (t_list_node* n = list_begin(nodes); n != list_end(nodes); n = n->_nxt_node) {
      out.push_back(static_cast<range_data_buffer*>(n->_data)->_range);
    }
    return out;
  }

  std::string stored_name() {
    std::string n;
    EXPECT_TRUE(run_on_frame([&] { n = dm_._file._file_name; }));
    return n;
  }

  TaskLog log_;
  kxtest::TempDir dir_;
  data_manager dm_;
  resource origin_{}, server_{}, peer_{}, cdn_{};
  bool stopped_ = false;
};

// Put data: trimming to whole units inside the file, the file end, waste.
TEST_F(DataManagerTest, PutDataKeepsWholeUnitsInsideTheFileAndExactEnds) {
  // 5 * 16384 + 3616 = 85536 bytes, which is exactly where 20000 bytes starting at unit 4 end:
  // 65536 + 20000.
  const uint64_t size = 5ull * kUnit + 3616;  // 6 units, the last 3616 bytes
  name_and_size("trim.bin", size);
  ASSERT_TRUE(run_on_frame([&] {
    // 20000 bytes for two units mid-file: one unit kept.
    EXPECT_EQ(0, put_bytes(kx_range{1, 2}, 20000, &server_));
    // 20000 bytes for the last two units, ending exactly at the file end.
    EXPECT_EQ(0, put_bytes(kx_range{4, 2}, 20000, &server_));
  }));
  // The first put holds one whole unit and 3616 bytes of unit 2, which is not the file's last
  // unit, so unit 2 is not recorded. The second keeps its short tail because that tail is the end
  // of the file.
  EXPECT_EQ((std::vector<kx_range>{{1, 1}, {4, 2}}), received());
  // The 3616 bytes trimmed from the first put appear neither as waste here nor in the server's
  // count below.
  EXPECT_EQ(0u, waste());
  uint64_t server = 0;
  ASSERT_TRUE(run_on_frame([&] { dm_get_dl_bytes(&dm_, &server, nullptr, nullptr, nullptr); }));
  EXPECT_EQ(16384u + 20000u, server);
}

TEST_F(DataManagerTest, PutDataDropsWhatCannotBeUsedAsWaste) {
  // With 85535 bytes in the file, the put at unit 4 would end at 85536, one byte too far. It is
  // then refused whole instead of being trimmed to unit 4.
  const uint64_t size = 5ull * kUnit + 3615;  // one byte short of the case above
  name_and_size("drop.bin", size);
  ASSERT_TRUE(run_on_frame([&] {
    EXPECT_EQ(0, put_bytes(kx_range{4, 2}, 20000, &server_)) << "passes the file end";
    EXPECT_EQ(0, put_bytes(kx_range{0, 1}, kUnit, &server_));
    EXPECT_EQ(0, put_bytes(kx_range{0, 1}, kUnit, &peer_)) << "already received";
    // Unit 2 is not the last unit (unit 5 is), so 100 bytes cannot complete it and nothing is left
    // after trimming.
    EXPECT_EQ(0, put_bytes(kx_range{2, 1}, 100, &server_)) << "nothing whole mid-file";
  }));
  EXPECT_EQ((std::vector<kx_range>{{0, 1}}), received());
  // Three refusals add up: 20000 past the end, 16384 received twice and 100 too short, 36484 in
  // total. The calls still return 0, so waste is the sign that data was dropped.
  EXPECT_EQ(20000u + kUnit + 100u, waste());
}

TEST_F(DataManagerTest, ByteCountersByKindOfSource) {
  name_and_size("count.bin", 8ull * kUnit);
  put(0, 1, &server_, 8ull * kUnit);
  put(1, 3, &peer_, 8ull * kUnit);
  put(3, 4, &cdn_, 8ull * kUnit);
  // One counter per kind, in the order server, peer, level 255 peer, origin. The last stays 0
  // because no origin was set.
  uint64_t s = 0, p = 0, c = 0, o = 0;
  ASSERT_TRUE(run_on_frame([&] { dm_get_dl_bytes(&dm_, &s, &p, &c, &o); }));
  EXPECT_EQ(kUnit, s);
  EXPECT_EQ(2ull * kUnit, p);
  EXPECT_EQ(kUnit, c);
  EXPECT_EQ(0u, o);
}

TEST_F(DataManagerTest, StoppedOrOriginOnlyRefusesData) {
  name_and_size("origin.bin", 8ull * kUnit);
  ASSERT_TRUE(run_on_frame([&] {
    dm_set_origin_resource(&dm_, &origin_);
    // Set directly to reach the state without a size conflict. Both sources have the HTTP type, so
    // the refusal depends on which resource was registered as the origin and not on its type.
    dm_._only_use_origin = 1;
    EXPECT_EQ(0, put_bytes(kx_range{0, 1}, kUnit, &server_));
    EXPECT_EQ(0, put_bytes(kx_range{1, 1}, kUnit, &origin_));
  }));
  EXPECT_EQ((std::vector<kx_range>{{1, 1}}), received());
  EXPECT_EQ(kUnit, waste());
}

// File names.
struct NameCase {
  // Names the case in failure output through SCOPED_TRACE.
  const char* label;
  const char* user;
  const char* suggested;
  const char* url;
  const char* suffix;
  // Files created in the directory beforehand, to force a numbered name.
  std::vector<std::string> existing;
  int rc;
  const char* expected;
};

// The cases pin down an order of preference: a usable user name, then the task's suggestion, then
// the last part of the URL. A known extension on the name wins, and otherwise the suffix or the
// suggested name's extension is used. Both the final name and its .vd form must be free: with
// video.mp4 and video_1.mp4.vd present, the result is video_2.mp4.vd.
TEST_F(DataManagerTest, FileNameDecision) {
  const std::vector<NameCase> cases = {
      {"url and suffix", "", "", "http://host.example/video", "mp4", {}, 0, "video.mp4.vd"},
      {"numbered", "", "", "http://host.example/video", "mp4", {"video.mp4"}, 0, "video_1.mp4.vd"},
      {"numbered past .vd", "", "", "http://host.example/video", "mp4", {"video.mp4", "video_1.mp4.vd"}, 0, "video_2.mp4.vd"},
      {"no url", "", "", "", "mp4", {}, 6157, ""},
      {"known extension kept", "movie.avi", "", "http://host.example/x", "mp4", {}, 0, "movie.avi.vd"},
      {"suggested extension", "movie", "other.rmvb", "http://host.example/x", "", {}, 0, "movie.rmvb.vd"},
      {"suggested name", "", "served.zip", "http://host.example/x", "", {}, 0, "served.zip.vd"},
      {"ipa is not known", "app.ipa", "", "http://host.example/x", "zip", {}, 0, "app.zip.vd"},
      {"bad suffix ignored", "", "", "http://host.example/video", "/../../x", {}, 0, "video.vd"},
      {"suffix of 16 ignored", "", "", "http://host.example/video", "abcdefghijklmnop", {}, 0, "video.vd"},
      {"dotdot user name", "../x", "", "http://host.example/safe", "", {}, 0, "safe.vd"},
      {"separator in user name", "a/b", "", "http://host.example/safe", "", {}, 0, "safe.vd"},
      {"control character", "a\x01z", "", "http://host.example/safe", "", {}, 0, "safe.vd"},
      {"bad suggested name", "", "../../etc/passwd", "http://host.example/safe", "", {}, 0, "safe.vd"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.label);
    // A new directory for each case, so that files from one case cannot change the numbering in
    // the next.
    kxtest::TempDir dir;
    for (const std::string& e : c.existing) ASSERT_TRUE(kxtest::write_file(dir.file(e), "x"));
    log_.suggested = c.suggested;
    int rc = -1;
    std::string name;
    ASSERT_TRUE(run_on_frame([&] {
      // A separate manager per case, as the name decided for one must not carry over. Its three
      // parts are released by hand, on the frame thread, before it goes out of scope.
      data_manager dm;
      dm_init_data_manager(&dm, nullptr);
      const dm_task_calls calls = recording_calls();
      dm_set_task_calls(&dm, &calls);
      ASSERT_EQ(0, dm_set_file_info(&dm, c.user, dir.path().c_str(), c.url, ""));
      ASSERT_EQ(0, dm_set_file_suffix(&dm, c.suffix));
      rc = dm_decide_filename(&dm);
      name = dm._file._file_name;
      unit_correct_manager(&dm._corrector);
      unit_range_manager(&dm._range_record);
      unit_file_info(&dm._file);
    }));
    EXPECT_EQ(c.rc, rc);
    EXPECT_EQ(c.expected, name);
    // The case without a URL ends with no name, so there is no path to compare. For the others, a
    // slash in the name would change the parent path and fail the check.
    if (!name.empty()) {
      EXPECT_EQ(fs::path(dir.path()), fs::path(dir.file(name)).parent_path()) << "stays in the directory";
    }
  }
  log_.suggested.clear();
}

TEST_F(DataManagerTest, OverlongNamesNeverLeaveTheDirectory) {
  const std::string long_name(300, 'n');
  ASSERT_TRUE(run_on_frame([&] {
    // An overlong user name is an error at once, whereas an overlong suggestion is passed over and
    // the next source of a name is tried.
    EXPECT_EQ(FI_ERR_TOO_LONG, dm_set_file_info(&dm_, long_name.c_str(), dir_.path().c_str(), "", ""));
  }));
  // 264 bytes with the extension. The recorder offers it only to a buffer of at least 265 bytes;
  // whether it is offered or not, the URL's name has to win.
  log_.suggested = std::string(260, 's') + ".avi";
  std::string name;
  ASSERT_TRUE(run_on_frame([&] {
    ASSERT_EQ(0, dm_set_file_info(&dm_, "", dir_.path().c_str(), "http://host.example/fallback", ""));
    EXPECT_EQ(0, dm_decide_filename(&dm_));
    name = dm_._file._file_name;
  }));
  EXPECT_EQ("fallback.vd", name) << "a suggested name over 255 bytes is not used";
  log_.suggested.clear();
}

// Sizes.
TEST_F(DataManagerTest, SizeRules) {
  // The order of calls is the point: 1000 bytes is refused until dm_shub_no_result says that the
  // hub has nothing to offer. Larger sizes, such as the 32768 in KnownCidMismatchFails, are taken
  // without that step. Setting the same size again succeeds.
  ASSERT_TRUE(run_on_frame([&] {
    EXPECT_EQ(DM_ERR_SIZE_ZERO, dm_set_file_size(&dm_, 0));
    EXPECT_EQ(DM_ERR_UNRELIABLE_SIZE, dm_set_file_size(&dm_, 1000)) << "before the hub answered";
    EXPECT_EQ(0u, dm_get_file_size(&dm_));
    dm_shub_no_result(&dm_);
    EXPECT_EQ(0, dm_set_file_size(&dm_, 1000));
    EXPECT_EQ(1000u, dm_get_file_size(&dm_));
    EXPECT_EQ(0, dm_set_file_size(&dm_, 1000));
  }));
}

TEST_F(DataManagerTest, ASecondSizeRestartsFromTheOriginOnly) {
  // 2 MiB is 128 units, above the 1 MiB from which a known size is no longer replaced by an
  // unreliable one.
  const uint64_t first = 2ull << 20;
  name_and_size("restart.bin", first);
  ASSERT_TRUE(run_on_frame([&] { dm_set_origin_resource(&dm_, &origin_); }));
  put(0, 4, &peer_, first);
  ASSERT_FALSE(received().empty());
  ASSERT_TRUE(run_on_frame([&] {
    EXPECT_EQ(DM_ERR_SIZE_REFUSED, dm_set_file_size(&dm_, 1000)) << "1 MiB or more is kept";
    EXPECT_EQ(first, dm_get_file_size(&dm_));
    // A believable different size is accepted, but what was received belongs to the old one: the
    // received list is emptied and only the origin may supply data from now on.
    EXPECT_EQ(0, dm_set_file_size(&dm_, 3ull << 20));
    EXPECT_EQ(3ull << 20, dm_get_file_size(&dm_));
    EXPECT_EQ(1, dm_only_use_origin(&dm_));
    kx_range_list pri;
    range_list_init(&pri);
    dm_get_priority_range(&dm_, &pri);
    EXPECT_EQ(3u, range_list_size(&pri)) << "the cid sample ranges";
    range_list_clear(&pri);
  }));
  EXPECT_TRUE(received().empty());
  EXPECT_EQ(1, log_.origin_mode);
  // Unit 4 lies inside the new 3 MiB file, so the peer is the reason for the drop. The call
  // returns 0 all the same; only the received list shows it.
  EXPECT_EQ(0, put(4, 5, &peer_, 3ull << 20)[0]);
  EXPECT_TRUE(received().empty()) << "peers no longer count";
}

// The counterpart of the refusal above: 100000 is below 1 MiB, so once the hub has no result even
// 1000 bytes may replace it.
TEST_F(DataManagerTest, ASmallKnownSizeIsReplacedByAnUnreliableOne) {
  name_and_size("small.bin", 100000);
  ASSERT_TRUE(run_on_frame([&] {
    dm_shub_no_result(&dm_);
    EXPECT_EQ(0, dm_set_file_size(&dm_, 1000));
    EXPECT_EQ(1000u, dm_get_file_size(&dm_));
  }));
}

// VOD read-ahead windows.
TEST_F(DataManagerTest, VodWindowsGrowAfterEachIsReceived) {
  name_and_size("vod.bin", 1000ull * kUnit);
  std::vector<std::vector<kx_range>> seen;
  ASSERT_TRUE(run_on_frame([&] {
    dm_set_vod_mode(&dm_, 1);
    kx_range_list out;
    range_list_init(&out);
    for (int i = 0; i < 3; ++i) {
      // The output list is reused without clearing, and each result still holds a single range:
      // the call replaces the list's contents.
      dm_get_uncomplete_range(&dm_, &out);
      seen.push_back(ranges_of(&out));
      // Marks the window as received without putting data, which makes the next call move on.
      // Windows start where the last one ended and grow by 128 units: 0+128, 128+256, 384+384.
      range_list_add_range_list(dm_get_recved_range_list(&dm_), &out);
    }
    // Past the end, outside windows: the whole file minus what arrived.
    range_list_clear(dm_get_recved_range_list(&dm_));
    // Units 0 to 998 of 1000, leaving unit 999 as the single missing one.
    const kx_range most{0, 999};
    range_list_add_range(dm_get_recved_range_list(&dm_), &most, nullptr, nullptr);
    dm_get_uncomplete_range(&dm_, &out);
    seen.push_back(ranges_of(&out));
    range_list_clear(&out);
  }));
  ASSERT_EQ(4u, seen.size());
  EXPECT_EQ((std::vector<kx_range>{{0, 128}}), seen[0]);
  EXPECT_EQ((std::vector<kx_range>{{128, 256}}), seen[1]);
  EXPECT_EQ((std::vector<kx_range>{{384, 384}}), seen[2]);
  EXPECT_EQ((std::vector<kx_range>{{999, 1}}), seen[3]);
}

TEST_F(DataManagerTest, EmergencyListSetsTheWindowAndAsksForADispatch) {
  name_and_size("emerge.bin", 1000ull * kUnit);
  std::vector<kx_range> missing, priority;
  ASSERT_TRUE(run_on_frame([&] {
    kx_range_list list;
    range_list_init(&list);
    const kx_range e{500, 4};
    range_list_add_range(&list, &e, nullptr, nullptr);
    dm_set_emerge_rangelist(&dm_, &list);
    range_list_clear(&list);
    // The window begins right behind the emergency range, at 500 + 4 = 504, with the first
    // window's length of 128. The emergency units themselves are reported by the priority list, so
    // a caller needs both.
    dm_get_uncomplete_range(&dm_, &list);
    missing = ranges_of(&list);
    dm_get_priority_range(&dm_, &list);
    priority = ranges_of(&list);
    range_list_clear(&list);
  }));
  EXPECT_EQ(1, log_.immediate);
  EXPECT_EQ((std::vector<kx_range>{{504, 128}}), missing);
  EXPECT_EQ((std::vector<kx_range>{{500, 4}}), priority);
}

TEST_F(DataManagerTest, HubAnswer) {
  ASSERT_TRUE(run_on_frame([&] {
    // A size of 0 is an error, yet the answer still counts as given, as the next line checks.
    EXPECT_EQ(DM_ERR_SIZE_ZERO, dm_set_hub_return_info(&dm_, 1, nullptr, 0, 262144, 0));
    EXPECT_EQ(1u, dm_._hub_answered);
    // No size yet: the hub's is taken, with its block ids.
    uint8_t ids[2 * CID_SIZE] = {9};
    // 300000 bytes in blocks of 262144 make two blocks, the second one short, which matches the
    // two ids passed.
    EXPECT_EQ(0, dm_set_hub_return_info(&dm_, 1, ids, 2, 262144, 300000));
    EXPECT_EQ(300000u, dm_get_file_size(&dm_));
    EXPECT_EQ(1, dm_bcid_is_valid(&dm_));
    kx_range_list pri;
    range_list_init(&pri);
    dm_get_priority_range(&dm_, &pri);
    EXPECT_EQ(0u, range_list_size(&pri)) << "cleared outside VOD mode";
    // Another size: origin only, 6153.
    EXPECT_EQ(DM_ERR_SIZE_ZERO, dm_set_hub_return_info(&dm_, 1, ids, 2, 262144, 300001));
    // One byte of difference is enough to distrust the hub. The first size stays, and the error
    // code is the same one as for a size of 0.
    EXPECT_EQ(1, dm_only_use_origin(&dm_));
    EXPECT_EQ(300000u, dm_get_file_size(&dm_));
  }));
  EXPECT_EQ(1, log_.origin_mode);
}

TEST_F(DataManagerTest, NoDiskDropsWhatLiesOutsideTheEmergencyWindow) {
  const uint64_t size = 64ull * kUnit;
  // No-disk mode is set before the size, and no name or directory is given, since the data is to
  // stay in memory.
  ASSERT_TRUE(run_on_frame([&] {
    dm_vod_set_no_disk_mode(&dm_);
    ASSERT_EQ(0, dm_set_file_size(&dm_, size));
  }));
  put(0, 12, &server_, size);
  ASSERT_TRUE(run_on_frame([&] {
    kx_range_list list;
    range_list_init(&list);
    // Units 0 to 11 are buffered and the window covers 5 and 6, so the drop must cut on both sides
    // of it. Dropped units also leave the received list and can be requested again.
    const kx_range e{5, 2};
    range_list_add_range(&list, &e, nullptr, nullptr);
    dm_set_emerge_rangelist(&dm_, &list);
    range_list_clear(&list);
    dm_drop_buffer_not_in_emerge_windows(&dm_);
  }));
  EXPECT_EQ((std::vector<kx_range>{{5, 2}}), received());
  EXPECT_FALSE(fs::exists(dir_.file("file.vd"))) << "no data file in no-disk mode";
}

// The VOD side copies buffered nodes out of a no-disk task; the nodes it
// took leave memory, the others stay until a later flush.
TEST_F(DataManagerTest, NoDiskFlushHandsBufferedNodesToTheVodSide) {
  const uint64_t size = 64ull * kUnit;
  ASSERT_TRUE(run_on_frame([&] {
    dm_vod_set_no_disk_mode(&dm_);
    ASSERT_EQ(0, dm_set_file_size(&dm_, size));
  }));
  put(0, 6, &server_, size);
  // The callback below cannot capture, so it reaches the test's locals through these static
  // pointers. They are reset at the end because the locals die with the test.
  static std::vector<kx_range>* offered = nullptr;
  static bool* bytes_ok = nullptr;
  std::vector<kx_range> seen;
  bool ok = true;
  offered = &seen;
  bytes_ok = &ok;
  ASSERT_TRUE(run_on_frame([&] {
    tagLIST nodes;
    list_init(&nodes);
    EXPECT_EQ(0, dm_get_range_data_buffer(&dm_, ptr(kx_range{2, 2}), &nodes));
    EXPECT_EQ((std::vector<kx_range>{{2, 1}, {3, 1}}), ranges_in(&nodes));
    // Clears the list entries only. The buffers remain the manager's, which is why the query for
    // units 0 to 5 below still finds six.
    list_clear(&nodes);
    EXPECT_EQ(-1, dm_get_range_data_buffer(&dm_, ptr(kx_range{40, 4}), &nodes)) << "nothing buffered there";
    EXPECT_EQ(-1, dm_get_range_data_buffer(&dm_, nullptr, &nodes));
    EXPECT_EQ(0, dm_flush_data_to_vod_cache(&dm_)) << "no VOD side: nothing happens";
    EXPECT_EQ(0, dm_get_range_data_buffer(&dm_, ptr(kx_range{0, 6}), &nodes));
    EXPECT_EQ(6u, list_size(&nodes));
    list_clear(&nodes);

    dm_task_calls calls = recording_calls();
    // Takes the even units only, checking the bytes it copies.
    calls.vod_take_buffers = [](p2sp_task*, tagLIST* in, tagLIST* taken) {
      for (t_list_node* n = list_begin(in); n != list_end(in); n = n->_nxt_node) {
        auto* b = static_cast<range_data_buffer*>(n->_data);
        offered->push_back(b->_range);
        for (uint32_t i = 0; i < b->_data_length; ++i) {
          if (b->_data_buffer[i] != pattern(uint64_t(b->_range._index) * kUnit + i)) *bytes_ok = false;
        }
        // Pushing the node itself onto `taken` tells the manager that it has been copied and may
        // be freed. A node left off the list stays buffered for a later flush.
        if (b->_range._index % 2 == 0) list_push(taken, b);
      }
      return 0;
    };
    dm_set_task_calls(&dm_, &calls);
    // All six nodes are offered; units 0, 2 and 4 are taken and leave memory, so 1, 3 and 5
    // remain.
    EXPECT_EQ(0, dm_flush_data_to_vod_cache(&dm_));
    EXPECT_EQ(0, dm_get_range_data_buffer(&dm_, ptr(kx_range{0, 6}), &nodes));
    EXPECT_EQ((std::vector<kx_range>{{1, 1}, {3, 1}, {5, 1}}), ranges_in(&nodes)) << "the taken ones are freed";
    list_clear(&nodes);
  }));
  EXPECT_EQ((std::vector<kx_range>{{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}}), seen);
  EXPECT_TRUE(ok);
  // Freeing a buffer does not undo its receipt, unlike dm_drop_buffer_not_in_emerge_windows, so
  // these units are not fetched again.
  EXPECT_EQ((std::vector<kx_range>{{0, 6}}), received()) << "still received";

  // The VOD side may also report copies it made on its own.
  ASSERT_TRUE(run_on_frame([&] {
    tagLIST nodes;
    list_init(&nodes);
    ASSERT_EQ(0, dm_get_range_data_buffer(&dm_, ptr(kx_range{1, 1}), &nodes));
    // After this call the node for unit 1 is gone, so the list still naming it may be cleared but
    // its entries must not be followed.
    EXPECT_EQ(0, dm_vod_no_disk_notify_free_data_buffer(&dm_, &nodes));
    list_clear(&nodes);
    EXPECT_EQ(0, dm_get_range_data_buffer(&dm_, ptr(kx_range{0, 6}), &nodes));
    EXPECT_EQ((std::vector<kx_range>{{3, 1}, {5, 1}}), ranges_in(&nodes));
    list_clear(&nodes);
  }));
  offered = nullptr;
  bytes_ok = nullptr;
}

// Completion and the final name.
TEST_F(DataManagerTest, CompletionOutsideVodRenamesAndSucceeds) {
  const uint64_t size = 3ull * kUnit + 100;
  name_and_size("done.bin", size);
  put(0, 4, &server_, size);
  int32_t status = 0;
  // Writing, checking and renaming happen after put returns, so the status is polled until it
  // leaves DM_STATUS_RUNNING. The files are examined only then.
  ASSERT_TRUE(kxtest::wait_until([&] {
    EXPECT_TRUE(run_on_frame([&] { status = dm_get_status_code(&dm_); }));
    return status != DM_STATUS_RUNNING;
  }));
  EXPECT_EQ(DM_STATUS_SUCCESS, status);
  EXPECT_TRUE(fs::exists(dir_.file("done.bin")));
  EXPECT_FALSE(fs::exists(dir_.file("done.bin.vd")));
  EXPECT_FALSE(fs::exists(dir_.file("done.bin.vd.cfg")));
  uint8_t cid[CID_SIZE];
  // No cid was supplied, so the one reported here comes from the downloaded data.
  ASSERT_TRUE(run_on_frame([&] { EXPECT_EQ(1, dm_get_cid(&dm_, cid)); }));
}

TEST_F(DataManagerTest, CompletionInVodModeWaitsAtVodCompleteAndRenamesAtStop) {
  const uint64_t size = 3ull * kUnit + 100;
  name_and_size("clip.mp4", size);
  ASSERT_TRUE(run_on_frame([&] { dm_set_vod_mode(&dm_, 1); }));
  put(0, 4, &server_, size);
  int32_t status = 0;
  ASSERT_TRUE(kxtest::wait_until([&] {
    EXPECT_TRUE(run_on_frame([&] { status = dm_get_status_code(&dm_); }));
    return status != DM_STATUS_RUNNING;
  }));
  EXPECT_EQ(DM_STATUS_VOD_COMPLETE, status);
  EXPECT_TRUE(fs::exists(dir_.file("clip.mp4.vd"))) << "the file stays open";
  // Written data reads back through the pipes' upcall record.
  static std::atomic<int> read_result{-100};
  static std::string read_bytes;
  read_result = -100;
  range_data_buffer node{};
  // The read fills this buffer after the call returns, so node and buffer must live until the wait
  // below has ended.
  std::vector<char> buffer(kUnit);
  node._range = kx_range{1, 1};
  node._data_length = kUnit;
  node._buffer_length = kUnit;
  node._data_buffer = buffer.data();
  ASSERT_TRUE(run_on_frame([&] {
    dm_fill_engine_upcall_hooks();
    const kx_range unwritten{9, 1};
    range_data_buffer beyond = node;
    beyond._range = unwritten;
    // Unit 9 lies beyond this four-unit file, so the request is refused by its return value.
    EXPECT_EQ(-1, hook_dm_asyn_read_data_buffer(&dm_, &beyond, [](int32_t, void*, void*) { return 0; }, nullptr));
    EXPECT_EQ(0, hook_dm_asyn_read_data_buffer(
                     &dm_, &node,
                     [](int32_t result, void* request, void*) {
                       auto* n = static_cast<range_data_buffer*>(request);
                       read_bytes.assign(n->_data_buffer, n->_data_length);
                       read_result = result;
                       return 0;
                     },
                     nullptr));
  }));
  ASSERT_TRUE(kxtest::wait_until([&] { return read_result.load() != -100; }));
  EXPECT_EQ(0, read_result.load());
  ASSERT_EQ(kUnit, read_bytes.size());
  // The node covers unit 1, so byte i of the result is file position 16384 + i.
  for (uint32_t i = 0; i < kUnit; ++i) ASSERT_EQ(pattern(kUnit + i), read_bytes[i]) << i;
  // The hooks are global and would otherwise stay set for later tests.
  set_engine_upcall_hooks(nullptr);
  // A file of the final name appears meanwhile: it is kept.
  ASSERT_TRUE(kxtest::write_file(dir_.file("clip.mp4"), "user's"));
  // Stopping triggers the rename that VOD mode put off. clip.mp4 is now taken, so the finished
  // file becomes clip_1.mp4 and the user's file keeps its contents.
  stop();
  EXPECT_EQ(0, log_.closed);
  EXPECT_FALSE(fs::exists(dir_.file("clip.mp4.vd")));
  EXPECT_FALSE(fs::exists(dir_.file("clip.mp4.vd.cfg")));
  EXPECT_FALSE(fs::exists(dir_.file("clip_1.mp4.cfg")));
  EXPECT_EQ("user's", kxtest::read_file(dir_.file("clip.mp4")));
  EXPECT_EQ(size, fs::file_size(dir_.file("clip_1.mp4")));
}

TEST_F(DataManagerTest, KnownCidMismatchFails) {
  const uint64_t size = 2ull * kUnit;
  name_and_size("cid.bin", size);
  ASSERT_TRUE(run_on_frame([&] {
    // Given before any data arrives, so the mismatch shows up once both units are in and the whole
    // file is checked.
    uint8_t wrong[CID_SIZE] = {1, 2, 3};
    dm_set_cid(&dm_, wrong);
  }));
  put(0, 2, &server_, size);
  int32_t status = 0;
  ASSERT_TRUE(kxtest::wait_until([&] {
    EXPECT_TRUE(run_on_frame([&] { status = dm_get_status_code(&dm_); }));
    return status != DM_STATUS_RUNNING;
  }));
  EXPECT_EQ(DM_STATUS_CID_MISMATCH, status);
}

// Check failures and the corrector's answers. Two blocks of 16 units whose
// hub ids are given: block 0's id is wrong.
class CheckFailureTest : public DataManagerTest {
 protected:
  // 524288 bytes: block 0 is units 0 to 15, block 1 is units 16 to 31.
  static constexpr uint64_t kSize = 32ull * kUnit;
  // Computes the real SHA-1 of block 1 from the same pattern that put writes, so that block
  // passes. Block 0's slot is left unfilled, which makes its check fail however often the data is
  // put.
  void hub(const char* name) {
    name_and_size(name, kSize);
    uint8_t ids[2 * CID_SIZE] = {};
    std::string bytes;
    for (uint64_t p = 16ull * kUnit; p < kSize; ++p) bytes += pattern(p);
    sha1_ctx ctx;
    sha1_initialize(&ctx);
    sha1_update(&ctx, bytes.data(), uint32_t(bytes.size()));
    sha1_finish(&ctx, ids + CID_SIZE);
    ASSERT_TRUE(run_on_frame([&] { ASSERT_EQ(0, dm_set_hub_return_info(&dm_, 1, ids, 2, 16 * kUnit, kSize)); }));
  }
  int32_t status() {
    int32_t s = 0;
    EXPECT_TRUE(run_on_frame([&] { s = dm_._status; }));
    return s;
  }
  // Puts block 0 six times from one source and returns the status afterwards. Each round waits
  // until the failed check has removed the block from the received data; putting it earlier would
  // count as a duplicate and start no new check.
  int32_t give_up(resource* source) {
    for (int attempt = 1; attempt <= 6; ++attempt) {
      put(0, 16, source, kSize);
      EXPECT_TRUE(kxtest::wait_until([&] {
        bool gone = false;
        EXPECT_TRUE(run_on_frame([&] {
          const kx_range block{0, 16};
          gone = !dm_range_is_recv(&dm_, &block);
        }));
        return gone;
      })) << "attempt " << attempt;
    }
    return status();
  }
  size_t error_blocks() {
    size_t n = 0;
    EXPECT_TRUE(run_on_frame([&] { n = list_size(&dm_._corrector._error_block_list); }));
    return n;
  }
};

TEST_F(CheckFailureTest, BadDataFromTheOriginKeepsOnlyTheOriginsData) {
  hub("origin.bin");
  ASSERT_TRUE(run_on_frame([&] { dm_set_origin_resource(&dm_, &origin_); }));
  // Block 1 is correct and comes from a peer; it is there to show that good data is given up too
  // when the hub's ids are distrusted.
  put(16, 32, &peer_, kSize);
  put(0, 8, &origin_, kSize);
  put(8, 16, &origin_, kSize);
  // Bad data from the origin itself means that the ids must be wrong, as the origin defines the
  // file. The callback marks that decision, and the state is read only after it.
  ASSERT_TRUE(kxtest::wait_until([&] { return log_.origin_mode > 0; }));
  EXPECT_EQ(1, log_.origin_mode);
  ASSERT_TRUE(run_on_frame([&] {
    EXPECT_EQ(1, dm_only_use_origin(&dm_));
    EXPECT_EQ(0, file_info_cid_is_valid(&dm_._file));
    EXPECT_EQ(0, file_info_bcid_valid(&dm_._file));
    // Blocks checked against the discarded ids no longer count as checked.
    EXPECT_EQ(0u, range_list_size(&dm_._file._done_check_range_list));
  }));
  EXPECT_TRUE(received().empty()) << "the peer's block is dropped";
  EXPECT_EQ(0u, error_blocks());
  // The conflict is not a failure: the task goes on, now from the origin.
  EXPECT_EQ(DM_STATUS_RUNNING, status());
}

// After five corrected attempts the sixth is one too many: a media file's
// allowance of unchecked blocks serves server blocks, never peer blocks.

TEST_F(CheckFailureTest, TooManyAttemptsOnAServerBlockOfAMediaFileUseTheAllowance) {
  hub("movie.avi");
  EXPECT_EQ(DM_STATUS_RUNNING, give_up(&server_));
  // The block has left the error list, so it is accepted unchecked and not queued for another
  // correction.
  EXPECT_EQ(0u, error_blocks());
}

TEST_F(CheckFailureTest, TooManyAttemptsOnAPeerBlockCannotBeCorrected) {
  // The same media name as in the server case, so the source alone decides the different outcome.
  hub("movie.avi");
  EXPECT_EQ(DM_STATUS_CANNOT_CORRECT, give_up(&peer_));
}

TEST_F(CheckFailureTest, TooManyAttemptsOnAnotherFileCannotBeCorrected) {
  // The source is a server again, but .zip is not a media extension, so there is no allowance to
  // use.
  hub("archive.zip");
  EXPECT_EQ(DM_STATUS_CANNOT_CORRECT, give_up(&server_));
}

// Resume.
TEST_F(DataManagerTest, ResumeWithoutARecordDeletesTheDataFile) {
  ASSERT_TRUE(kxtest::write_file(dir_.file("lost.bin.vd"), "partial"));
  ASSERT_TRUE(run_on_frame([&] {
    // The record's path is passed, and the data file's name follows from it. Without a record
    // nobody knows which parts are valid, so the partial data is removed.
    EXPECT_EQ(DM_ERR_NOTHING_TO_RESUME, dm_open_old_file(&dm_, dir_.file("lost.bin.vd.cfg").c_str()));
  }));
  EXPECT_FALSE(fs::exists(dir_.file("lost.bin.vd")));
}

TEST_F(DataManagerTest, ADamagedRecordIsKeptAsOld) {
  ASSERT_TRUE(kxtest::write_file(dir_.file("bad.bin.vd"), "partial"));
  ASSERT_TRUE(kxtest::write_file(dir_.file("bad.bin.vd.cfg"), "not a record"));
  // An older .old file is already there, to show that the newly damaged record replaces it.
  ASSERT_TRUE(kxtest::write_file(dir_.file("bad.bin.vd.cfg.old"), "older"));
  ASSERT_TRUE(run_on_frame([&] {
    EXPECT_EQ(DM_ERR_NOTHING_TO_RESUME, dm_open_old_file(&dm_, dir_.file("bad.bin.vd.cfg").c_str()));
  }));
  EXPECT_FALSE(fs::exists(dir_.file("bad.bin.vd")));
  EXPECT_FALSE(fs::exists(dir_.file("bad.bin.vd.cfg")));
  EXPECT_EQ("not a record", kxtest::read_file(dir_.file("bad.bin.vd.cfg.old")));
}

TEST_F(DataManagerTest, ARecordWithoutItsDataFileIsNothingToResume) {
  ASSERT_TRUE(kxtest::write_file(dir_.file("gone.bin.vd.cfg"), "record"));
  ASSERT_TRUE(run_on_frame([&] {
    EXPECT_EQ(DM_ERR_NOTHING_TO_RESUME, dm_open_old_file(&dm_, dir_.file("gone.bin.vd.cfg").c_str()));
  }));
  // Unlike the damaged record, this one is neither deleted nor renamed when its data file is
  // missing.
  EXPECT_TRUE(fs::exists(dir_.file("gone.bin.vd.cfg")));
}

TEST_F(DataManagerTest, AbandonedResourceLeavesTheRangeRecord) {
  name_and_size("abandon.bin", 8ull * kUnit);
  put(0, 2, &peer_, 8ull * kUnit);
  ASSERT_TRUE(run_on_frame([&] {
    kx_range_list got;
    range_list_init(&got);
    get_range_from_res(&dm_._range_record, &peer_, &got);
    // Two units put one after the other are recorded for the peer as one joined range.
    EXPECT_EQ(1u, range_list_size(&got));
    range_list_clear(&got);
    // After this the peer is no longer credited with any range. The query is repeated into the
    // cleared list to show it.
    EXPECT_EQ(1, dm_abandon_resource(&dm_, &peer_));
    get_range_from_res(&dm_._range_record, &peer_, &got);
    EXPECT_EQ(0u, range_list_size(&got));
    EXPECT_EQ(0, force_close_http_server_module_res());
    EXPECT_EQ(-1, http_server_module_accept_socket());
  }));
}

}  // namespace
