// The play history on the task manager's record trees: node layouts byte
// for byte, the recent list, the keyed local and Wi-Fi records, and a second
// process reading what the first wrote.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/data/history.h"
#include "app/tests/data_fixture.h"
#include "runtime/interface/file.h"
#include "testing/support/command.h"

namespace {

using apptest::DataStoreTest;

// Checks the play history through its own calls and in the raw bytes of the trees it leaves.
// HistoryStore holds one handle on the task manager that DataStoreTest starts, vod() builds
// records, and nodes() with words() turn stored nodes back into little-endian numbers. Several
// tests read a record both by its get call and from the tree file. The last two tests share one
// directory between two processes, so the manager is stopped before the second process opens the
// trees.
std::vector<uint32_t> words(const std::vector<uint8_t>& data) {
  std::vector<uint32_t> w;
  for (size_t i = 0; i + 4 <= data.size(); i += 4)
    w.push_back(uint32_t(data[i]) | uint32_t(data[i + 1]) << 8 | uint32_t(data[i + 2]) << 16 |
                uint32_t(data[i + 3]) << 24);
  return w;
}

// The handle lives within the manager's run: it is made after the base class has started the
// manager and released before the base class stops it.
class HistoryStore : public DataStoreTest {
 protected:
  void SetUp() override {
    DataStoreTest::SetUp();
    ASSERT_EQ(0, history_create(&h_));
    ASSERT_EQ(0, history_init(h_));
  }
  void TearDown() override {
    history_uninit(h_);
    history_destroy(h_);
    DataStoreTest::TearDown();
  }
  // A movie has a tree of its own in a directory named by its id; the recent, local and Wi-Fi
  // lists are single files.
  std::string movie_file(uint32_t id) { return tmp() + "movie/" + std::to_string(id) + "/history.dat"; }

  history* h_ = nullptr;
};

// State is 1 because an update with state 0 is refused.
history_vod_record vod(uint32_t movie, int32_t episode, uint32_t position, const char* title = "T",
                       uint32_t skip = 0) {
  history_vod_record r{};
  r.movie_id = movie;
  r.episode_index = episode;
  r.part_index = 1;
  r.position = position;
  r.state = 1;
  r.display_level = 2;
  r.skip_opening = skip;
  std::snprintf(r.title, sizeof r.title, "%s", title);
  return r;
}

// A movie tree starts with a summary node, a copy of the last record played, followed by one node
// per episode from index 0. Writing episode 5 first therefore gives 1 + 6 = 7 nodes, with episode
// k - 1 in node k.
TEST_F(HistoryStore, EpisodeFiveOfANewMovie) {
  auto r = vod(77, 5, 300, "Seven", 1);
  ASSERT_EQ(0, history_update_vod_record(h_, &r));
  auto n = nodes(movie_file(77));
  ASSERT_EQ(7u, n.size());
  for (size_t k = 0; k < n.size(); ++k) ASSERT_EQ(28u, n[k].size()) << k;
  // The words are movie, episode, part, position, state, display level and skip flag: 7 * 4 = 28
  // bytes. The title is not among them.
  const std::vector<uint32_t> written = {77, 5, 1, 300, 1, 2, 1};
  EXPECT_EQ(written, words(n[0]));
  EXPECT_EQ(written, words(n[6]));
  // Episodes 0 to 4 were not played; they get filler nodes so that node k still belongs to episode
  // k - 1.
  for (uint32_t k = 1; k <= 5; ++k) EXPECT_EQ((std::vector<uint32_t>{77, k - 1, 0, 0, 0, 0, 0}), words(n[k])) << k;

  // Reading: the episode, the last played one, and one never played.
  history_record_key key{77, 5};
  history_vod_record out{};
  ASSERT_EQ(0, history_get_vod_record(h_, &key, &out));
  EXPECT_EQ(300u, out.position);
  EXPECT_EQ(2u, out.display_level);
  EXPECT_EQ(1u, out.skip_opening);
  auto r2 = vod(77, 2, 40, "Seven", 0);
  ASSERT_EQ(0, history_update_vod_record(h_, &r2));
  // Episode -1 asks for the last one played, now episode 2. An update refuses the same value.
  key = {77, -1};
  ASSERT_EQ(0, history_get_vod_record(h_, &key, &out));
  EXPECT_EQ(2, out.episode_index);
  EXPECT_EQ(40u, out.position);
  key = {77, 4};
  ASSERT_EQ(0, history_get_vod_record(h_, &key, &out));
  EXPECT_EQ(77u, out.movie_id);
  EXPECT_EQ(4, out.episode_index);
  EXPECT_EQ(0u, out.position);
  EXPECT_EQ(0u, out.state);
  key = {77, 9};  // beyond the children: only the key and the summary's flag
  // Writing r2 left the summary's flag at 0, so this write with flag 1 has to come before the
  // read. Episode 9 would be node 10 of a tree that has seven nodes.
  auto r3 = vod(77, 1, 5, "Seven", 1);
  ASSERT_EQ(0, history_update_vod_record(h_, &r3));
  ASSERT_EQ(0, history_get_vod_record(h_, &key, &out));
  EXPECT_EQ(9, out.episode_index);
  EXPECT_EQ(0u, out.position);
  EXPECT_EQ(1u, out.skip_opening);
  // A movie without history.
  key = {78, 0};
  // With the 0x33 fill, the zero state below can only come from the call.
  std::memset(&out, 0x33, sizeof out);
  ASSERT_EQ(0, history_get_vod_record(h_, &key, &out));
  EXPECT_EQ(78u, out.movie_id);
  EXPECT_EQ(0u, out.state);
  EXPECT_FALSE(evm_tree_exist(movie_file(78).c_str()));  // reading made nothing
}

// 21 movies are one more than the list holds, so movie 1 drops out and the result runs from 21
// down to 2.
TEST_F(HistoryStore, RecentListHoldsTwentyMoviesNewestFirst) {
  for (uint32_t m = 1; m <= 21; ++m) {
    auto r = vod(m, 0, m * 10, ("movie " + std::to_string(m)).c_str());
    ASSERT_EQ(0, history_update_vod_record(h_, &r));
  }
  history_vod_record list[25];
  uint32_t count = 0;
  ASSERT_EQ(0, history_get_recent_vod_records(h_, list, 25, &count));
  ASSERT_EQ(20u, count);
  EXPECT_EQ(21u, list[0].movie_id);
  EXPECT_STREQ("movie 21", list[0].title);
  EXPECT_EQ(2u, list[19].movie_id);
  EXPECT_EQ(0u, list[20].movie_id);  // cleared beyond the count
  auto stored = nodes(tmp() + "history_vod_play.dat");
  ASSERT_EQ(20u, stored.size());
  // A list node is the seven words of a movie node and then the 64-byte title: 28 + 64 = 92.
  ASSERT_EQ(92u, stored[0].size());
  EXPECT_EQ(2u, words(stored[0])[0]);  // oldest first in the file
  // Eight bytes take in the terminator, so "movie 20" would not match.
  EXPECT_EQ(0, std::memcmp(stored[0].data() + 28, "movie 2\0", 8));

  // Playing a listed movie moves it to the newest place.
  auto again = vod(5, 3, 99, "again");
  ASSERT_EQ(0, history_update_vod_record(h_, &again));
  ASSERT_EQ(0, history_get_recent_vod_records(h_, list, 3, &count));
  // The count is the number of records copied out, not the 20 stored.
  ASSERT_EQ(3u, count);
  EXPECT_EQ(5u, list[0].movie_id);
  EXPECT_EQ(3, list[0].episode_index);
  EXPECT_EQ(21u, list[1].movie_id);
  EXPECT_EQ(20u, nodes(tmp() + "history_vod_play.dat").size());

  ASSERT_EQ(0, history_remove_recent_vod_records(h_));
  ASSERT_EQ(0, history_get_recent_vod_records(h_, list, 3, &count));
  EXPECT_EQ(0u, count);
  EXPECT_EQ(1624, history_get_recent_vod_records(h_, list, 3, nullptr));
}

// The update reports 0 although the recent list holds a 10-byte node where 92 are expected. The
// damage shows when the list is read.
TEST_F(HistoryStore, DamagedRecentListNeverFailsTheWrite) {
  add_node(tmp() + "history_vod_play.dat", std::vector<uint8_t>(10, 1));
  auto r = vod(3, 0, 1);
  ASSERT_EQ(0, history_update_vod_record(h_, &r));
  EXPECT_EQ(1u, nodes(tmp() + "history_vod_play.dat").size());  // left alone
  history_vod_record list[2];
  uint32_t count = 0;
  EXPECT_EQ(-1, history_get_recent_vod_records(h_, list, 2, &count));
  // A damaged movie node reads as -1.
  ASSERT_EQ(0, kx_mkdir((tmp() + "movie/9").c_str()));
  add_node(movie_file(9), std::vector<uint8_t>(27, 0));
  history_record_key key{9, 0};
  history_vod_record out{};
  EXPECT_EQ(-1, history_get_vod_record(h_, &key, &out));
}

TEST_F(HistoryStore, RefusalsAndTitles) {
  // Each row breaks one rule: movie 0, an episode above 4096, a negative episode on a write, and
  // state 0.
  struct Case {
    uint32_t movie;
    int32_t episode;
    uint32_t state;
  } bad[] = {{0, 0, 1}, {1, 4097, 1}, {1, -1, 1}, {1, 0, 0}};
  for (const auto& c : bad) {
    auto r = vod(c.movie, c.episode, 1);
    r.state = c.state;
    EXPECT_EQ(1624, history_update_vod_record(h_, &r)) << c.movie << " " << c.episode;
  }
  auto ok = vod(1, 4096, 1);
  EXPECT_EQ(1624, history_update_vod_record(nullptr, &ok));
  history_record_key key{0, 0};
  history_vod_record out{};
  EXPECT_EQ(1624, history_get_vod_record(h_, &key, &out));
  key = {1, 4097};
  EXPECT_EQ(1624, history_get_vod_record(h_, &key, &out));
  history_local_record local{0, 1, 0, 0, 1};
  EXPECT_EQ(1624, history_update_local_record(h_, &local));
  local = {1, 4097, 0, 0, 1};
  EXPECT_EQ(1624, history_update_local_record(h_, &local));
  history_wifi_record wifi{};
  EXPECT_EQ(1624, history_update_wifi_movie_record(h_, &wifi));  // no path

  // A title over 63 bytes is cut after its last whole character.
  std::string title;
  for (int i = 0; i < 30; ++i) title += "片";  // 90 bytes
  auto r = vod(2, 0, 1);
  // At three bytes a character, the 64 bytes copied hold 21 whole characters and the first byte of
  // the next. That byte is dropped, and its place goes to the terminator.
  std::memcpy(r.title, title.data(), sizeof r.title);  // unterminated on purpose
  ASSERT_EQ(0, history_update_vod_record(h_, &r));
  history_vod_record list[1];
  uint32_t count = 0;
  ASSERT_EQ(0, history_get_recent_vod_records(h_, list, 1, &count));
  EXPECT_EQ(title.substr(0, 63), list[0].title);
}

// Local records are keyed by movie and episode, Wi-Fi records by path. Writing a known key
// replaces its node instead of adding one.
TEST_F(HistoryStore, LocalAndWifiRecords) {
  history_local_record a{10, 2, 1, 50, 1};
  ASSERT_EQ(0, history_update_local_record(h_, &a));
  history_local_record b{10, 3, 0, 70, 2};
  ASSERT_EQ(0, history_update_local_record(h_, &b));
  a.position = 60;
  ASSERT_EQ(0, history_update_local_record(h_, &a));  // replaced, not added
  auto n = nodes(tmp() + "history_local_play.dat");
  ASSERT_EQ(2u, n.size());
  // Episode 2 is still the first node: a replaced local record keeps its place, unlike a movie in
  // the recent list.
  EXPECT_EQ((std::vector<uint32_t>{10, 2, 1, 60, 1}), words(n[0]));
  history_record_key key{10, 3};
  history_local_record out{};
  ASSERT_EQ(0, history_get_local_record(h_, &key, &out));
  EXPECT_EQ(70u, out.position);
  EXPECT_EQ(2u, out.state);
  ASSERT_EQ(0, history_remove_local_record(h_, &key));
  // Reading a removed record still gives 0 and hands back the key with a zero position, so the
  // result code does not tell a missing record from a stored one.
  ASSERT_EQ(0, history_get_local_record(h_, &key, &out));
  EXPECT_EQ(10u, out.movie_id);
  EXPECT_EQ(3u, out.episode_index);
  EXPECT_EQ(0u, out.position);

  history_wifi_record w{};
  std::snprintf(w.path, sizeof w.path, "%sVDWifi/clip.mp4", home().c_str());
  w.position = 12;
  w.state = 1;
  ASSERT_EQ(0, history_update_wifi_movie_record(h_, &w));
  w.position = 13;
  ASSERT_EQ(0, history_update_wifi_movie_record(h_, &w));
  auto wn = nodes(tmp() + "history_wifi_play.dat");
  ASSERT_EQ(1u, wn.size());
  // The path field takes 1024 bytes, then come position and state: 1024 + 4 + 4 = 1032.
  ASSERT_EQ(1032u, wn[0].size());
  EXPECT_EQ(13u, words(std::vector<uint8_t>(wn[0].begin() + 1024, wn[0].end()))[0]);
  history_wifi_record got{};
  ASSERT_EQ(0, history_get_wifi_movie_record(h_, w.path, &got));
  EXPECT_EQ(13u, got.position);
  EXPECT_STREQ(w.path, got.path);
  ASSERT_EQ(0, history_get_wifi_movie_record(h_, "/other", &got));
  EXPECT_STREQ("/other", got.path);
  EXPECT_EQ(0u, got.position);
  ASSERT_EQ(0, history_remove_wifi_movie_record(h_, w.path));
  EXPECT_EQ(0u, nodes(tmp() + "history_wifi_play.dat").size());

  // Wrong sizes end the walk with -1.
  add_node(tmp() + "history_local_play.dat", std::vector<uint8_t>(19, 0));
  // Neither 11/0 nor 10/3 matches the node left for 10/2, so both walks go on to the 19-byte node,
  // one byte short of five words.
  history_local_record c{11, 0, 0, 1, 1};
  EXPECT_EQ(-1, history_update_local_record(h_, &c));
  EXPECT_EQ(-1, history_get_local_record(h_, &key, &out));
}

// Reading or removing without a file succeeds and must not make the file.
TEST_F(HistoryStore, MissingFilesReadAsEmpty) {
  history_record_key key{10, 3};
  history_local_record out{};
  EXPECT_EQ(0, history_get_local_record(h_, &key, &out));
  EXPECT_EQ(0, history_remove_local_record(h_, &key));
  history_wifi_record w{};
  EXPECT_EQ(0, history_get_wifi_movie_record(h_, "/x", &w));
  EXPECT_EQ(0, history_remove_wifi_movie_record(h_, "/x"));
  EXPECT_FALSE(evm_tree_exist((tmp() + "history_local_play.dat").c_str()));
}

// Run by SecondProcessReadsWhatTheFirstWrote in a process of its own.
TEST_F(HistoryStore, ReaderProcess) {
  // The variable also makes SetUp use the first process's directory. An ordinary run has no such
  // directory to read, so it skips.
  if (!std::getenv("KX_APP_TEST_DOCS")) GTEST_SKIP() << "helper of SecondProcessReadsWhatTheFirstWrote";
  history_record_key key{501, 2};
  history_vod_record out{};
  ASSERT_EQ(0, history_get_vod_record(h_, &key, &out));
  // The first process searches for this text, so the format must change in both tests together.
  std::printf("READ vod %u %d %u %u\n", out.movie_id, out.episode_index, out.position, out.skip_opening);
  history_vod_record list[4];
  uint32_t count = 0;
  ASSERT_EQ(0, history_get_recent_vod_records(h_, list, 4, &count));
  std::printf("READ recent %u %s\n", count, count ? list[0].title : "-");
  history_wifi_record w{};
  ASSERT_EQ(0, history_get_wifi_movie_record(h_, "/w/a.mp4", &w));
  std::printf("READ wifi %u %u\n", w.position, w.state);
}

TEST_F(HistoryStore, SecondProcessReadsWhatTheFirstWrote) {
  auto r = vod(501, 2, 1234, "标题", 1);
  ASSERT_EQ(0, history_update_vod_record(h_, &r));
  history_wifi_record w{};
  std::snprintf(w.path, sizeof w.path, "/w/a.mp4");
  w.position = 8;
  w.state = 2;
  ASSERT_EQ(0, history_update_wifi_movie_record(h_, &w));
  // Trees are written out on stop; without it the second process could miss records still held
  // here.
  stop();  // as the application does when it ends
  int status = -1;
  // The path names this process's id because /proc/self would mean whichever process resolves it,
  // such as the shell, and not the test binary.
  const std::string out = kxtest::run_command("KX_APP_TEST_DOCS='" + docs_.path() +
                                                  "' /proc/" + std::to_string(getpid()) +
                                                  "/exe --gtest_filter=HistoryStore.ReaderProcess 2>&1",
                                              &status);
  // TearDown uses the handle before it stops the manager, so the manager has to be up again.
  start();
  // A skipped helper also exits with 0, so it takes the READ lines to prove that the records were
  // read.
  EXPECT_EQ(0, status) << out;
  EXPECT_NE(std::string::npos, out.find("READ vod 501 2 1234 1")) << out;
  EXPECT_NE(std::string::npos, out.find("READ recent 1 标题")) << out;
  EXPECT_NE(std::string::npos, out.find("READ wifi 8 2")) << out;
}

}  // namespace
