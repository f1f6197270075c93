// Trees and their store files: the format byte for byte against an
// independent reader and writer, the operations, recovery from damaged files
// and from a kill at any instant.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "evm/tests/manager_fixture.h"
#include "evm/tree_manager/tree_manager.h"
#include "evm/tree_manager/tree_store.h"
#include "testing/support/command.h"
#include "testing/support/wait.h"

namespace tree_test {

// Ends in a blank so that a subcommand can be appended directly.
const std::string kTool = std::string("/usr/bin/python3 ") + EVM_TESTS_DIR + "/tree_store.py ";

// One line of the tool's dump. The fields are read in the order offset, valid, id, the links,
// count, data, name, root.
struct Rec {
  uint64_t offset;
  int valid;
  uint32_t id, parent, prev, next, first, last, count;
  std::string data_hex, name;
  int root;
};

// The records as the independent reader sees them.
std::vector<Rec> dump(const std::string& path, uint32_t* counter = nullptr) {
  // After three words for the header come twelve for each record. Reading stops at the first word
  // that doesn't fit, so broken output shows as too few records. Empty data or an empty name must
  // be printed as some word, or the fields after it would shift.
  std::istringstream in(kxtest::run_command(kTool + "dump " + path));
  std::vector<Rec> out;
  std::string word;
  in >> word;
  int version = 0;
  uint32_t c = 0;
  in >> version >> c;
  if (counter) *counter = c;
  Rec r;
  while (in >> r.offset >> r.valid >> r.id >> r.parent >> r.prev >> r.next >> r.first >> r.last >> r.count >>
         r.data_hex >> r.name >> r.root) {
    out.push_back(r);
  }
  return out;
}

std::string hex(const std::string& s) {
  return kxtest::to_hex(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// The helpers expect success of the evm_ calls they wrap and hand back the result. A test that is
// after an error code calls the interface directly.
class TreeTest : public evmtest::ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    ASSERT_EQ(0, init());
    // Only a path so far; the file appears when a test writes it or opens the tree.
    path_ = dir_.file("tree.dat");
  }
  uint32_t open(const std::string& path) {
    uint32_t id = 0;
    EXPECT_EQ(0, evm_open_tree(path.c_str(), 1, &id));
    return id;
  }
  uint32_t create(uint32_t tree, uint32_t parent, const std::string& name, const std::string& data) {
    // Stays 0 if the call fails, and no node has that id.
    uint32_t id = 0;
    EXPECT_EQ(0, evm_create_node(tree, parent, name.data(), static_cast<uint32_t>(name.size()), data.data(),
                                 static_cast<uint32_t>(data.size()), &id));
    return id;
  }
  std::vector<uint32_t> children(uint32_t tree, uint32_t node) {
    uint32_t ids[256];
    // Goes in as the room in ids and comes back as the number of children. A node with more than
    // 256 is beyond this helper.
    uint32_t count = 256;
    EXPECT_EQ(0, evm_get_node_children(tree, node, ids, &count));
    return std::vector<uint32_t>(ids, ids + count);
  }
  std::string data(uint32_t tree, uint32_t node) {
    char buffer[1024];
    // Capacity going in, length of the data coming out.
    uint32_t length = sizeof buffer;
    EXPECT_EQ(0, evm_get_node_data(tree, node, buffer, &length));
    return std::string(buffer, length);
  }
  std::string name(uint32_t tree, uint32_t node) {
    const char* n = evm_get_node_name(tree, node);
    return n ? n : "";
  }
  // "name=data(children...)" of a subtree, in child order.
  std::string shape(uint32_t tree, uint32_t node) {
    // A blank follows each node, also the last one inside parentheses. A node "c" without data
    // that holds an equally empty "d" gives "c=(d= ) ".
    std::string out;
    for (uint32_t c : children(tree, node)) {
      out += name(tree, c) + "=" + data(tree, c);
      std::string below = shape(tree, c);
      if (!below.empty()) out += "(" + below + ")";
      out += " ";
    }
    return out;
  }
  template <class F>
  int on_manager(F f) {
    // The trm_ functions are not called from the test directly but handed to em_call, whose result
    // is the int that f returned.
    return em_call(f);
  }
  std::string path_;
};

TEST(TreeHash, Vectors) {
  // In these two vectors the low 16 bits are the length, 3 and 7.
  EXPECT_EQ(0x000057839E250003ull, trm_hash("abc", 3));
  EXPECT_EQ(0x0F0AB6C916F50007ull, trm_hash("history", 7));
  EXPECT_EQ(0ull, trm_hash("", 0));
}

TEST_F(TreeTest, NewFileAndRootRecordByteForByte) {
  std::string expected_new =
      kxtest::run_command("/usr/bin/python3 -c \"import sys; sys.path.insert(0, '" EVM_TESTS_DIR
                          "'); import tree_store as t; sys.stdout.buffer.write(t.header(2, 1) + bytes(1))\"");
  EXPECT_EQ(expected_new, trm_new_file_bytes());
  // A header of 76 bytes and one zero byte, which the first record then overwrites.
  EXPECT_EQ(77u, trm_new_file_bytes().size());

  // Tree ids are process-wide; this checks the first one given out.
  const auto restart_ids = [] {
    // Trees opened by earlier tests in this process would otherwise have moved the counter on.
    trm_reset_tree_ids_for_test();
    return 0;
  };
  ASSERT_EQ(0, on_manager(restart_ids));
  uint32_t tree = open(path_);
  EXPECT_EQ(0x80000001u, tree);
  std::string file = kxtest::read_file(path_);
  // 76 bytes of header and 92 for the root's record, which has neither data nor name. The next
  // record would start at 168.
  ASSERT_EQ(168u, file.size());
  std::string expected = kxtest::run_command(
      "/usr/bin/python3 -c \"import sys; sys.path.insert(0, '" EVM_TESTS_DIR
      "'); import tree_store as t; sys.stdout.buffer.write(t.header(2, 1) + t.record(1, 0x80000001, 0, 0, 0, 0, 0, "
      "0, b'', b'', 1))\"");
  ASSERT_EQ(168u, expected.size());
  // The two times of the record are the clock's.
  for (size_t i = 140; i < 148; ++i) file[i] = expected[i];
  EXPECT_EQ(hex(expected), hex(file));
}

TEST_F(TreeTest, SamePathInAnotherCaseIsTheSameTree) {
  uint32_t a = open(path_);
  std::string upper = path_;
  // Changes only the part from the last slash on; the directories keep their case.
  for (size_t i = upper.rfind('/'); i < upper.size(); ++i) upper[i] = static_cast<char>(toupper(upper[i]));
  EXPECT_EQ(a, open(upper));
  EXPECT_EQ(0, evm_close_tree(a));
  // Two opens gave one tree, and one close ends it: opens are not counted, and a second close
  // finds no such tree.
  EXPECT_EQ(103430, evm_close_tree(a));
}

TEST_F(TreeTest, IdsContinueAfterReopen) {
  uint32_t tree = open(path_);
  // Id 1 is never handed to a node here; the first child gets 2.
  EXPECT_EQ(2u, create(tree, tree, "a", "1"));
  EXPECT_EQ(3u, create(tree, tree, "b", "2"));
  ASSERT_EQ(0, evm_close_tree(tree));
  tree = open(path_);
  // A new id must not meet one already in the file, so numbering goes on at 4 and doesn't restart
  // at 2.
  EXPECT_EQ(4u, create(tree, tree, "c", "3"));
  EXPECT_EQ("a=1 b=2 c=3 ", shape(tree, tree));
  // The root's name is the tree's file path.
  EXPECT_EQ(path_, name(tree, tree));
}

TEST_F(TreeTest, DeleteWithGrandchildrenThenCheckPasses) {
  uint32_t tree = open(path_);
  uint32_t a = create(tree, tree, "a", "1");
  uint32_t b = create(tree, a, "b", "2");
  create(tree, b, "c", "3");
  create(tree, a, "d", "4");
  uint32_t e = create(tree, tree, "e", "5");
  // Takes four nodes with it: a, b, c and d. A critical error would mean that the file no longer
  // agreed with the tree in memory.
  ASSERT_EQ(0, evm_delete_node(tree, a));
  EXPECT_EQ(0, em_get_critical_error());
  EXPECT_EQ("e=5 ", shape(tree, tree));
  int valid = 0;
  // valid is 1 or 0 here, so the sum counts the live records. Deleted ones remain in the file with
  // 0.
  for (const Rec& r : dump(path_)) valid += r.valid;
  EXPECT_EQ(2, valid);  // the root and e
  ASSERT_EQ(0, evm_close_tree(tree));
  tree = open(path_);
  // Loading must arrive at the same tree, so the root's links can't still lead to a.
  EXPECT_EQ(std::vector<uint32_t>{e}, children(tree, tree));
}

TEST_F(TreeTest, DataOfANewLengthIsAppendedAndTheOldDisabled) {
  uint32_t tree = open(path_);
  uint32_t a = create(tree, tree, "a", "four");
  size_t size = kxtest::read_file(path_).size();
  // Four bytes replace four, so the record is changed in place and the file doesn't grow.
  ASSERT_EQ(0, evm_set_node_data(tree, a, "FOUR", 4));
  EXPECT_EQ(size, kxtest::read_file(path_).size());
  ASSERT_EQ(0, evm_set_node_data(tree, a, "longer", 6));
  std::vector<Rec> recs = dump(path_);
  // The root, the disabled record of a with its old data, and the new one at the end.
  ASSERT_EQ(3u, recs.size());
  EXPECT_EQ(0, recs[1].valid);
  EXPECT_EQ(1, recs[2].valid);
  EXPECT_EQ(hex("longer"), recs[2].data_hex);
  EXPECT_EQ(0, em_get_critical_error());
  ASSERT_EQ(0, evm_close_tree(tree));
  tree = open(path_);
  EXPECT_EQ("a=longer ", shape(tree, tree));
  uint32_t length = 2;
  char small[2];
  // A buffer that is too small gives 102411 and the length needed, so that the caller can try
  // again with 6 bytes.
  EXPECT_EQ(102411, evm_get_node_data(tree, a, small, &length));
  EXPECT_EQ(6u, length);
}

TEST_F(TreeTest, NamesAboveTheLimitAreRefused) {
  uint32_t tree = open(path_);
  std::string long_name(256, 'n');
  uint32_t id = 0;
  EXPECT_EQ(1624, evm_create_node(tree, tree, long_name.data(), 256, "", 0, &id));
  // 255 bytes is the longest name accepted, and empty data is no obstacle.
  EXPECT_NE(0u, create(tree, tree, std::string(255, 'n'), ""));
}

TEST_F(TreeTest, SearchByHashesAndText) {
  uint32_t tree = open(path_);
  uint32_t a = create(tree, tree, "apple", "red");
  uint32_t b = create(tree, tree, "banana", "yellow");
  uint32_t c = create(tree, tree, "apple", "green");
  // A hit on either name or data is enough: "nothing" matches no name, but "green" finds c. One
  // leading star is a pattern, while "*ban*ana" with a second star finds nothing. Of the two
  // apples the first in child order is returned.
  struct Case {
    std::string name, data;
    int rc;
    uint32_t id;
  } cases[] = {
      {"banana", "", 0, b},        {"nothing", "green", 0, c}, {"*banana", "", 0, b},
      {"*ban*ana", "", 103435, 0}, {"kiwi", "", 103435, 0},    {"*apple", "", 0, a},
  };
  for (const Case& k : cases) {
    uint32_t found = 0;
    int rc = on_manager([&] {
      return trm_find_first_node_impl(tree, tree, k.name.data(), static_cast<uint32_t>(k.name.size()), k.data.data(),
                                      static_cast<uint32_t>(k.data.size()), &found);
    });
    EXPECT_EQ(k.rc, rc) << k.name;
    // The id is looked at only after a success.
    if (!rc) {
      EXPECT_EQ(k.id, found) << k.name;
    }
  }
  uint32_t found = 0;
  // The search goes on behind a, passes banana and reaches c. After c there is nothing more, which
  // is the same 103435 as a first search without a hit.
  ASSERT_EQ(0, on_manager([&] { return trm_find_next_node_impl(tree, tree, a, "apple", 5, nullptr, 0, &found); }));
  EXPECT_EQ(c, found);
  EXPECT_EQ(103435, on_manager([&] { return trm_find_next_node_impl(tree, tree, c, "apple", 5, nullptr, 0, &found); }));
  // d lies below a, not directly below the root, so it can't be the starting point of a search
  // among the root's children.
  uint32_t d = create(tree, a, "inner", "");
  EXPECT_EQ(103427, on_manager([&] { return trm_find_next_node_impl(tree, tree, d, "x", 1, nullptr, 0, &found); }));
}

TEST_F(TreeTest, MovesAndParents) {
  uint32_t tree = open(path_);
  uint32_t a = create(tree, tree, "a", "");
  create(tree, tree, "b", "");
  uint32_t c = create(tree, tree, "c", "");
  uint32_t d = create(tree, c, "d", "");
  // c has only two nodes before it, so a move by 10 stops at the front.
  ASSERT_EQ(0, on_manager([&] { return trm_move_up_impl(tree, c, 10); }));
  EXPECT_EQ("c=(d= ) a= b= ", shape(tree, tree));
  struct Link {
    // These calls share one signature, which lets a table drive them.
    int (*get)(uint32_t, uint32_t, uint32_t*);
    uint32_t node, want;
  } links[] = {
      {trm_get_parent_impl, d, c},      {trm_get_parent_impl, c, tree},    {trm_get_first_child_impl, tree, c},
      {trm_get_last_child_impl, c, d},  {trm_get_next_brother_impl, c, a}, {trm_get_prev_brother_impl, c, 0},
      {trm_get_first_child_impl, d, 0},
  };
  for (const Link& l : links) {
    // Starts with a value that no row wants, so that an expected 0 must have been written by the
    // call.
    uint32_t got = 99;
    ASSERT_EQ(0, on_manager([&] { return l.get(tree, l.node, &got); }));
    EXPECT_EQ(l.want, got) << l.node;
  }
  ASSERT_EQ(0, on_manager([&] { return trm_move_down_impl(tree, c, 1); }));
  EXPECT_EQ("a= c=(d= ) b= ", shape(tree, tree));
  // d is a child of c; accepting this would close a ring cut off from the root. A parent that
  // doesn't exist gets the same code.
  EXPECT_EQ(103426, on_manager([&] { return trm_set_parent_impl(tree, c, d); }));
  EXPECT_EQ(103426, on_manager([&] { return trm_set_parent_impl(tree, c, 99); }));
  // The moved node takes its place below d, and the links of its old neighbours close behind it.
  ASSERT_EQ(0, on_manager([&] { return trm_set_parent_impl(tree, a, d); }));
  EXPECT_EQ("c=(d=(a= ) ) b= ", shape(tree, tree));
  // Moves reach the file with the next save.
  ASSERT_EQ(0, on_manager([&] { return trm_move_down_impl(tree, c, 5); }));
  // A move alone doesn't write the file; without this save the reopened tree could not be relied
  // on to show the new order.
  heartbeat();
  EXPECT_EQ(0, em_get_critical_error());
  ASSERT_EQ(0, evm_close_tree(tree));
  tree = open(path_);
  EXPECT_EQ("b= c=(d=(a= ) ) ", shape(tree, tree));
}

TEST_F(TreeTest, VersionOneFileIsConverted) {
  // The tool writes a file of the older format with alpha and beta below the root.
  kxtest::run_command(kTool + "v1 " + path_);
  uint32_t tree = open(path_);
  EXPECT_EQ("alpha=one beta=two ", shape(tree, tree));
  std::vector<Rec> recs = dump(path_);
  ASSERT_EQ(3u, recs.size());
  EXPECT_EQ(1, recs[0].root);
  // Compared with the fixed root id of the file and not with tree, whose value depends on how many
  // trees this process opened before.
  EXPECT_EQ(0x80000001u, recs[1].parent);
  EXPECT_EQ(0x80000001u, recs[2].parent);
  // The converted nodes hold 2 and 3, so the counter has to stand past them.
  EXPECT_EQ(4u, create(tree, tree, "gamma", "three"));
}

TEST_F(TreeTest, DamagedHeaderIsKeptAsOld) {
  // Three bytes can't hold the 76 of a header. The tree starts empty and the file as found is
  // moved aside, so nothing of it is lost.
  kxtest::write_file(path_, "bad");
  uint32_t tree = open(path_);
  EXPECT_EQ("", shape(tree, tree));
  EXPECT_EQ("bad", kxtest::read_file(path_ + ".old"));
  EXPECT_EQ(2u, create(tree, tree, "a", "1"));
}

TEST_F(TreeTest, UnfinishedLastRecordIsCutAndKept) {
  // A record is given as valid, id, parent, prev, next, first, last, count, name, data and, for
  // the root, a final 1. Records are divided by semicolons.
  kxtest::run_command(kTool + "v2 " + path_ +
                      " '1,0x80000001,0,0,0,2,2,1,,,1;1,2,0x80000001,0,0,0,0,0,alpha,one;"
                      "1,3,0x80000001,2,0,0,0,0,beta,two'");
  std::string whole = kxtest::read_file(path_);
  // The last record has 92 bytes of head and 7 of data and name. Five fewer cut into the name and
  // data, with the head still complete.
  kxtest::write_file(path_, whole.substr(0, whole.size() - 5));
  uint32_t tree = open(path_);
  EXPECT_EQ("alpha=one ", shape(tree, tree));
  EXPECT_EQ(whole.substr(0, whole.size() - 5), kxtest::read_file(path_ + ".old"));
  EXPECT_EQ(0, em_get_critical_error());
  ASSERT_EQ(0, evm_close_tree(tree));
  // A tail too short for a record head: new records go where it starts.
  kxtest::write_file(path_, whole + std::string(1, '\0'));
  tree = open(path_);
  // beta is found although the root's record counts one child and alpha has no next: it names the
  // root as its parent, and that is enough to link it in again.
  create(tree, tree, "gamma", "three");
  EXPECT_EQ(0, em_get_critical_error());
  EXPECT_EQ("alpha=one beta=two gamma=three ", shape(tree, tree));
}

TEST_F(TreeTest, DamageInTheMiddleFallsBackToTheBackup) {
  // Root and alpha alone are the backup. Each case puts more behind them in the main file.
  const std::string good = "1,0x80000001,0,0,0,2,2,1,,,1;1,2,0x80000001,0,0,0,0,0,alpha,one";
  kxtest::run_command(kTool + "v2 " + path_ + ".bak '" + good + "'");
  // In the first case an intact record follows the bad one, so this is no unfinished tail. That
  // "c" is missing from the result shows that the whole file was given up, not just the damaged
  // record. In the second, parent 55 is in no record.
  struct Case {
    const char* what;
    std::string spec;
  } cases[] = {
      {"bad valid field", good + ";7,3,0x80000001,2,0,0,0,0,beta,two;1,4,0x80000001,0,0,0,0,0,c,d"},
      {"missing parent", good + ";1,3,55,0,0,0,0,0,beta,two"},
  };
  for (const Case& c : cases) {
    kxtest::run_command(kTool + "v2 " + path_ + " '" + c.spec + "'");
    uint32_t tree = open(path_);
    EXPECT_EQ("alpha=one ", shape(tree, tree)) << c.what;
    // Removed at the end of each round, so that this check can't pass on the file left by the
    // round before.
    EXPECT_TRUE(kx_file_exist((path_ + ".old").c_str())) << c.what;
    ASSERT_EQ(0, evm_close_tree(tree));
    ::unlink((path_ + ".old").c_str());
  }
}

TEST_F(TreeTest, LinksToDisabledNodesAreRepaired) {
  // The root's chain starts at a disabled node; the count is wrong.
  kxtest::run_command(kTool + "v2 " + path_ +
                      " '1,0x80000001,0,0,0,9,9,5,,,1;0,9,0x80000001,0,2,0,0,0,gone,x;"
                      "1,2,0x80000001,9,3,0,0,0,alpha,one;1,3,0x80000001,2,0,0,0,0,beta,two'");
  uint32_t tree = open(path_);
  EXPECT_EQ("alpha=one beta=two ", shape(tree, tree));
  EXPECT_EQ(0, em_get_critical_error());
  // The repair must reach the file too, not only the tree in memory.
  std::vector<Rec> recs = dump(path_);
  EXPECT_EQ(2u, recs[0].first);
  EXPECT_EQ(2u, recs[0].count);
}

TEST_F(TreeTest, IdleTreeIsCompacted) {
  uint32_t tree = open(path_);
  uint32_t a = create(tree, tree, "a", "x");
  // The lengths run from 2 to 56 and never repeat, so each call appends a record and disables the
  // one before: 55 disabled records in the end.
  for (int i = 0; i < 55; ++i) ASSERT_EQ(0, evm_set_node_data(tree, a, std::string(i + 2, 'y').c_str(), i + 2));
  std::string before = shape(tree, tree);
  ASSERT_EQ(0, evm_close_tree(tree));
  tree = open(path_);  // the load counts the disabled records
  size_t big = kxtest::read_file(path_).size();
  // Lets 16 steps of 60000 go by without touching the tree, and the heartbeat after them gives the
  // manager its turn to compact.
  for (int i = 0; i < 16; ++i) pass(60000);
  heartbeat();
  size_t small = kxtest::read_file(path_).size();
  EXPECT_LT(small, big);
  int disabled = 0;
  for (const Rec& r : dump(path_)) disabled += r.valid == 0;
  EXPECT_EQ(0, disabled);
  EXPECT_EQ(before, shape(tree, tree));
  EXPECT_EQ(0, em_get_critical_error());
}

TEST_F(TreeTest, FailedCheckStopsTheManager) {
  uint32_t tree = open(path_);
  uint32_t a = create(tree, tree, "a", "1");
  // Someone else adds a record of a node the manager does not know.
  std::string file = kxtest::read_file(path_);
  // The first 168 bytes are the header and the root's record, so this is the record of a. Its id
  // starts at byte 8, lowest byte first, and becomes 77.
  std::string stray = file.substr(168);
  stray[8] = 77;
  kxtest::write_file(path_, file + stray);
  // The save compares file and tree and meets the unknown node. From then on an unrelated call is
  // refused with the same code.
  EXPECT_EQ(103436, evm_set_node_data(tree, a, "2", 1));
  EXPECT_EQ(103436, evm_set_max_tasks(3));
  // Cleared before the fixture's teardown, which would otherwise run with the manager still
  // stopped by the error.
  em_set_critical_error(0);
}

TEST_F(TreeTest, EveryEleventhSaveRefreshesTheBackup) {
  uint32_t tree = open(path_);  // the root's save is the first
  // With the root's save these nine make ten, still without a backup. The next create is the
  // eleventh.
  for (int i = 0; i < 9; ++i) create(tree, tree, "n", "d");
  EXPECT_FALSE(kx_file_exist((path_ + ".bak").c_str()));
  create(tree, tree, "n", "d");
  ASSERT_TRUE(kx_file_exist((path_ + ".bak").c_str()));
  // The copy is taken with the eleventh change included, so the two files agree byte for byte.
  EXPECT_EQ(kxtest::read_file(path_), kxtest::read_file(path_ + ".bak"));
}

TEST_F(TreeTest, UnconvertibleVersionOneFileIsLeftAlone) {
  kxtest::run_command(kTool + "v1 " + path_);
  std::string v1 = kxtest::read_file(path_);
  // Cuts into the last record, so the file can't be converted as a whole.
  kxtest::write_file(path_, v1.substr(0, v1.size() - 3));
  uint32_t tree = open(path_);
  // The tree can be used but isn't tied to the file: not even the node created next or the close
  // may change the bytes on disk.
  EXPECT_EQ("", shape(tree, tree));
  create(tree, tree, "only", "in memory");
  ASSERT_EQ(0, evm_close_tree(tree));
  EXPECT_EQ(v1.substr(0, v1.size() - 3), kxtest::read_file(path_));
  EXPECT_FALSE(kx_file_exist((path_ + ".cur").c_str()));
}

TEST_F(TreeTest, LaterRecordOfAnIdWins) {
  // Two valid records claim id 2. The one further back in the file counts, and loading marks the
  // other as disabled.
  kxtest::run_command(kTool + "v2 " + path_ +
                      " '1,0x80000001,0,0,0,2,2,1,,,1;1,2,0x80000001,0,0,0,0,0,alpha,old;"
                      "1,2,0x80000001,0,0,0,0,0,alpha,new'");
  uint32_t tree = open(path_);
  EXPECT_EQ("alpha=new ", shape(tree, tree));
  std::vector<Rec> recs = dump(path_);
  ASSERT_EQ(3u, recs.size());
  EXPECT_EQ(0, recs[1].valid);
  EXPECT_EQ(0, em_get_critical_error());
}

// A child changes a tree at random and is killed at a random instant. Each
// call is announced before it starts and confirmed after it returned.
TEST_F(TreeTest, KillAtAnyInstantKeepsEveryReturnedChange) {
  // The manager must be down before fork, because a child gets only the calling thread. Parent and
  // child each start their own, and never both on the file at once.
  ASSERT_EQ(0, evm_uninit());
  // Fixed seeds here and in the child make the targets and the sequence of choices repeatable. The
  // exact instant of the kill still varies.
  std::mt19937 rng(7);
  size_t total = 0;
  for (int round = 0; round < 6; ++round) {
    for (const char* s : {"", ".bak", ".old"}) ::unlink((path_ + s).c_str());
    std::string journal = dir_.file("journal");
    ::unlink(journal.c_str());
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      evm_init(dir_.path().c_str(), static_cast<uint32_t>(dir_.path().size()));
      FILE* log = std::fopen(journal.c_str(), "w");
      // Without buffering, each line is with the kernel when fprintf returns and survives SIGKILL.
      // Lines left in a stdio buffer would vanish and make confirmed changes look unconfirmed.
      std::setvbuf(log, nullptr, _IONBF, 0);
      uint32_t tree = 0;
      evm_open_tree(path_.c_str(), 1, &tree);
      std::vector<uint32_t> live;
      std::mt19937 ops(round);
      // Never ends by itself, so the child can't run on into the parent's part of the test.
      for (int i = 0;; ++i) {
        // Nothing to change or delete yet means that the first step is a create.
        int kind = live.empty() ? 0 : static_cast<int>(ops() % 3);
        if (kind == 0) {
          std::string data = "d" + std::to_string(i);
          std::fprintf(log, "intent create %s\n", data.c_str());
          uint32_t parent = live.empty() || ops() % 2 ? tree : live[ops() % live.size()];
          uint32_t id = 0;
          evm_create_node(tree, parent, "n", 1, data.data(), static_cast<uint32_t>(data.size()), &id);
          live.push_back(id);
          std::fprintf(log, "done create %u %s\n", id, data.c_str());
        } else if (kind == 1) {
          uint32_t id = live[ops() % live.size()];
          std::string data = "data " + std::to_string(i);
          std::fprintf(log, "intent set %u %s\n", id, data.c_str());
          evm_set_node_data(tree, id, data.data(), static_cast<uint32_t>(data.size()));
          std::fprintf(log, "done set %u %s\n", id, data.c_str());
        } else {
          // Only leaves, so that the journal knows every node that goes.
          uint32_t id = live[ops() % live.size()];
          uint32_t count = 0;
          // Without a buffer only the number of children is asked for.
          evm_get_node_children(tree, id, nullptr, &count);
          if (count) continue;
          std::fprintf(log, "intent delete %u\n", id);
          evm_delete_node(tree, id);
          live.erase(std::find(live.begin(), live.end(), id));
          std::fprintf(log, "done delete %u\n", id);
        }
      }
    }
    // Killed after a random number of confirmed changes, a little into the next.
    const size_t target = 5 + rng() % 40;
    auto confirmed = [&] {
      std::string text = kxtest::read_file(journal);
      size_t n = 0;
      for (size_t at = text.find("done "); at != std::string::npos; at = text.find("done ", at + 1)) ++n;
      return n;
    };
    EXPECT_TRUE(kxtest::wait_until([&] { return confirmed() >= target; }));
    ::usleep(rng() % 3000);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    // Replay the journal: confirmed changes must all be there; the one in
    // flight may or may not be.
    std::map<uint32_t, std::string> want;
    // The last announced change without a confirmation, empty if the kill fell between two
    // changes.
    std::string pending;
    std::istringstream in(kxtest::read_file(journal));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream w(line);
      std::string stage, op;
      w >> stage >> op;
      if (stage == "intent") {
        pending = line;
        continue;
      }
      pending.clear();
      ++total;
      uint32_t id = 0;
      w >> id;
      std::string rest;
      // The rest of the line and not one word, since the data of a set holds a blank: "done set 5
      // data 12" leaves "data 12".
      std::getline(w, rest);
      if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
      if (op == "delete") {
        want.erase(id);
      } else {
        // A confirmed create and a confirmed set count alike: the latest data is what the node
        // must hold.
        want[id] = rest;
      }
    }
    ASSERT_EQ(0, init());
    uint32_t tree = open(path_);
    EXPECT_EQ(0, em_get_critical_error());
    std::map<uint32_t, std::string> have;
    // Walks the reopened tree from the root; the order doesn't matter, because have is keyed by
    // id.
    std::vector<uint32_t> todo{tree};
    while (!todo.empty()) {
      uint32_t n = todo.back();
      todo.pop_back();
      for (uint32_t c : children(tree, n)) {
        have[c] = data(tree, c);
        todo.push_back(c);
      }
    }
    for (auto& [id, d] : want) {
      auto it = have.find(id);
      bool deleting = pending.find("intent delete " + std::to_string(id)) == 0;
      bool setting = pending.find("intent set " + std::to_string(id) + " ") == 0;
      // A confirmed node may be missing only if its delete was under way.
      if (it == have.end()) {
        EXPECT_TRUE(deleting) << "lost node " << id << " round " << round;
        continue;
      }
      // Other data than confirmed is accepted only while a set of this node was under way.
      if (it->second != d) {
        EXPECT_TRUE(setting) << "node " << id << " holds " << it->second << " not " << d;
      }
    }
    size_t extra = 0;
    // Counts nodes the journal doesn't expect, among them deleted ones that came back. One is
    // allowed if a create was under way, otherwise none.
    for (auto& [id, d] : have) extra += want.count(id) ? 0 : 1;
    EXPECT_LE(extra, pending.find("intent create") == 0 ? 1u : 0u) << "round " << round;
    // Down again, so that the next round forks without a running manager.
    ASSERT_EQ(0, evm_uninit());
  }
  // Six rounds with at least five confirmed changes each; fewer would mean that the child had
  // hardly worked.
  EXPECT_GE(total, 30u);
}


// One byte changed in a node record's id, data or name, or its id replaced by
// another node's: that node is left out, the file as found is kept as ".old",
// no node is invented and every other node loads unchanged.
TEST_F(TreeTest, EveryDamagedByteCostsItsNodeOnly) {
  uint32_t tree = open(path_);
  uint32_t a = create(tree, tree, "A", "dir-a");
  uint32_t b = create(tree, tree, "B", "dir-b");
  uint32_t a1 = create(tree, a, "a1", "data-a1");
  uint32_t a2 = create(tree, a, "a2", "data-a2");
  uint32_t b1 = create(tree, b, "b1", "data-b1");
  create(tree, b, "b2", "data-b2");
  const std::string whole = shape(tree, tree);
  ASSERT_EQ(0, evm_close_tree(tree));
  const std::string original = kxtest::read_file(path_);
  // Finds where the record of a2 starts. 0 can mean "not found", since the header is there.
  uint64_t at = 0;
  for (const Rec& r : dump(path_)) {
    if (r.valid == 1 && r.id == a2) at = r.offset;
  }
  ASSERT_NE(0u, at);
  struct Change {
    std::string what;
    uint64_t offset;
    int value;  // the new byte; -1: the old one xored with 0xFF
  };
  std::vector<Change> changes;
  // Offsets within the record: the id at 8 with four bytes, the data behind the 92-byte head with
  // the seven of "data-a2", then the name at 92 + 7 = 99 with two.
  for (uint64_t k = 0; k < 4; ++k) changes.push_back({"id byte " + std::to_string(k), at + 8 + k, -1});
  for (uint64_t k = 0; k < 7; ++k) changes.push_back({"data byte " + std::to_string(k), at + 92 + k, -1});
  for (uint64_t k = 0; k < 2; ++k) changes.push_back({"name byte " + std::to_string(k), at + 99 + k, -1});
  // The ids here are small, so changing the lowest byte is enough to turn the id into another
  // node's.
  changes.push_back({"id of a sibling", at + 8, static_cast<int>(a1)});
  changes.push_back({"id of a node elsewhere", at + 8, static_cast<int>(b1)});
  const std::string without = "A=dir-a(a1=data-a1 ) B=dir-b(b1=data-b1 b2=data-b2 ) ";
  // "A=dir-a(a1=data-a1 ) " is 21 characters long, so the part for B is taken over as it stands.
  // This ties the expectation to the tree before the damage.
  ASSERT_EQ("A=dir-a(a1=data-a1 a2=data-a2 ) " + without.substr(21), whole);
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    std::string damaged = original;
    // XOR with 0xFF flips every bit, so the byte surely differs from before. Each round starts
    // from the original, so damage never adds up.
    damaged[c.offset] = static_cast<char>(c.value < 0 ? damaged[c.offset] ^ 0xFF : c.value);
    ASSERT_TRUE(kxtest::write_file(path_, damaged));
    ::unlink((path_ + ".old").c_str());
    tree = open(path_);
    EXPECT_EQ(without, shape(tree, tree));
    std::vector<uint32_t> ids = children(tree, a);
    EXPECT_EQ(std::vector<uint32_t>{a1}, ids);
    // b1 + 1 is b2, which was created right after b1.
    EXPECT_EQ(std::vector<uint32_t>({b1, b1 + 1}), children(tree, b));
    EXPECT_EQ(damaged, kxtest::read_file(path_ + ".old"));
    // The recovered tree must still take changes, and the save that follows must pass its check.
    EXPECT_NE(0u, create(tree, a, "a3", "data-a3"));
    EXPECT_EQ(0, em_get_critical_error());
    ASSERT_EQ(0, evm_close_tree(tree));
  }
}

}  // namespace tree_test
