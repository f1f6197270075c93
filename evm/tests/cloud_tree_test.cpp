// The cloud client's node tree: the 1,832-byte record, path lookup, the three
// sorts, listings from the tree and from replies, add, copy and move.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "evm/roam_case/rc_protocol.h"
#include "evm/roam_case/rc_tree.h"
#include "evm/tests/manager_fixture.h"
#include "evm/tree_manager/tree_manager.h"
#include "evm/tree_manager/tree_store.h"
#include "runtime/common/mempool.h"

namespace {

// Opens a fresh tree before each test and closes it while the manager is still running. All work
// on the tree is wrapped in em_call, and the helpers below return its result.
class CloudTree : public evmtest::ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    ASSERT_EQ(0, init());
    ASSERT_EQ(0, em_call([] { return rc_open_tree(7); }));
  }
  void TearDown() override {
    em_call([] { return rc_close_tree(); });
    ManagerTest::TearDown();
  }
  // A node under `dir` with a record of its kind and size.
  uint32_t add(const std::string& dir, const std::string& name, uint32_t is_dir, uint64_t size = 0,
               uint32_t mtime = 0) {
    uint32_t id = 0;
    // Creates the node the way a finished add or makedir action would, then looks it up by path
    // and kind to get its id. The add takes no size, so a size is written into the record
    // afterwards; a size of 0 leaves the record as the add made it.
    EXPECT_EQ(0, em_call([&] {
      rc_action* a = rc_new_action(is_dir ? RC_ACTION_MAKEDIR : RC_ACTION_ADD);
      a->is_dir = is_dir;
      // The root is the one directory that already ends in a slash, so it is dropped to avoid
      // "//name".
      std::string path = (dir == "/" ? "" : dir) + "/" + name;
      strcpy(a->remote_path, path.c_str());
      a->add.local_mtime = mtime;
      int r = rc_add_node_to_tree(a);
      if (r == 0) r = rc_get_tree_node_id(path.c_str(), is_dir, &id);
      if (r == 0 && size) {
        rc_node_info info;
        rc_read_node(id, &info);
        info.size = size;
        r = rc_write_node(id, &info);
      }
      rc_free_action(a);
      return r;
    }));
    return id;
  }
  std::vector<std::string> listing(const std::string& dir, uint32_t order, uint32_t start = 0, uint32_t max = 100,
                                   uint32_t from_end = 0, int* result = nullptr) {
    std::vector<std::string> names;
    // Looks the directory up and copies the names out before the list is freed. A caller that
    // passes `result` checks the code itself; otherwise anything but 0 fails the test.
    int r = em_call([&] {
      uint32_t node = 0;
      int rc = rc_get_tree_node_id(dir.c_str(), 1, &node);
      if (rc != 0) return rc;
      rc_file_list list{};
      rc = rc_get_file_list_in_tree(dir.c_str(), node, start, max, order, from_end, &list);
      for (uint32_t i = 0; i < list.num_entries; ++i) names.push_back(list.entries[i].name);
      rc_free_file_list(&list);
      return rc;
    });
    if (result) *result = r;
    else EXPECT_EQ(0, r);
    return names;
  }
  rc_node_info read(const std::string& path, uint32_t is_dir, int* result = nullptr) {
    // Stays all zero when the lookup fails, so a caller that expects an error must look at
    // `result` and not at the record.
    rc_node_info info{};
    int r = em_call([&] {
      uint32_t node = 0;
      int rc = rc_get_tree_node_id(path.c_str(), is_dir, &node);
      return rc ? rc : rc_read_node(node, &info);
    });
    if (result) *result = r;
    return info;
  }
  using V = std::vector<std::string>;
};

TEST(CloudRecord, FieldsAtTheirOffsets) {
  rc_node_info info{};
  // Numbers are stored low byte first, whatever the machine: the id's 0x04 is at offset 4, and the
  // size runs from 0x88 at 20 to 0x11 at 27. The local size is shifted by 32 bits, so its 0x99 is
  // the fifth byte, which puts the field's start at 44.
  info.node_id = 0x01020304;
  info.size = 0x1122334455667788ull;
  info.local_size = 0x99ull << 32;
  strcpy(info.local_path, "/l");
  strcpy(info.dcid, "d");
  info.gcid[0] = 0xAB;
  strcpy(info.server_node_id, "n");
  strcpy(info.section, "s");
  strcpy(info.thumbnail_url, "t");
  memset(info.url, 'u', sizeof info.url);  // unterminated: cut at the field's end
  uint8_t raw[RC_NODE_INFO_SIZE];
  rc_node_pack(&info, raw);
  EXPECT_EQ(raw[4], 0x04);
  EXPECT_EQ(raw[20], 0x88);
  EXPECT_EQ(raw[27], 0x11);
  EXPECT_EQ(raw[48], 0x99);
  EXPECT_EQ(raw[60], '/');
  EXPECT_EQ(raw[572], 'd');
  EXPECT_EQ(raw[656], 0xAB);
  EXPECT_EQ(raw[676], 'u');
  EXPECT_EQ(raw[1187], 0);
  EXPECT_EQ(raw[1188], 'n');
  EXPECT_EQ(raw[1320], 's');
  EXPECT_EQ(raw[1352], 't');
  // The rest of the record must be written as zeros, so that no stray memory gets into the store.
  for (uint32_t i = 1608; i < RC_NODE_INFO_SIZE; ++i) ASSERT_EQ(raw[i], 0) << i;
  rc_node_info back;
  rc_node_unpack(raw, &back);
  EXPECT_EQ(back.size, info.size);
  EXPECT_EQ(back.local_size, info.local_size);
  EXPECT_EQ(strlen(back.url), 511u);
}

TEST_F(CloudTree, RootAndLookup) {
  rc_node_info root = read("/", 1);
  EXPECT_EQ(root.is_dir, 1u);
  EXPECT_NE(root.node_id, 0u);
  int r = 0;
  read("/nothing", 0, &r);
  EXPECT_EQ(r, TRM_NOT_FOUND);
  // An empty path has no slash to split at, which is a different error from a path whose node is
  // missing.
  read("", 0, &r);
  EXPECT_EQ(r, RC_ERR_NO_DIR_PART);
  // A file and a directory of one name: asked for as a directory, the later one is found.
  add("/", "same", 0, 3);
  add("/", "same", 1);
  EXPECT_EQ(read("/same", 1, &r).is_dir, 1u);
  EXPECT_EQ(r, 0);
  // Size 3 shows that this is the file and not the directory of the same name.
  EXPECT_EQ(read("/same", 0, &r).size, 3u);
  add("/", "onlyfile", 0);
  read("/onlyfile", 1, &r);
  EXPECT_EQ(r, TRM_NOT_FOUND);
}

TEST_F(CloudTree, SortOrders) {
  // Directories come before files in all three orders. Order 1 puts the later time first (y with
  // 2, then x with 1), order 2 the larger size (x with 9, then y with 5), and order 0 goes by
  // name.
  add("/", "d", 1);
  add("/d", "b", 1);
  add("/d", "a", 1);
  add("/d", "x", 0, 9, 1);
  add("/d", "y", 0, 5, 2);
  EXPECT_EQ(listing("/d", 1), (V{"a", "b", "y", "x"}));
  // Stable: equal sizes keep their current order.
  EXPECT_EQ(listing("/d", 2), (V{"a", "b", "x", "y"}));
  // Moves b ahead of a by hand. Both directories have time 0, so order 1 keeps them as they now
  // stand, b before a, while order 0 goes by name and puts a first again.
  em_call([] {
    uint32_t dir = 0, b = 0;
    rc_get_tree_node_id("/d", 1, &dir);
    rc_get_tree_node_id("/d/b", 1, &b);
    return trm_move_up_impl(rc_get_tree_id(), b, 0xFFFFFFFFu);
  });
  EXPECT_EQ(listing("/d", 1), (V{"b", "a", "y", "x"}));
  EXPECT_EQ(listing("/d", 0), (V{"a", "b", "x", "y"}));
  rc_node_info d = read("/d", 1);
  EXPECT_EQ(d.num_dirs, 2u);
  EXPECT_EQ(d.num_files, 2u);
  // Windows from either end; a start past the end; an unknown order.
  EXPECT_EQ(listing("/d", 0, 1, 2), (V{"b", "x"}));
  EXPECT_EQ(listing("/d", 0, 0, 3, 1), (V{"y", "x", "b"}));
  int r = 0;
  // Four entries have indexes 0 to 3, so a start equal to the count is already out of range.
  listing("/d", 0, 4, 2, 0, &r);
  EXPECT_EQ(r, RC_ERR_BAD_INDEX);
  EXPECT_EQ(RC_ERR_EMPTY_ATTR, em_call([] { return rc_sort_nodes(rc_get_tree_id(), 3); }));
}

TEST_F(CloudTree, ListingRepliesFillTheDirectory) {
  add("/", "m", 1);
  add("/m", "old", 0);
  // Plays one page of a listing reply into the tree. The start index matters: a page that starts
  // at 0 replaces what the directory held, while a later page adds to it.
  auto store = [&](uint32_t start, std::vector<std::pair<std::string, uint64_t>> items) {
    return em_call([&] {
      rc_action* a = rc_new_action(RC_ACTION_LIST);
      strcpy(a->remote_path, "/m");
      strcpy(a->list.dcid, "dc");
      a->list.start_index = start;
      a->list.item_count = static_cast<uint32_t>(items.size());
      rc_list_item* pooled = nullptr;
      kx_malloc(static_cast<uint32_t>(items.size() * sizeof(rc_list_item)), &pooled);
      // kx_malloc hands out raw memory, so the items are cleared first and the fields not set
      // below read as zero or empty.
      memset(pooled, 0, items.size() * sizeof(rc_list_item));
      a->list.items = pooled;
      for (size_t i = 0; i < items.size(); ++i) {
        strcpy(pooled[i].name, items[i].first.c_str());
        pooled[i].size = items[i].second;
        pooled[i].revision = 3;
      }
      int r = rc_set_file_list_resp_to_tree(a);
      rc_free_action(a);
      return r;
    });
  };
  ASSERT_EQ(0, store(0, {{"p", 1}, {"q", 2}}));
  // "old" is gone, because the page that started at 0 did not name it.
  EXPECT_EQ(listing("/m", 0), (V{"p", "q"}));
  EXPECT_STREQ(read("/m", 1).dcid, "dc");
  // A second page adds and updates without deleting the others.
  ASSERT_EQ(0, store(2, {{"q", 20}, {"r", 3}}));
  // q was in both pages and is updated in place, from size 2 to 20, so there are three files and
  // not four.
  EXPECT_EQ(listing("/m", 0), (V{"p", "q", "r"}));
  EXPECT_EQ(read("/m/q", 0).size, 20u);
  EXPECT_EQ(read("/m", 1).num_files, 3u);
}

TEST_F(CloudTree, CopyDirectoryOverDirectoryAndMove) {
  add("/", "src", 1);
  add("/src", "inner", 1);
  add("/src/inner", "f", 0, 4);
  add("/", "dst", 1);
  add("/dst", "src", 1);
  add("/dst/src", "stale", 0);
  // Finds the source as a directory first, since both operations take its node id from the action.
  // A failed lookup is returned without touching the tree.
  auto op = [&](uint32_t type, const char* from, const char* to) {
    return em_call([&] {
      rc_action* a = rc_new_action(type);
      strcpy(a->remote_path, from);
      strcpy(a->dest_path, to);
      a->is_dir = 1;
      int r = rc_get_tree_node_id(from, 1, &a->node_id);
      if (r == 0) r = type == RC_ACTION_COPY ? rc_copy_node_in_tree(a) : rc_move_node_in_tree(a);
      rc_free_action(a);
      return r;
    });
  };
  ASSERT_EQ(0, op(RC_ACTION_COPY, "/src", "/dst/src"));
  // The copy replaces the directory that was there and does not merge with it: "stale" is gone,
  // and /dst still counts one directory.
  EXPECT_EQ(listing("/dst/src", 0), (V{"inner"}));
  EXPECT_EQ(listing("/dst/src/inner", 0), (V{"f"}));
  EXPECT_EQ(read("/dst/src/inner/f", 0).size, 4u);
  EXPECT_EQ(read("/dst", 1).num_dirs, 1u);
  // The source keeps its contents after a copy.
  EXPECT_EQ(listing("/src/inner", 0), (V{"f"}));
  // Moving renames and re-parents; the source's parent loses one.
  ASSERT_EQ(0, op(RC_ACTION_MOVE, "/src", "/dst/moved"));
  EXPECT_EQ(listing("/dst", 0), (V{"moved", "src"}));
  EXPECT_EQ(listing("/dst/moved/inner", 0), (V{"f"}));
  // Of src and dst only dst is left under the root.
  EXPECT_EQ(read("/", 1).num_dirs, 1u);
  // A target without a slash names no directory to copy into.
  EXPECT_EQ(RC_ERR_NO_DIR_PART, op(RC_ACTION_COPY, "/dst/moved", "nowhere"));
}

}  // namespace
