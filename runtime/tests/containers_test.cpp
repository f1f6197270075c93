/*
 * Drives the linked list, the red-black set and the map built on that set through their C-style
 * calls. Small integers cast to pointers stand in for elements, so no element needs memory of its
 * own. List and set tests run an operation, then hand the container to a checker that walks the
 * raw links and returns the values in order. An end node closes every structure; in a set it also
 * carries the root, the smallest and the largest node. Containers are initialised before use, and
 * the cases clear them because their nodes come from pools that outlive the local variable.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "runtime/common/errcode.h"
#include "runtime/common/list.h"
#include "runtime/common/set.h"
#include "testing/support/runtime_fixture.h"

namespace containers_test {

using kxtest::RuntimeTest;

void* word(intptr_t v) { return reinterpret_cast<void*>(v); }
intptr_t value(const void* p) { return reinterpret_cast<intptr_t>(p); }

// Compares instead of subtracting, so distant values cannot overflow into a wrong sign.
int by_value(const void* a, const void* b) {
  intptr_t x = value(a), y = value(b);
  return x < y ? -1 : x > y ? 1 : 0;
}
int by_value_desc(const void* a, const void* b) { return by_value(b, a); }

// Walks forward from the first node and backward from the sentinel's _pre_node, then compares both
// walks, so a wrong backward link fails even when the forward order looks right.
std::vector<intptr_t> contents(tagLIST* list) {
  std::vector<intptr_t> out;
  for (t_list_node* n = list_begin(list); n != list_end(list); n = n->_nxt_node) out.push_back(value(n->_data));
  // The backward links must agree.
  std::vector<intptr_t> back;
  for (t_list_node* n = list->_list_nil._pre_node; n != list_end(list); n = n->_pre_node) back.push_back(value(n->_data));
  std::reverse(back.begin(), back.end());
  EXPECT_EQ(out, back);
  EXPECT_EQ(out.size(), list_size(list));
  return out;
}

TEST_F(RuntimeTest, ListPushPopEraseAndTheSentinel) {
  tagLIST l;
  list_init(&l);
  void* e = word(99);
  // Popping an empty list reports success and overwrites the 99 with null, so a caller has to look
  // at the element, not the return code, to notice that nothing was there.
  EXPECT_EQ(0, list_pop(&l, &e));
  EXPECT_EQ(nullptr, e);
  for (intptr_t i = 1; i <= 3; ++i) ASSERT_EQ(0, list_push(&l, word(i)));
  // The new node goes in front of the given one: that is the node of 2, so 1, 2, 3 becomes 1, 9,
  // 2, 3.
  ASSERT_EQ(0, list_insert(&l, word(9), list_begin(&l)->_nxt_node));
  EXPECT_EQ((std::vector<intptr_t>{1, 9, 2, 3}), contents(&l));
  EXPECT_EQ(kx::ERASE_AT_END, list_erase(&l, list_end(&l)));
  EXPECT_EQ(4u, list_size(&l));
  // Takes out the 9; the pop that follows removes 1 from the front, which leaves 2, 3.
  ASSERT_EQ(0, list_erase(&l, list_begin(&l)->_nxt_node));
  ASSERT_EQ(0, list_pop(&l, &e));
  EXPECT_EQ(1, value(e));
  EXPECT_EQ((std::vector<intptr_t>{2, 3}), contents(&l));
  ASSERT_EQ(0, list_clear(&l));
  EXPECT_TRUE(contents(&l).empty());
  EXPECT_EQ(0u, list_size(nullptr));
}

TEST_F(RuntimeTest, ListCatAndSwapMoveNodesAndStayWellFormed) {
  tagLIST a, b;
  list_init(&a);
  list_init(&b);
  list_push(&a, word(1));
  list_push(&a, word(2));
  list_push(&b, word(3));
  list_push(&b, word(4));
  // Keeps the address of the node holding 3. After the concatenation it must be the third node of
  // a, which a copying implementation would fail.
  t_list_node* moved = list_begin(&b);
  ASSERT_EQ(0, list_cat_and_clear(&a, &b));
  EXPECT_EQ((std::vector<intptr_t>{1, 2, 3, 4}), contents(&a));
  EXPECT_TRUE(contents(&b).empty());
  EXPECT_EQ(moved, list_begin(&a)->_nxt_node->_nxt_node) << "nodes are moved, not copied";
  ASSERT_EQ(0, list_cat_and_clear(&a, &b));  // empty source: nothing happens
  EXPECT_EQ(4u, list_size(&a));

  // Here a holds four nodes and b none, so the swap has to cope with one side whose sentinel has
  // no neighbours.
  ASSERT_EQ(0, list_swap(&a, &b));
  EXPECT_TRUE(contents(&a).empty());
  EXPECT_EQ((std::vector<intptr_t>{1, 2, 3, 4}), contents(&b));
  list_push(&a, word(5));  // the emptied list still works
  EXPECT_EQ((std::vector<intptr_t>{5}), contents(&a));
  list_clear(&a);
  list_clear(&b);
}

// Checks the red-black rules, the parent links and the header links; returns
// the black height.
int check_subtree(kx_set* s, t_set_node* n, t_set_node* parent, const void* lo, const void* hi) {
  t_set_node* nil = set_end(s);
  // An empty subtree counts as one black level, so a single black node has black height 2.
  if (n == nil) return 1;
  EXPECT_EQ(parent, n->_parent);
  // The bounds are the values of the nearest ancestors on either side, and null at the root means
  // no limit. Passing them down catches a node that is in order with its parent but not with a
  // higher ancestor; the strict comparison rejects duplicates too.
  if (lo) {
    EXPECT_LT(by_value(lo, n->_data), 0);
  }
  if (hi) {
    EXPECT_GT(by_value(hi, n->_data), 0);
  }
  if (n->_color == KX_RB_RED) {
    // The end node stands in for missing children and counts as black here; check_set tests its
    // real colour.
    EXPECT_NE(KX_RB_RED, n->_left == nil ? KX_RB_BLACK : n->_left->_color) << "red node with red child";
    EXPECT_NE(KX_RB_RED, n->_right == nil ? KX_RB_BLACK : n->_right->_color) << "red node with red child";
  }
  int l = check_subtree(s, n->_left, n, lo, n->_data);
  int r = check_subtree(s, n->_right, n, n->_data, hi);
  EXPECT_EQ(l, r) << "black heights differ";
  return l + (n->_color == KX_RB_BLACK ? 1 : 0);
}

// Checks the end node first, then the tree below it, then the iteration order. In an empty set the
// three links of the end node must lead back to itself.
std::vector<intptr_t> check_set(kx_set* s) {
  t_set_node* nil = set_end(s);
  EXPECT_EQ(KX_RB_BLACK, nil->_color);
  EXPECT_EQ(nullptr, nil->_data);
  if (s->_size == 0) {
    EXPECT_EQ(nil, nil->_parent);
    EXPECT_EQ(nil, nil->_left);
    EXPECT_EQ(nil, nil->_right);
    return {};
  }
  EXPECT_EQ(KX_RB_BLACK, nil->_parent->_color) << "root is black";
  check_subtree(s, nil->_parent, nil, nullptr, nullptr);
  t_set_node* lo = nil->_parent;
  while (lo->_left != nil) lo = lo->_left;
  t_set_node* hi = nil->_parent;
  while (hi->_right != nil) hi = hi->_right;
  EXPECT_EQ(lo, nil->_left) << "leftmost link";
  EXPECT_EQ(hi, nil->_right) << "rightmost link";
  std::vector<intptr_t> out;
  // Comparing the number of visited nodes with _size exposes a successor step that skips or
  // repeats a node.
  for (t_set_node* n = set_begin(s); n != nil; n = successor(s, n)) out.push_back(value(n->_data));
  EXPECT_EQ(size_t(s->_size), out.size());
  return out;
}

// Counts the nodes on the longest path down, with 0 for an empty tree.
int height(kx_set* s, t_set_node* n) {
  if (n == set_end(s)) return 0;
  return 1 + std::max(height(s, n->_left), height(s, n->_right));
}

// Ascending keys are the worst case for a tree without rebalancing, which would become a chain
// 1000 nodes deep.
TEST_F(RuntimeTest, SetStaysBalancedUnderAscendingInserts) {
  kx_set s;
  set_init(&s, by_value);
  for (intptr_t i = 1; i <= 1000; ++i) {
    ASSERT_EQ(0, set_insert_node(&s, word(i)));
    // Each new key is the largest so far, so the rightmost link has to follow on every insert, not
    // just at the end.
    EXPECT_EQ(i, value(set_end(&s)->_right->_data));
  }
  check_set(&s);
  // A red-black tree of n nodes is at most 2 log2(n + 1) high, about 19.9 for 1000 nodes, so 21
  // leaves a little room.
  EXPECT_LE(height(&s, set_end(&s)->_parent), 2 * 10 + 1);  // 2 log2(1001)
  EXPECT_EQ(set_end(&s), successor(&s, set_end(&s)->_right)) << "after the last comes the end";
  set_clear(&s);
  check_set(&s);
}

TEST_F(RuntimeTest, SetMatchesAModelUnderRandomInsertsAndErases) {
  kx_set s;
  set_init(&s, by_value);
  std::set<intptr_t> model;
  // The fixed seed makes a failure repeatable. With 500 possible keys over 6000 steps, duplicate
  // inserts and erases of absent keys both come up, and the return code is compared with the model
  // each time.
  std::mt19937 rng(7);
  for (int step = 0; step < 6000; ++step) {
    intptr_t v = intptr_t(rng() % 500);
    // Two of the three outcomes insert, which keeps the set well filled while nodes keep being
    // erased.
    switch (rng() % 3) {
      case 0:
      case 1: {
        int rc = set_insert_node(&s, word(v));
        EXPECT_EQ(model.insert(v).second ? 0 : kx::DUPLICATE_KEY, rc);
        break;
      }
      default: {
        int rc = set_erase_node(&s, word(v));
        EXPECT_EQ(model.erase(v) ? 0 : kx::KEY_NOT_FOUND, rc);
      }
    }
    // A full check walks the whole tree, so it runs at steps 0, 97, 194 and so on up to 5917; the
    // check after the loop covers the remaining steps.
    if (step % 97 == 0) {
      ASSERT_EQ(std::vector<intptr_t>(model.begin(), model.end()), check_set(&s));
    }
  }
  EXPECT_EQ(std::vector<intptr_t>(model.begin(), model.end()), check_set(&s));
  void* found = nullptr;
  set_find_node(&s, word(1000), &found);
  EXPECT_EQ(nullptr, found);
  set_clear(&s);
}

TEST_F(RuntimeTest, SetEraseOfATwoChildNodeKeepsOtherIteratorsValid) {
  kx_set s;
  set_init(&s, by_value);
  for (intptr_t v : {50, 30, 70, 20, 40, 60, 80, 65}) set_insert_node(&s, word(v));
  t_set_node* z;
  set_find_iterator(&s, word(50), &z);
  ASSERT_NE(set_end(&s), z->_left);
  ASSERT_NE(set_end(&s), z->_right);
  // Records which node holds each value. An erase that copied the next value, 60, into z and freed
  // the other node would be caught, because 60 would then live at a different address.
  std::map<intptr_t, t_set_node*> before;
  for (t_set_node* n = set_begin(&s); n != set_end(&s); n = successor(&s, n)) before[value(n->_data)] = n;

  // The call returns the size after the removal: eight elements less one.
  EXPECT_EQ(7u, set_erase_it_without_free(&s, z));
  EXPECT_EQ(word(50), z->_data) << "the unlinked node is z itself";
  for (auto [v, node] : before) {
    if (v == 50) continue;
    t_set_node* it;
    set_find_iterator(&s, word(v), &it);
    EXPECT_EQ(node, it) << "element " << v << " kept its node";
    EXPECT_EQ(v, value(node->_data));
  }
  EXPECT_EQ((std::vector<intptr_t>{20, 30, 40, 60, 65, 70, 80}), check_set(&s));
  // z was unlinked without being freed: hand it back to the pool ourselves.
  set_insert_node(&s, word(50));
  set_erase_node(&s, word(50));
  EXPECT_EQ(kx::ERASE_AT_END, set_erase_iterator(&s, set_end(&s)));
  set_clear(&s);
  // set_clear reaches only linked nodes, so z has to be freed separately, once, and after its last
  // use.
  mpool_free_slip(gp_setslab, z);
}

TEST_F(RuntimeTest, MapKeepsTheFirstValueAndFindsByKey) {
  kx_map m;
  map_init(&m, by_value);
  kx_pair p{word(5), word(500)};
  ASSERT_EQ(0, map_insert_node(&m, &p));
  kx_pair dup{word(5), word(999)};
  EXPECT_EQ(kx::DUPLICATE_KEY, map_insert_node(&m, &dup));
  void* v = nullptr;
  map_find_node(&m, word(5), &v);
  EXPECT_EQ(500, value(v));
  // Starts from a non-null value to prove that a failed lookup clears the output; the return code
  // is 0 for a miss as well.
  v = word(1);
  EXPECT_EQ(0, map_find_node(&m, word(6), &v));
  EXPECT_EQ(nullptr, v);
  t_set_node* it;
  map_find_iterator(&m, word(6), &it);
  EXPECT_EQ(map_end(&m), it);
  set_find_iterator(&m._set, word(5), &it);  // set calls on a map take the key
  EXPECT_EQ(500, value(map_pair(it)->_value));
  EXPECT_EQ(kx::KEY_NOT_FOUND, map_erase_node(&m, word(6)));
  EXPECT_EQ(kx::ERASE_AT_END, map_erase_iterator(&m, map_end(&m)));
  EXPECT_EQ(0, map_erase_node(&m, word(5)));
  EXPECT_EQ(0u, map_size(&m));
  for (intptr_t k = 0; k < 3000; ++k) {  // beyond the pair pool's preset blocks
    // The pair is a local that is gone by the next round, while the keys are read back after the
    // loop, so the map has to keep its own copy.
    kx_pair q{word(k), word(k * 2)};
    ASSERT_EQ(0, map_insert_node(&m, &q));
  }
  std::vector<intptr_t> keys;
  for (t_set_node* n = map_begin(&m); n != map_end(&m); n = successor(&m._set, n)) keys.push_back(value(map_pair(n)->_key));
  EXPECT_EQ(3000u, keys.size());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(0, map_clear(&m));
  EXPECT_EQ(0u, map_size(&m));
}

// Two maps with opposite orders work at the same time. A comparator kept in shared state rather
// than in each map would send a search down the wrong branch, and the lookup right after an insert
// would miss.
TEST_F(RuntimeTest, MapsOnTwoThreadsNeverMixComparators) {
  auto run = [](kx_compare_fn cmp, bool ascending) {
    kx_map m;
    map_init(&m, cmp);
    std::mt19937 rng(ascending ? 1 : 2);
    for (int i = 0; i < 3000; ++i) {
      intptr_t k = intptr_t(rng() % 400);
      kx_pair p{word(k), word(k)};
      // The result is ignored because repeated keys are expected among 400 values. Key and value
      // are equal, so the lookup holds whether the pair is new or an earlier one was kept.
      map_insert_node(&m, &p);
      void* v;
      map_find_node(&m, word(k), &v);
      ASSERT_EQ(k, value(v));
      if (i % 3 == 0) map_erase_node(&m, word(intptr_t(rng() % 400)));
    }
    std::vector<intptr_t> keys;
    for (t_set_node* n = map_begin(&m); n != map_end(&m); n = successor(&m._set, n)) keys.push_back(value(map_pair(n)->_key));
    if (ascending) {
      EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    } else {
      // Reading the keys backwards turns the descending order into an ascending one that is_sorted
      // accepts.
      EXPECT_TRUE(std::is_sorted(keys.rbegin(), keys.rend()));
    }
    map_clear(&m);
  };
  std::thread a(run, by_value, true), b(run, by_value_desc, false);
  // Both threads must finish before the test returns, since destroying a joinable std::thread ends
  // the process.
  a.join();
  b.join();
}

}  // namespace
