// The local videos: the stored records, the start-up rebuild and clean-up,
// status aggregation, the refresh, adding, pausing and removing, and the
// lock events.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <type_traits>

#include "app/core/system_event.h"
#include "app/main_wnd/app_main_wnd.h"
#include "app/core/app_work.h"
#include "app/tests/local_fixture.h"
#include "platform/device.h"
#include "testing/support/temp_dir.h"

namespace apptest {
namespace {

// Takes ints so that the tables below need no cast per byte; a value must fit in 0 to 255, or the
// conversion cuts it to its low eight bits.
std::vector<uint8_t> bytes(std::initializer_list<int> v) { return std::vector<uint8_t>(v.begin(), v.end()); }

bool file_exists(const std::string& p) {
  // lstat looks at the name itself and does not follow a link, so a link counts as existing even
  // when its target is gone. The Wi-Fi clean-up case needs this to tell a deleted link from a
  // deleted target.
  struct stat st {};
  return lstat(p.c_str(), &st) == 0;
}

// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// next line of the test runs.
void write(const std::string& p, const std::string& body) { std::ofstream(p, std::ios::binary) << body; }

TEST(LocalRecord, DownloadNodeIsWrittenFieldByField) {
  local_download_task_info r;
  r.id = 7;
  r.name = "片";
  r.movie_id = 1234;
  r.episode_index = 0;
  r.status = 3;
  r.part_ids = {7, 8};
  // Little-endian 32-bit fields with the name in between: id 7, name length 3, the three UTF-8
  // bytes of the name, movie id 1234 (0x04d2), episode 0, status 3, part count 2, then parts 7 and
  // 8. That makes 4+4+3+4+4+4+4+8 = 35 bytes.
  const auto want = bytes({0x07, 0, 0, 0, 0x03, 0, 0, 0, 0xe7, 0x89, 0x87, 0xd2, 0x04, 0, 0, 0, 0, 0, 0, 0x03,
                           0, 0, 0, 0x02, 0, 0, 0, 0x07, 0, 0, 0, 0x08, 0, 0, 0});
  const auto got = local_encode_download_record(r);
  EXPECT_EQ(want, got);
  EXPECT_EQ(35u, got.size());

  local_download_task_info back;
  ASSERT_TRUE(local_decode_download_record(got.data(), got.size(), &back));
  EXPECT_EQ("片", back.name);
  EXPECT_EQ(1234u, back.movie_id);
  EXPECT_EQ((std::vector<uint32_t>{7, 8}), back.part_ids);
  // Every shorter record is rejected whole.
  for (size_t n = 0; n < got.size(); ++n) EXPECT_FALSE(local_decode_download_record(got.data(), n, &back)) << n;
}

TEST(LocalRecord, BadCountsAreRejected) {
  // The name stays empty, so the offsets are fixed: name length at 4, movie id at 8, episode at
  // 12, status at 16, part count at 20 and the single part at 24, 28 bytes in all.
  local_download_task_info r;
  r.id = 1;
  r.part_ids = {1};
  auto data = local_encode_download_record(r);
  local_download_task_info back;
  data[20] = 0;  // no parts
  EXPECT_FALSE(local_decode_download_record(data.data(), data.size(), &back));
  // The count becomes 0xffffffff. A length check done in 32 bits would compute 24 + 4 * count,
  // wrap round to 20 and accept this 28-byte record, so the decoder has to compare without
  // overflow.
  data[20] = 0xff, data[21] = 0xff, data[22] = 0xff, data[23] = 0xff;  // more parts than bytes
  EXPECT_FALSE(local_decode_download_record(data.data(), data.size(), &back));
  auto named = local_encode_download_record(r);
  // Bytes 5 and 6 are still zero, so the name length reads 0x7f0000ff. That is positive even as a
  // signed number and can't be caught by a test for a negative length.
  named[4] = 0xff, named[7] = 0x7f;  // a name longer than the record
  EXPECT_FALSE(local_decode_download_record(named.data(), named.size(), &back));
}

TEST(LocalRecord, WifiNodeIsNamePlusTwelve) {
  local_wifi_task_info r;
  r.name = "clip.mp4";
  // Both halves of the size are non-zero, so a lost or swapped half shows: the low word 2 is
  // stored first, then the high word 1, then the name length 8, and the name follows these twelve
  // bytes.
  r.size = 0x100000002ull;
  const auto data = local_encode_wifi_record(r);
  ASSERT_EQ(r.name.size() + 12, data.size());
  EXPECT_EQ(bytes({2, 0, 0, 0, 1, 0, 0, 0, 8, 0, 0, 0}), std::vector<uint8_t>(data.begin(), data.begin() + 12));
  local_wifi_task_info back;
  ASSERT_TRUE(local_decode_wifi_record(data.data(), data.size(), &back));
  EXPECT_EQ(r.size, back.size);
  EXPECT_EQ(r.name, back.name);
  for (size_t n = 0; n < data.size(); ++n) EXPECT_FALSE(local_decode_wifi_record(data.data(), n, &back));
}

using LocalStatus = LocalTest;

TEST_F(LocalStatus, FirstDecidingPartGivesTheStatus) {
  struct Case {
    std::vector<uint32_t> states;
    uint32_t want;
  };
  // The cases pin the order of precedence. The first part in state 1, 2 or 4 decides, whatever
  // stands before it; without one, a single 0 makes the whole 0, and 3 needs every part at 3. So
  // {0, 4} gives 4, while {3, 0, 3} gives 0.
  const Case cases[] = {
      {{3, 0, 3}, 0},  // a waiting part among finished ones
      {{1, 2}, 1},     // a paused part after a downloading one
      {{2, 1}, 2},     {{3, 3, 2}, 2}, {{0, 4}, 4}, {{3, 3}, 3}, {{0, 0}, 0}, {{3, 1, 4}, 1},
  };
  for (const Case& c : cases) {
    tasks().tasks.clear();
    local_download_task_info r;
    // No case expects 99, so a call that returns 0 without setting the status fails the
    // comparison.
    r.status = 99;
    for (size_t i = 0; i < c.states.size(); ++i) {
      task(static_cast<uint32_t>(i + 1), c.states[i]);
      r.part_ids.push_back(static_cast<uint32_t>(i + 1));
    }
    ASSERT_EQ(0, local_func_reset_download_task_status(&r));
    EXPECT_EQ(c.want, r.status) << testing::PrintToString(c.states);
  }
  // An unreadable part ends the pass with its error, the status unchanged.
  tasks().tasks.clear();
  // Part 1 is finished and part 5 is not in the table, so the fake answers 102434 for it. The
  // status must stay 2 and not take the 3 seen on the first part.
  task(1, 3);
  local_download_task_info r;
  r.status = 2;
  r.part_ids = {1, 5};
  EXPECT_EQ(102434, local_func_reset_download_task_status(&r));
  EXPECT_EQ(2u, r.status);
}

TEST_F(LocalStatus, PercentAndSpacesIn64Bits) {
  // Five GiB does not fit in 32 bits. Part 1 has all of its 5 GiB and part 2 half, so 7.5 of 10
  // GiB gives 75 percent; a sum cut to 32 bits would miss the expected sizes too.
  const uint64_t gb5 = 5ull << 30;
  task(1, 3, gb5, gb5);
  task(2, 1, gb5, gb5 / 2);
  store_download(1, "a", 1, {1, 2});
  start_local();
  EXPECT_EQ(75, local_get_download_task_percent(local_, 1));
  EXPECT_EQ(2 * gb5, local_get_all_task_space(local_));
  EXPECT_EQ(gb5 + gb5 / 2, local_get_all_task_space_have_used(local_));
  EXPECT_EQ(-1, local_get_download_task_percent(local_, 99));
  // With every size at zero there is no total to divide by, and the percentage must come out as 0.
  // An unknown id gives -1 instead, so a caller can tell the two apart.
  tasks().tasks[1].file_size = tasks().tasks[2].file_size = 0;
  EXPECT_EQ(0, local_get_download_task_percent(local_, 1));
}

using LocalStart = LocalTest;

TEST_F(LocalStart, WithoutAFileEveryTaskBecomesARecord) {
  // "片名 第1集" in GBK, as another writer stored it.
  const std::string gbk = "\xc6\xac\xc3\xfb \xb5\xda" "1\xbc\xaf";
  task(3, 3).user_data = user_data(gbk, 1234, 2);
  task(4, 2);  // made by this module: a zero block
  // task() fills in a zero block, so the data has to be cleared afterwards. The fake then answers
  // 102447 for this task, which is a different case from the zero block of task 4.
  task(5, 1).user_data.clear();  // no user data: destroyed with its files
  // A name that fills its whole field: read no further than the movie id.
  task(6, 0).user_data = user_data(std::string(LOCAL_USER_DATA_MOVIE_ID - LOCAL_USER_DATA_NAME, 'n'), 0x41414141, 0);
  start_local();
  EXPECT_TRUE(logged("destroy 5 1"));
  ASSERT_EQ(3u, local_->items.size());
  const local_download_task_info* a = local_func_find_download_task(local_, 3);
  ASSERT_NE(nullptr, a);
  // The name arrives as GBK bytes and must be held as UTF-8 in the record.
  EXPECT_EQ("片名 第1集", a->name);
  EXPECT_EQ(1234u, a->movie_id);
  EXPECT_EQ(2u, a->episode_index);
  EXPECT_EQ(3u, a->status);
  const local_download_task_info* b = local_func_find_download_task(local_, 4);
  ASSERT_NE(nullptr, b);
  // A zero block is valid user data: the task gets a record with an empty name and movie id 0, and
  // is not destroyed as task 5 is.
  EXPECT_EQ("", b->name);
  EXPECT_EQ(0u, b->movie_id);
  EXPECT_EQ(2u, b->status);
  // The name field is 260 bytes wide and has no terminating zero here. The movie id behind it is
  // 0x41414141, so a read past the field would show up as "AAAA" at the end of the name.
  EXPECT_EQ(std::string(260, 'n'), local_func_find_download_task(local_, 6)->name);
  // Waiting records are resumed.
  EXPECT_TRUE(logged("resume 6"));
  const auto s = stored();
  ASSERT_EQ(3u, s.size());
  for (const auto& [name, data] : s) EXPECT_EQ(LOCAL_DOWNLOAD_NODE, name);
}

TEST_F(LocalStart, StoredRecordsComeBackAndStatusesAreApplied) {
  // The live states of tasks 1 and 2 are the reverse of the statuses stored for them below. The
  // resume and the pause can therefore only come from the stored records.
  task(1, 2);
  task(2, 1);
  task(3, 3);
  task(9, 1);  // an orphan
  store_download(1, "running", 1, {1});  // was downloading: resumed
  store_download(2, "paused", 2, {2});   // was paused: paused again
  store_download(3, "done", 3, {3});
  store_download(7, "gone", 1, {7, 3});  // its first part is gone
  start_local();
  EXPECT_TRUE(logged("resume 1"));
  EXPECT_TRUE(logged("pause 2"));
  EXPECT_EQ(1u, local_func_find_download_task(local_, 1)->status);
  EXPECT_EQ(2u, local_func_find_download_task(local_, 2)->status);
  // Part 3 of this record still exists, but that does not save it: the missing part 7 is enough
  // for the record to be dropped.
  EXPECT_EQ(nullptr, local_func_find_download_task(local_, 7));
  EXPECT_TRUE(logged("destroy 9 1"));  // every node was readable
  EXPECT_EQ(3u, stored().size());
}

// While the task manager still loads its store it answers "busy": the module
// waits for the list, and a record whose task answers "busy" is kept, never
// dropped (its task would then be destroyed as an orphan at the next start).
TEST_F(LocalStart, AManagerStillLoadingLosesNoRecord) {
  task(1, 3);
  task(2, 1);
  store_download(1, "done", 3, {1});
  store_download(2, "running", 1, {2});
  // The first list call, made during start-up, uses up one busy answer and the timer the other
  // two, so the third timer event is the one that gets the list. That is why at least four list
  // calls are expected.
  tasks().loading_answers = 3;
  start_local();
  for (int i = 0; i < 3; ++i) fire_load_timer();
  EXPECT_FALSE(local_->loading);
  EXPECT_EQ(0, tasks().loading_answers);
  EXPECT_GE(tasks().list_calls, 4);
  EXPECT_NE(nullptr, local_func_find_download_task(local_, 1));
  EXPECT_TRUE(logged("resume 2"));

  restart_local();
  // This time the list works but each task's information answers busy. The records load without a
  // readable status and must still be there, in memory and in the tree, once the restart is over.
  tasks().info_busy = true;
  restart_local();
  tasks().info_busy = false;
  EXPECT_NE(nullptr, local_func_find_download_task(local_, 1));
  EXPECT_NE(nullptr, local_func_find_download_task(local_, 2));
  EXPECT_EQ(2u, stored().size());
  EXPECT_FALSE(logged("destroy 1 1"));
  EXPECT_FALSE(logged("destroy 2 1"));
}

// A store that loads slowly: start-up returns at once, nothing is written
// from the unloaded store, and the records come with the load.
TEST_F(LocalStart, RecordsWaitForASlowStoreWithoutWritingAFile) {
  task(1, 3);
  task(2, 2);
  // More busy answers than the test can use up, so the manager stays busy until the count is set
  // to 0 further down.
  tasks().loading_answers = 1 << 30;
  // The count is compared with this starting value, not with a fixed number: waiting for the store
  // adds one piece of outstanding work, and the end of the load must give it back.
  const int work = app_work_outstanding();
  start_local();
  auto fire = [this] { fire_load_timer(); };
  fire();
  EXPECT_TRUE(local_->items.empty());
  // Writing a tree at this point would store an empty list. The next start would then find a file
  // without records and treat tasks 1 and 2 as orphans to destroy.
  EXPECT_NE(1, evm_tree_exist(tree_file().c_str()));
  const char* urls[] = {"http://h/x.mp4"};
  EXPECT_EQ(-1, local_add_download_task(local_, "x", 1, 0, urls, 1)) << "refused until the records are in";
  EXPECT_EQ(work + 1, app_work_outstanding());

  tasks().loading_answers = 0;
  fire();
  EXPECT_EQ(work, app_work_outstanding());
  EXPECT_NE(nullptr, local_func_find_download_task(local_, 1));
  EXPECT_NE(nullptr, local_func_find_download_task(local_, 2));
  EXPECT_EQ(2u, stored().size());
  // The second start reads the tree written after the load. Both records must be in it, or their
  // tasks would now be destroyed.
  restart_local();
  EXPECT_EQ(2u, local_->items.size());
  EXPECT_FALSE(logged("destroy 1 1"));
  EXPECT_FALSE(logged("destroy 2 1"));
}

TEST_F(LocalStart, AnUnreadableNodeKeepsOrphansAsRecords) {
  task(1, 3);
  task(2, 2).user_data = user_data("x", 55, 1);
  store_download(1, "kept", 3, {1});
  // Six bytes hold the id and only half of the name length, so the node can't be decoded.
  store(LOCAL_DOWNLOAD_NODE, bytes({2, 0, 0, 0, 9, 0}));  // cut short
  start_local();
  // With every node readable, a task without a record is destroyed. Here the broken node may have
  // been the record of task 2, so the task is kept and its record is rebuilt from its user data,
  // with the task itself as the single part.
  EXPECT_FALSE(logged("destroy 2 1"));
  const local_download_task_info* r = local_func_find_download_task(local_, 2);
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(55u, r->movie_id);
  EXPECT_EQ((std::vector<uint32_t>{2}), r->part_ids);
  // The unreadable node is gone, the rebuilt record stored.
  const auto s = stored();
  ASSERT_EQ(2u, s.size());
  local_download_task_info back;
  EXPECT_TRUE(local_decode_download_record(s[1].second.data(), s[1].second.size(), &back));
  EXPECT_EQ(2u, back.id);
}

TEST_F(LocalStart, WifiFilesWithoutRecordsAreDeletedByteForByte) {
  kxtest::TempDir outside;
  const std::string target = outside.path() + "/precious.mp4";
  write(target, "keep");
  write(wifi_dir() + "片.mp4", "a");
  write(wifi_dir() + "orphan.mp4", "b");
  // The link has a record of its own further down and still has to go. Deleting it must remove the
  // link alone and leave the file outside the directory untouched.
  ASSERT_EQ(0, symlink(target.c_str(), (wifi_dir() + "link.mp4").c_str()));
  ASSERT_EQ(0, mkdir((wifi_dir() + "sub").c_str(), 0700));
  store_wifi("片.mp4", 1);
  store_wifi("missing.mp4", 2);  // its file is gone: the record goes
  store_wifi("link.mp4", 3);     // a link is no received file
  start_local();
  EXPECT_TRUE(file_exists(wifi_dir() + "片.mp4"));
  EXPECT_FALSE(file_exists(wifi_dir() + "orphan.mp4"));
  EXPECT_FALSE(file_exists(wifi_dir() + "link.mp4"));
  EXPECT_TRUE(file_exists(target));
  // The clean-up deletes files and links without a valid record but leaves directories in place.
  EXPECT_TRUE(file_exists(wifi_dir() + "sub"));
  const auto s = stored();
  ASSERT_EQ(1u, s.size());
  EXPECT_EQ(LOCAL_WIFI_NODE, s[0].first);
  ASSERT_EQ(1u, local_->items.size());
  EXPECT_EQ("片.mp4", local_->items[0]->wifi->name);
}

// The main frame registers its badge through its table of calls.
static_assert(std::is_same_v<decltype(&local_set_unfinished_task_num_handler),
                             int (*)(local_module*, WIDGET*, app_main_unfinished_num_callback)>);

// Starts at a value no count in these tests gives, so a callback that is not called is noticed.
int g_badge = -1;
int badge(WIDGET*, uint32_t count) {
  g_badge = static_cast<int>(count);
  return 0;
}

TEST_F(LocalStart, RefreshRewritesOnlyChangedNodesAndCountsTheBadge) {
  task(1, 3);
  task(2, 2);
  task(3, 4);
  store_download(1, "a", 3, {1});
  store_download(2, "b", 2, {2});
  store_download(3, "c", 4, {3});
  start_local();
  // Kept so that the test can overwrite this record's node directly, without the module knowing.
  const uint32_t node_a = local_->items[0]->node_id;
  // A mark behind the module's back: an unchanged record is not rewritten.
  uint32_t tree = 0;
  ASSERT_EQ(0, evm_open_tree(tree_file().c_str(), 1, &tree));
  // Four bytes are too few for a record, so they survive only if the refresh leaves the node
  // alone. Record 2 is the opposite case: its task changes from 2 to 3 and its node must be
  // written again.
  ASSERT_EQ(0, evm_set_node_data(tree, node_a, "mark", 4));
  evm_close_tree(tree);
  tasks().tasks[2].state = 3;
  // badge() ignores its widget, so the address of the test serves as a handle. It is no real
  // widget and nothing may read through it.
  WIDGET* w = reinterpret_cast<WIDGET*>(this);
  local_set_unfinished_task_num_handler(local_, w, badge);
  ASSERT_EQ(0, _local_fresh_unfinished_task_num(local_));
  EXPECT_EQ(1, g_badge);  // only the failed one is unfinished
  const auto s = stored();
  ASSERT_EQ(3u, s.size());
  EXPECT_EQ(bytes({'m', 'a', 'r', 'k'}), s[0].second);
  local_download_task_info b;
  ASSERT_TRUE(local_decode_download_record(s[1].second.data(), s[1].second.size(), &b));
  EXPECT_EQ(3u, b.status);
  // Takes the callback out before the module is shut down, because the handle registered above
  // points to the test object.
  local_set_unfinished_task_num_handler(local_, nullptr, nullptr);
}

using LocalChange = LocalTest;

TEST_F(LocalChange, AddingMakesOnePartPerUrlAndUndoesFailures) {
  start_local();
  const char* urls[] = {"http://h/a1.mp4", "http://h/a2.mp4"};
  ASSERT_EQ(0, local_add_download_task(local_, "第1集", 77, 0, urls, 2));
  ASSERT_EQ(1u, local_->items.size());
  const local_download_task_info* r = local_->items[0]->download.get();
  // The fake hands out ids from 100 on, and the record takes the id of its first part. Looking up
  // the movie and episode must lead to the same id.
  EXPECT_EQ(100u, r->id);
  EXPECT_EQ((std::vector<uint32_t>{100, 101}), r->part_ids);
  EXPECT_EQ(std::vector<uint8_t>(LOCAL_TASK_USER_DATA_SIZE, 0), tasks().tasks[100].user_data);
  uint32_t id = 0;
  EXPECT_EQ(1, local_is_download_task_exist_ex(local_, 77, 0, &id));
  EXPECT_EQ(100u, id);
  EXPECT_EQ(2, local_get_download_task_part_count(local_, 100));
  ASSERT_EQ(1u, stored().size());
  // Six fixed 32-bit fields make 24 bytes and two part ids make 8; with the 7 UTF-8 bytes of the
  // name the record has 39.
  EXPECT_EQ(std::string("第1集").size() + 24 + 8, stored()[0].second.size());

  // A URL that has a task already: -2, the parts made in the call undone.
  const char* again[] = {"http://h/b1.mp4", "http://h/a2.mp4"};
  // The first URL gets task 102 before the second turns out to belong to task 101, so only 102 is
  // undone.
  EXPECT_EQ(-2, local_add_download_task(local_, "x", 1, 0, again, 2));
  EXPECT_TRUE(logged("destroy 102 1"));
  // A failed creation: the earlier parts destroyed last first, 3173 passed on.
  tasks().create_results = {0, 0, 3173};
  const char* three[] = {"http://h/c1", "http://h/c2", "http://h/c3"};
  EXPECT_EQ(3173, local_add_download_task(local_, "y", 2, 0, three, 3));
  const auto& log = tasks().log;
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ("destroy 103 1", log[log.size() - 1]);
  EXPECT_EQ("destroy 104 1", log[log.size() - 2]);
  // Unlike 3173, this code does not reach the caller and becomes -1. After both failures the first
  // download must still be the only record, in memory and in the tree.
  tasks().create_results = {4199};
  EXPECT_EQ(-1, local_add_download_task(local_, "z", 3, 0, three, 1));
  EXPECT_EQ(1u, local_->items.size());
  EXPECT_EQ(1u, stored().size());
  tasks().create_results.clear();

  // Parts that share one address are one download, not a task that exists.
  const char* shared[] = {"http://h/d.mp4", "http://h/e.mp4", "http://h/d.mp4"};
  // The third address repeats the first, which already has a task by then. It must not be taken
  // for the -2 case above; the record ends up with two parts for three URLs.
  ASSERT_EQ(0, local_add_download_task(local_, "d", 4, 0, shared, 3));
  ASSERT_EQ(2u, local_->items.size());
  EXPECT_EQ(2u, local_->items[1]->download->part_ids.size());
  EXPECT_EQ(2u, stored().size());
}

TEST_F(LocalChange, PauseResumeAndRemoveWorkOnEveryPart) {
  task(1, 1);
  task(2, 0);
  store_download(1, "a", 1, {1, 2});
  start_local();
  // Start-up has already resumed the parts and logged it, so the log is emptied before whole lists
  // are compared.
  tasks().log.clear();
  ASSERT_EQ(0, local_func_pause_download_task(local_, 1));
  EXPECT_EQ((std::vector<std::string>{"pause 1", "pause 2"}), tasks().log);
  EXPECT_EQ(2, local_get_download_task_status(local_, 1));
  local_download_task_info stored_r;
  // The new status must also reach the tree, since start-up applies the stored status and would
  // otherwise resume a download the user had paused.
  ASSERT_TRUE(local_decode_download_record(stored()[0].second.data(), stored()[0].second.size(), &stored_r));
  EXPECT_EQ(2u, stored_r.status);
  ASSERT_EQ(0, local_func_resume_download_task(local_, 1));
  EXPECT_EQ(1, local_get_download_task_status(local_, 1));
  tasks().log.clear();
  ASSERT_EQ(0, local_func_remove_download_task(local_, 1));
  // Removal goes through the parts backwards and in two rounds: all are paused before the first is
  // destroyed. The 1 at the end of each destroy line asks for the files to go as well.
  EXPECT_EQ((std::vector<std::string>{"pause 2", "pause 1", "destroy 2 1", "destroy 1 1"}), tasks().log);
  EXPECT_TRUE(stored().empty());
  EXPECT_EQ(-1, local_func_remove_download_task(local_, 1));
  EXPECT_EQ(-1, local_func_pause_download_task(local_, 1));
}

TEST_F(LocalChange, WifiFilesAreAddedAndRemovedWithTheirFiles) {
  start_local();
  write(wifi_dir() + "clip.mp4", "x");
  // The size comes as a low and a high word: 5 and 1 make 0x100000005. The file holds a single
  // byte, and the restart below still brings back the stored size.
  ASSERT_EQ(0, local_add_wifi_task(local_, "clip.mp4", 5, 1));
  ASSERT_EQ(1u, stored().size());
  EXPECT_EQ(std::string("clip.mp4").size() + 12, stored()[0].second.size());
  restart_local();
  ASSERT_EQ(1u, local_->items.size());
  EXPECT_EQ(0x100000005ull, local_->items[0]->wifi->size);
  // Names are compared with their case, so this one matches no record and must leave the file in
  // place for the next call.
  EXPECT_EQ(-1, local_func_remove_wifi_task(local_, "CLIP.mp4"));
  ASSERT_EQ(0, local_func_remove_wifi_task(local_, "clip.mp4"));
  EXPECT_FALSE(file_exists(wifi_dir() + "clip.mp4"));
  EXPECT_TRUE(stored().empty());
}

class LocalLock : public LocalTest {
 protected:
  // Sets the system version the module sees. The resource paths are taken down before the
  // configuration changes and built again afterwards, in the same order as in the fixture's SetUp.
  void with_version(const char* version) {
    uninit_resource_path();
    plat::Config c = plat::Device::shared().config();
    c.os_version = version;
    plat::Device::shared().configure(c);
    ASSERT_EQ(0, init_resource_path());
  }
};

TEST_F(LocalLock, OnlyVersionThreeSystemsPauseOnLock) {
  for (const char* version : {"3.1", "4.0"}) {
    SCOPED_TRACE(version);
    with_version(version);
    tasks() = FakeTasks{};
    task(1, 1);
    task(2, 0);
    task(3, 2);
    // The module is started in the first round only. In the second its records are still there,
    // and their statuses are read again from the fresh tasks so that both rounds lock from the
    // same statuses.
    if (!local_) {
      store_download(1, "a", 1, {1});
      store_download(2, "b", 0, {2});
      store_download(3, "c", 2, {3});
      start_local();
    } else {
      for (auto& it : local_->items) local_func_reset_download_task_status(it->download.get());
    }
    tasks().log.clear();
    system_event_param p{0, local_, 0, 0, 0};
    local_on_lock_screen(&p);
    const bool three = version[0] == '3';
    EXPECT_EQ(three, logged("pause 1"));
    EXPECT_EQ(three, logged("pause 2"));
    // Task 3 was paused before the lock, so the lock must not touch it and the unlock must not
    // start it again.
    EXPECT_FALSE(logged("pause 3"));
    // Puts both tasks at downloading for either version, so the unlock begins with the same task
    // states in both rounds.
    for (uint32_t id : {1u, 2u}) tasks().tasks[id].state = 1;
    tasks().log.clear();
    local_on_unlock_screen(&p);
    EXPECT_EQ(three, logged("resume 1"));
    EXPECT_FALSE(logged("resume 3"));
  }
}

}  // namespace
}  // namespace apptest
