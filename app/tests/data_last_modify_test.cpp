// Last-modified records and the movie-list cache list on the task manager's
// record trees, read back byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "app/data/last_modify.h"
#include "app/data/movie_data_fifo.h"
#include "app/tests/data_fixture.h"
#include "runtime/interface/file.h"

namespace {

using apptest::DataStoreTest;

// Covers two stores: a last-modified record per cached file, kept in a tree beside it with
// .modify.dat added to the name, and a bounded list of cache entries in a single tree. record()
// and entry() build the input, while nodes() and listed() read the trees directly, without the
// calls being tested. In places restart() stops and starts the task manager between a write and a
// read, so that the answer has to come from the tree files.
class LastModify : public DataStoreTest {
 protected:
  // A record reads as -1 when its cached file is missing, so tests that expect a record make the
  // file first.
  void touch(const std::string& relative) {
    std::ofstream(home() + relative) << "x";
  }
};

// A time of 0 asks the store to stamp the record with the current time; a time already set is
// kept.
last_modify_record record(const char* name, const char* value, uint64_t time = 0) {
  last_modify_record r{};
  std::snprintf(r.name, sizeof r.name, "%s", name);
  std::snprintf(r.last_modify, sizeof r.last_modify, "%s", value);
  r.fetch_time = time;
  return r;
}

TEST_F(LastModify, StoreStampsAndReadsBackFieldByField) {
  touch("tmp/main_frame.cxml");
  const uint64_t before = last_modify_now();
  auto r = record("tmp/main_frame.cxml", "Wed, 21 Oct 2015 07:28:00 GMT");
  ASSERT_EQ(0, last_modify_set_modify_time(&r));
  restart();
  last_modify_record out{};
  ASSERT_EQ(0, last_modify_get_modify_time("tmp/main_frame.cxml", &out));
  EXPECT_STREQ("tmp/main_frame.cxml", out.name);
  EXPECT_STREQ("Wed, 21 Oct 2015 07:28:00 GMT", out.last_modify);
  EXPECT_GE(out.fetch_time, before);
  EXPECT_LE(out.fetch_time, last_modify_now());

  auto stored = nodes(home() + "tmp/main_frame.cxml.modify.dat");
  ASSERT_EQ(1u, stored.size());
  // Name, value and time take 256 + 64 + 8 = 328 bytes, which puts the value at offset 256 and the
  // time at 320.
  ASSERT_EQ(328u, stored[0].size());
  // The name has 19 characters; the 20th byte compared is its terminator.
  EXPECT_EQ(0, std::memcmp(stored[0].data(), "tmp/main_frame.cxml", 20));
  EXPECT_EQ(0, std::memcmp(stored[0].data() + 256, "Wed, 21", 7));
  uint64_t t = 0;
  for (int i = 0; i < 8; ++i) t |= uint64_t(stored[0][320 + i]) << (8 * i);
  EXPECT_EQ(out.fetch_time, t);

  // A time already set is kept, and the record is replaced in place.
  auto kept = record("tmp/main_frame.cxml", "v2", 0x1'0000'0005ull);
  // This time needs 33 bits: cut to 32 it would read back as 5.
  ASSERT_EQ(0, last_modify_set_modify_time(&kept));
  ASSERT_EQ(0, last_modify_get_modify_time("tmp/main_frame.cxml", &out));
  EXPECT_STREQ("v2", out.last_modify);
  EXPECT_EQ(0x1'0000'0005ull, out.fetch_time);
  EXPECT_EQ(1u, nodes(home() + "tmp/main_frame.cxml.modify.dat").size());
}

TEST_F(LastModify, MissingFilesEmptyTreesAndDamage) {
  last_modify_record out{};
  // No record at all.
  touch("tmp/a.cxml");
  EXPECT_EQ(-1, last_modify_get_modify_time("tmp/a.cxml", &out));
  // A record whose cached file was deleted.
  auto r = record("tmp/a.cxml", "x");
  ASSERT_EQ(0, last_modify_set_modify_time(&r));
  // The record's tree stays behind when the cached file goes; the delete at the end of the test
  // removes it.
  ASSERT_EQ(0, kx_delete_file((home() + "tmp/a.cxml").c_str()));
  EXPECT_EQ(-1, last_modify_get_modify_time("tmp/a.cxml", &out));
  // A tree without a child reads as an empty record carrying the name.
  touch("tmp/b.cxml");
  uint32_t tree = 0;
  ASSERT_EQ(0, evm_open_tree((home() + "tmp/b.cxml.modify.dat").c_str(), 1, &tree));
  evm_close_tree(tree);
  // The fill shows that the call itself clears the value and the time.
  std::memset(&out, 0x55, sizeof out);
  ASSERT_EQ(0, last_modify_get_modify_time("tmp/b.cxml", &out));
  EXPECT_STREQ("tmp/b.cxml", out.name);
  EXPECT_STREQ("", out.last_modify);
  EXPECT_EQ(0u, out.fetch_time);
  // A child of the wrong size.
  touch("tmp/c.cxml");
  // One byte short of a whole record.
  add_node(home() + "tmp/c.cxml.modify.dat", std::vector<uint8_t>(327, 1));
  EXPECT_EQ(-1, last_modify_get_modify_time("tmp/c.cxml", &out));
  // Deleting the record.
  ASSERT_EQ(0, last_modify_delete_modify_time("tmp/a.cxml"));
  EXPECT_FALSE(evm_tree_exist((home() + "tmp/a.cxml.modify.dat").c_str()));
}

TEST_F(LastModify, NamesAreRefusedNeverCut) {
  // 4 + 300 = 304 characters, too long for the 256-byte name field.
  std::string long_name = "tmp/" + std::string(300, 'n');
  last_modify_record out{};
  EXPECT_EQ(1624, last_modify_get_modify_time(long_name.c_str(), &out));
  EXPECT_EQ(1624, last_modify_delete_modify_time(long_name.c_str()));
  last_modify_record r{};
  std::memset(r.name, 'n', sizeof r.name);  // no terminator within 256 bytes
  EXPECT_EQ(1624, last_modify_set_modify_time(&r));
  // Starts again from a valid name, so the value without a terminator is what gets refused.
  r = record("tmp/x", "");
  std::memset(r.last_modify, 'v', sizeof r.last_modify);
  EXPECT_EQ(1624, last_modify_set_modify_time(&r));
  EXPECT_EQ(1624, last_modify_set_modify_time(nullptr));
  EXPECT_EQ(1624, last_modify_get_modify_time(nullptr, &out));
}

movie_data_fifo_entry entry(const std::string& name, const std::string& path) {
  movie_data_fifo_entry e{};
  std::snprintf(e.name, sizeof e.name, "%s", name.c_str());
  std::snprintf(e.path, sizeof e.path, "%s", path.c_str());
  return e;
}

// Returns the names in stored order, oldest first. A node is 512 bytes beginning with the name, so
// a string built from its start ends at the name's terminator and leaves out the path.
std::vector<std::string> listed(LastModify* t, const std::string& path) {
  std::vector<std::string> names;
  (void)t;
  uint32_t tree = 0;
  evm_open_tree(path.c_str(), 1, &tree);
  uint32_t count = 0;
  evm_get_node_children(tree, tree, nullptr, &count);
  std::vector<uint32_t> ids(count);
  if (count) evm_get_node_children(tree, tree, ids.data(), &count);
  for (uint32_t id : ids) {
    char data[512] = {};
    // The size goes in as the room in the buffer and comes back as the length of the node.
    uint32_t size = sizeof data;
    evm_get_node_data(tree, id, data, &size);
    EXPECT_EQ(512u, size);
    names.emplace_back(data);
  }
  evm_close_tree(tree);
  return names;
}

// Both a set and a successful lookup move an entry to the newest end, so the entry dropped is the
// one unused for longest.
TEST_F(LastModify, CacheListKeepsTheNineteenNewest) {
  movie_data_fifo* fifo = nullptr;
  ASSERT_EQ(0, movie_data_fifo_create(&fifo, "movie_list_fifo"));
  EXPECT_EQ(19u, fifo->capacity);
  EXPECT_EQ(tmp() + "movie_list_fifo", fifo->path);
  // Starts at 7 so that the zeros checked in the loop have to come from the call.
  uint32_t evicted = 7;
  movie_data_fifo_entry gone{};
  for (int i = 0; i < 19; ++i) {
    auto e = entry("m" + std::to_string(i), tmp() + "m" + std::to_string(i));
    ASSERT_EQ(0, movie_data_fifo_set(fifo, &e, &evicted, &gone));
    EXPECT_EQ(0u, evicted);
  }
  // m0 to m18 fill the 19 places, so m19 is the first to push an entry out.
  auto e = entry("m19", tmp() + "m19");
  ASSERT_EQ(0, movie_data_fifo_set(fifo, &e, &evicted, &gone));
  EXPECT_EQ(1u, evicted);
  EXPECT_STREQ("m0", gone.name);
  EXPECT_EQ(tmp() + "m0", gone.path);
  auto names = listed(this, fifo->path);
  ASSERT_EQ(19u, names.size());
  EXPECT_EQ("m1", names.front());
  EXPECT_EQ("m19", names.back());

  // Putting a listed name again moves it to the newest end, evicting nothing.
  e = entry("m5", "/elsewhere/m5");
  ASSERT_EQ(0, movie_data_fifo_set(fifo, &e, &evicted, &gone));
  EXPECT_EQ(0u, evicted);
  // The order is now m1 to m4, m6 to m19, m5.
  names = listed(this, fifo->path);
  ASSERT_EQ(19u, names.size());
  EXPECT_EQ("m5", names.back());

  // A lookup moves the entry too, so it is evicted last.
  movie_data_fifo_entry found{};
  // Takes m1 from the oldest place, which leaves m2 there.
  ASSERT_EQ(0, movie_data_fifo_get(fifo, "m1", &found));
  EXPECT_STREQ("m1", found.name);
  EXPECT_EQ(tmp() + "m1", found.path);
  // The order must survive the restart: m20 then pushes out m2, and m1 stands just before m20.
  restart();
  e = entry("m20", "p");
  ASSERT_EQ(0, movie_data_fifo_set(fifo, &e, &evicted, &gone));
  EXPECT_EQ(1u, evicted);
  EXPECT_STREQ("m2", gone.name);
  names = listed(this, fifo->path);
  EXPECT_EQ("m1", names[names.size() - 2]);

  // An unknown name leaves the output empty.
  std::memset(&found, 1, sizeof found);
  // An unknown name still gives 0; the caller can tell by the empty name.
  ASSERT_EQ(0, movie_data_fifo_get(fifo, "nope", &found));
  EXPECT_EQ(0, found.name[0]);
  EXPECT_EQ(0, found.path[0]);
  movie_data_fifo_destroy(fifo);
}

TEST_F(LastModify, CacheListRefusesDamageAndLongNames) {
  movie_data_fifo* fifo = nullptr;
  ASSERT_EQ(0, movie_data_fifo_create(&fifo, "movie_list_fifo"));
  movie_data_fifo_entry found{};
  EXPECT_EQ(0, movie_data_fifo_get(fifo, "m", &found));  // no list file yet
  EXPECT_FALSE(evm_tree_exist(fifo->path));
  // 100 bytes where a list node has 512.
  add_node(fifo->path, std::vector<uint8_t>(100, 'a'));
  uint32_t evicted = 0;
  auto e = entry("m", "p");
  EXPECT_EQ(-1, movie_data_fifo_set(fifo, &e, &evicted, nullptr));
  EXPECT_EQ(-1, movie_data_fifo_get(fifo, "m", &found));
  std::memset(e.name, 'x', sizeof e.name);
  // The list is still damaged, so 1624 in place of -1 shows that the name is checked before the
  // list is walked.
  EXPECT_EQ(1624, movie_data_fifo_set(fifo, &e, &evicted, nullptr));
  movie_data_fifo_destroy(fifo);
}

}  // namespace
