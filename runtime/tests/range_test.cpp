/*
 * Checks lists of unit ranges: sorted runs of index and count that never touch or overlap, plus
 * the conversions between byte positions and units. Tables give each operation small inputs with
 * the exact runs expected, and runs() checks links, count and order whenever it reads a list. The
 * last test drives thousands of random operations and compares the list with a plain array of
 * bits. List nodes come from the range module's pools, whose sizes are read from the settings
 * store, so settings come up first and go down last.
 */
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "runtime/common/errcode.h"
#include "runtime/common/range.h"
#include "runtime/common/settings.h"
#include "testing/support/runtime_fixture.h"

namespace {

using Runs = std::vector<std::pair<uint32_t, uint32_t>>;

class RangeTest : public kxtest::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    ASSERT_EQ(0, settings_initialize());
    ASSERT_EQ(0, init_range_module());
  }
  void TearDown() override {
    // Nodes have to go back while the pool still exists, so the lists are cleared before the
    // module ends.
    for (kx_range_list& l : lists_) range_list_clear(&l);
    uninit_range_module();
    settings_uninitialize();
    RuntimeTest::TearDown();
  }
  // A list cleared at tear-down, filled with the given runs.
  kx_range_list* list(const Runs& runs = {}) {
    // Growing a deque at its end does not move its elements, so pointers returned earlier stay
    // valid.
    kx_range_list* l = &lists_.emplace_back();
    range_list_init(l);
    for (auto [i, n] : runs) {
      kx_range r{i, n};
      EXPECT_EQ(0, range_list_add_range(l, &r, nullptr, nullptr));
    }
    return l;
  }

 private:
  std::deque<kx_range_list> lists_;  // stable addresses
};

// The runs of a list, checking both link directions, the count and the
// invariant: sorted, disjoint, non-adjacent, no empty node.
Runs runs(const kx_range_list* l) {
  Runs out;
  const kx_range_node* prev = nullptr;
  for (const kx_range_node* n = l->_head_node; n; n = n->_next_node) {
    EXPECT_EQ(prev, n->_prev_node);
    EXPECT_NE(0u, n->_num);
    if (prev) {
      // Added in 64 bits because index plus count can pass 32 bits. The strict comparison also
      // rejects runs that merely touch: {0, 4} and {4, 4} have to be stored as {0, 8}.
      EXPECT_LT(uint64_t(prev->_index) + prev->_num, n->_index) << "runs touch or overlap";
    }
    out.emplace_back(n->_index, n->_num);
    prev = n;
  }
  // For an empty list both are null; otherwise the tail must be the last node the walk reached.
  EXPECT_EQ(prev, l->_tail_node);
  EXPECT_EQ(out.size(), range_list_size(l));
  return out;
}

kx_range R(uint32_t i, uint32_t n) { return kx_range{i, n}; }

TEST_F(RangeTest, AddMergesRunsThatTouchOrOverlap) {
  struct Case {
    Runs adds;
    Runs want;
  };
  const Case cases[] = {
      {{{0, 4}, {4, 4}}, {{0, 8}}},
      {{{10, 2}, {5, 3}}, {{5, 3}, {10, 2}}},
      {{{10, 2}, {5, 3}, {6, 5}}, {{5, 7}}},
      {{{0, 2}, {4, 2}, {8, 2}, {1, 8}}, {{0, 10}}},       // one add swallows several runs
      {{{5, 5}, {2, 3}}, {{2, 8}}},                        // starts before a run and reaches it
      {{{5, 5}, {6, 2}}, {{5, 5}}},                        // already covered
      {{{5, 1}, {0, 0}, {9, 0}}, {{5, 1}}},                // empty ranges add nothing
      {{{0, 2}, {20, 2}, {10, 2}}, {{0, 2}, {10, 2}, {20, 2}}},
  };
  // In the case that swallows several runs, {1, 8} covers units 1 to 8. It reaches into {0, 2} and
  // {8, 2} and takes in {4, 2}, so units 0 to 9 end up in one node.
  for (const Case& c : cases) {
    kx_range_list* l = list(c.adds);
    EXPECT_EQ(c.want, runs(l));
  }
}

TEST_F(RangeTest, AddReportsTheNodeHoldingTheFirstUnit) {
  kx_range_list* l = list({{10, 2}, {20, 2}});
  kx_range_node* got = nullptr;
  // Units 8 to 10 reach into {10, 2}, so that run grows down to 8 and becomes {8, 4}. The reported
  // node is the merged one.
  kx_range r = R(8, 3);
  ASSERT_EQ(0, range_list_add_range(l, &r, nullptr, &got));
  ASSERT_NE(nullptr, got);
  EXPECT_EQ(8u, got->_index);
  EXPECT_EQ(4u, got->_num);
  // A hint past the range still finds the right place.
  kx_range_node* tail = l->_tail_node;
  r = R(0, 1);
  // The tail lies behind the place for unit 0. A hint is only a starting point and may not change
  // the result.
  ASSERT_EQ(0, range_list_add_range(l, &r, tail, &got));
  EXPECT_EQ((Runs{{0, 1}, {8, 4}, {20, 2}}), runs(l));
  EXPECT_EQ(l->_head_node, got);
  EXPECT_EQ(kx::INVALID_ARGUMENT, range_list_add_range(nullptr, &r, nullptr, nullptr));
}

TEST_F(RangeTest, DeleteCutsSplitsAndDropsRuns) {
  struct Case {
    Runs start;
    kx_range del;
    Runs want;
  };
  const Case cases[] = {
      {{{0, 8}}, R(2, 2), {{0, 2}, {4, 4}}},
      {{{0, 2}, {4, 4}}, R(0, 8), {}},
      {{{0, 8}}, R(0, 3), {{3, 5}}},
      {{{0, 8}}, R(5, 3), {{0, 5}}},
      {{{0, 8}}, R(5, 10), {{0, 5}}},
      {{{2, 2}, {6, 2}, {10, 4}}, R(3, 8), {{2, 1}, {11, 3}}},
      {{{2, 2}, {6, 2}}, R(4, 2), {{2, 2}, {6, 2}}},  // falls in a gap
      {{{2, 2}}, R(9, 2), {{2, 2}}},                   // past the tail
      {{{2, 2}}, R(0, 0), {{2, 2}}},
  };
  // Removing {3, 8} takes units 3 to 10: it cuts {2, 2} to one unit, drops {6, 2} and leaves {11,
  // 3} of {10, 4}. A cut inside one run, as with {2, 2} from {0, 8}, needs a second node.
  for (const Case& c : cases) {
    kx_range_list* l = list(c.start);
    ASSERT_EQ(0, range_list_delete_range(l, &c.del, nullptr, nullptr));
    EXPECT_EQ(c.want, runs(l)) << c.del._index << "+" << c.del._num;
  }
}

TEST_F(RangeTest, ListWideAddDeleteCopyAndIntersect) {
  kx_range_list* a = list({{0, 4}, {10, 4}, {20, 4}});
  // a holds units 0-3, 10-13 and 20-23; b holds 2-11, 22 and 30-31. The results below follow from
  // these.
  kx_range_list* b = list({{2, 10}, {22, 1}, {30, 2}});

  kx_range_list* sum = list();
  ASSERT_EQ(0, range_list_cp_range_list(a, sum));
  ASSERT_EQ(0, range_list_add_range_list(sum, b));
  EXPECT_EQ((Runs{{0, 14}, {20, 4}, {30, 2}}), runs(sum));

  // The {99, 1} is there to be lost: a copy replaces what the target held.
  kx_range_list* diff = list({{99, 1}});
  ASSERT_EQ(0, range_list_cp_range_list(a, diff));
  // Taking out 22 splits {20, 4}, which leaves {20, 2} and {23, 1}.
  ASSERT_EQ(0, range_list_delete_range_list(diff, b));
  EXPECT_EQ((Runs{{0, 2}, {12, 2}, {20, 2}, {23, 1}}), runs(diff));

  // The old content of the result list must not show up in the overlap either.
  kx_range_list* both = list({{50, 5}});
  ASSERT_EQ(0, get_range_list_overlap_list(a, b, both));
  EXPECT_EQ((Runs{{2, 2}, {10, 2}, {22, 1}}), runs(both));
  // The result may be one of the inputs.
  ASSERT_EQ(0, get_range_list_overlap_list(a, b, a));
  EXPECT_EQ((Runs{{2, 2}, {10, 2}, {22, 1}}), runs(a));
  EXPECT_EQ(-1, get_range_list_overlap_list(a, nullptr, both));
  EXPECT_EQ(-1, get_range_list_overlap_list(a, b, nullptr));
}

TEST_F(RangeTest, AdjustKeepsOnlyUnitsBothCover) {
  kx_range_list* a = list({{0, 10}});
  ASSERT_EQ(0, range_list_adjust(a, list({{2, 3}, {6, 2}})));
  EXPECT_EQ((Runs{{2, 3}, {6, 2}}), runs(a));

  kx_range_list* whole = list({{0, 10}});
  // This sets adjust apart from a plain overlap: with an empty second list the first one is left
  // whole, not emptied.
  ASSERT_EQ(0, range_list_adjust(whole, list()));
  EXPECT_EQ((Runs{{0, 10}}), runs(whole));  // an empty other list changes nothing

  // The list holds 0-2, 5-14, 20-21 and 30-34; the other holds 1-5, 8 and 12-20. What they share
  // is 1-2, 5, 8, 12-14 and 20, and {30, 5} falls away because the other list ends before it.
  kx_range_list* c = list({{0, 3}, {5, 10}, {20, 2}, {30, 5}});
  ASSERT_EQ(0, range_list_adjust(c, list({{1, 5}, {8, 1}, {12, 9}})));
  EXPECT_EQ((Runs{{1, 2}, {5, 1}, {8, 1}, {12, 3}, {20, 1}}), runs(c));
}

TEST_F(RangeTest, QuestionsAboutOneRange) {
  kx_range_list* l = list({{4, 4}, {12, 2}});
  // is_head_relevant
  kx_range r = R(5, 2);
  // The answer is 0 here because the run holding unit 5 goes on to 7, past the range's end at 6.
  EXPECT_EQ(0, range_list_is_head_relevant(l, &r));
  r = R(5, 3);
  // Now range and run both end at unit 7: the first unit is held and nothing follows, which gives
  // 1.
  EXPECT_EQ(1, range_list_is_head_relevant(l, &r));
  r = R(2, 4);
  // Unit 2 itself is not held, so the answer is 2 although later units of the range are.
  EXPECT_EQ(2, range_list_is_head_relevant(l, &r));
  r = R(5, 0);
  EXPECT_EQ(0, range_list_is_head_relevant(l, &r));
  EXPECT_EQ(0, range_list_is_head_relevant(l, nullptr));

  struct Case {
    kx_range r;
    int relevant, include;
    kx_range overlap;
  };
  // {7, 6} covers units 7 to 12 and meets both runs. The first overlap is only unit 7, and the gap
  // keeps the range from being included.
  const Case cases[] = {
      {R(0, 4), 0, 0, R(0, 0)},   {R(0, 5), 1, 0, R(4, 1)},  {R(5, 2), 1, 1, R(5, 2)},
      {R(7, 6), 1, 0, R(7, 1)},   {R(8, 4), 0, 0, R(0, 0)},  {R(12, 2), 1, 1, R(12, 2)},
      {R(13, 9), 1, 0, R(13, 1)}, {R(4, 0), 0, 0, R(0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.r._index << "+" << c.r._num);
    EXPECT_EQ(c.relevant, range_list_is_relevant(l, &c.r));
    EXPECT_EQ(c.include, range_list_is_include(l, &c.r));
    // The preset of 99 shows that a range without overlap is written as {0, 0} rather than left
    // alone.
    kx_range got = R(99, 99);
    kx_range_node* n = range_list_get_first_overlap_range(&got, l, &c.r);
    EXPECT_EQ(c.overlap._index, got._index);
    EXPECT_EQ(c.overlap._num, got._num);
    EXPECT_EQ(c.relevant == 1, n != nullptr);
  }
  EXPECT_EQ(0, range_list_is_relevant(nullptr, &r));
  EXPECT_EQ(0, range_list_is_include(l, nullptr));

  kx_range o = R(9, 9);
  // 0 to 9 and 10 to 14 touch but share no unit, so the overlap has count 0. Moved to start at 8,
  // the second range shares 8 and 9.
  kx_range a = R(0, 10), b = R(10, 5);
  relevant_range(&o, &a, &b);
  EXPECT_EQ(0u, o._num);
  b = R(8, 5);
  relevant_range(&o, &a, &b);
  EXPECT_EQ(8u, o._index);
  EXPECT_EQ(2u, o._num);
}

TEST_F(RangeTest, ContainmentBothWays) {
  struct Case {
    Runs a, b;
    int want;
  };
  // The first list has to hold every unit of the second. {12, 4} ends at unit 15, one past the run
  // {10, 5}, while an empty second list is contained in anything.
  const Case cases[] = {
      {{{0, 10}}, {{2, 3}, {6, 2}}, 1},
      {{{0, 5}, {6, 5}}, {{4, 3}}, 0},  // spans a gap
      {{{0, 5}}, {}, 1},
      {{}, {{1, 1}}, 0},
      {{{0, 5}, {10, 5}}, {{1, 1}, {12, 3}}, 1},
      {{{0, 5}, {10, 5}}, {{1, 1}, {12, 4}}, 0},
  };
  for (const Case& c : cases) {
    kx_range_list* a = list(c.a);
    kx_range_list* b = list(c.b);
    EXPECT_EQ(c.want, range_list_is_contained(a, b));
    // A second way to the same answer, held to the same table.
    EXPECT_EQ(c.want, range_list_is_contained2(a, b));
  }
}

TEST_F(RangeTest, NodeWalksAndPicks) {
  kx_range_list* l = list({{1, 2}, {5, 7}, {20, 7}, {30, 1}});
  kx_range_node* n = nullptr;
  EXPECT_EQ(7u, range_list_get_max_node(l, &n));
  EXPECT_EQ(5u, n->_index);  // the first of equals
  // {5, 7} holds unit 6 but starts before it, so the walk passes on to the run at 20.
  ASSERT_EQ(0, range_list_get_lasted_node(l, 6, &n));
  EXPECT_EQ(20u, n->_index);
  // The last run starts at 30, so nothing is left from 31 on and the node comes back null.
  ASSERT_EQ(0, range_list_get_lasted_node(l, 31, &n));
  EXPECT_EQ(nullptr, n);
  EXPECT_EQ(17u, range_list_get_total_num(l));

  ASSERT_EQ(0, range_list_get_tail_node(l, &n));
  EXPECT_EQ(30u, n->_index);
  // n is both the start and the result. The tail has no successor, so it becomes null, and a null
  // start gives null as well.
  ASSERT_EQ(0, range_list_get_next_node(l, n, &n));
  EXPECT_EQ(nullptr, n);
  ASSERT_EQ(0, range_list_get_next_node(l, nullptr, &n));
  EXPECT_EQ(nullptr, n);

  kx_range_list* empty = list();
  EXPECT_EQ(0u, range_list_get_max_node(empty, &n));
  EXPECT_EQ(nullptr, n);
  EXPECT_EQ(0u, range_list_get_rand_node(empty, &n));
  EXPECT_EQ(nullptr, n);
  std::set<uint32_t> picked;
  // With an even choice among 4 nodes, the chance that 200 picks skip a given one is 0.75 to the
  // power 200, which is practically nil.
  for (int i = 0; i < 200; ++i) {
    const uint32_t num = range_list_get_rand_node(l, &n);
    ASSERT_NE(nullptr, n);
    EXPECT_EQ(n->_num, num);
    picked.insert(n->_index);
  }
  EXPECT_EQ((std::set<uint32_t>{1, 5, 20, 30}), picked);  // every node can come up
}

TEST_F(RangeTest, EraseNeverTakesTheCountBelowZero) {
  kx_range_list* l = list({{1, 1}});
  // Puts the count out of step with the one node still linked, so that erase has to stop at 0
  // instead of counting below it.
  l->_node_size = 0;
  ASSERT_EQ(0, range_list_erase(l, l->_head_node));
  EXPECT_EQ(0u, range_list_size(l));
  EXPECT_EQ(nullptr, l->_head_node);
  EXPECT_EQ(nullptr, l->_tail_node);
}

TEST_F(RangeTest, PooledListRecords) {
  kx_range_list* l = nullptr;
  // The record comes from a pool and needs range_list_init before use. Its nodes are cleared
  // before the record goes back, as they are separate allocations.
  ASSERT_EQ(0, alloc_range_list(&l));
  range_list_init(l);
  kx_range r = R(3, 3);
  ASSERT_EQ(0, range_list_add_range(l, &r, nullptr, nullptr));
  EXPECT_EQ((Runs{{3, 3}}), runs(l));
  range_list_clear(l);
  EXPECT_EQ(0, free_range_list(l));
}

TEST_F(RangeTest, RunsNearTheTopOfTheUnitSpace) {
  kx_range_list* l = list({{0, 0xFFFFFFFFu}});
  // Index plus count is 0x100000010, which does not fit in 32 bits. Computed there it would wrap
  // to 0x10 and the range would seem to end before it starts.
  kx_range r = R(0xFFFFFFF0u, 0x20);
  ASSERT_EQ(0, range_list_add_range(l, &r, nullptr, nullptr));
  EXPECT_EQ((Runs{{0, 0xFFFFFFFFu}}), runs(l));
  r = R(0xFFFFFFF0u, 0x20);
  ASSERT_EQ(0, range_list_delete_range(l, &r, nullptr, nullptr));
  // The deletion reaches the end of the list, so only the units below 0xFFFFFFF0 remain.
  EXPECT_EQ((Runs{{0, 0xFFFFFFF0u}}), runs(l));
  // Here the end is exactly 2 to the power 32, which would wrap to 0. The list holds the start of
  // the range but not its last units.
  r = R(0x80000000u, 0x80000000u);
  EXPECT_EQ(1, range_list_is_relevant(l, &r));
  EXPECT_EQ(0, range_list_is_include(l, &r));
}

TEST_F(RangeTest, UnitSizeAndPoolSizesComeFromSettings) {
  // The fixture already started the module with the defaults. Settings are read only at init, so
  // it has to be stopped first.
  uninit_range_module();
  char text[256] = "";
  // Read at init: a value set before wins, a missing key is stored with its default.
  ASSERT_EQ(0, settings_set_int_item("range.data_unit_size", 32768));
  ASSERT_EQ(0, init_range_module());
  EXPECT_EQ(32768u, get_data_unit_size());
  // One byte more than a unit needs a second one.
  EXPECT_EQ(2u, compute_unit_num(32769));
  kx_range r{};
  // Byte 32768 is the first byte of unit 1 when units are 32768 bytes long.
  pos_length_to_range(&r, 32768, 1, 100000);
  EXPECT_EQ(1u, r._index);
  // A file size of 0 means unknown, so the full unit is counted.
  EXPECT_EQ(32768u, range_to_length(&r, 0));
  ASSERT_EQ(0, settings_get_str_item("range.min_range_node_num", text));
  EXPECT_STREQ("4096", text);
  ASSERT_EQ(0, settings_get_str_item("range.min_range_list_num", text));
  EXPECT_STREQ("256", text);
  uninit_range_module();

  // A zero unit would divide by zero later: refused at init.
  ASSERT_EQ(0, settings_set_int_item("range.data_unit_size", 0));
  EXPECT_EQ(kx::INVALID_ARGUMENT, init_range_module());
  ASSERT_EQ(0, settings_set_int_item("range.data_unit_size", 16384));
  // Also sets the pool small for the check below; the unit size has to be valid again for init to
  // succeed.
  ASSERT_EQ(0, settings_set_int_item("range.min_range_node_num", 2));
  ASSERT_EQ(0, init_range_module());
  // Beyond its two blocks the node pool lends from the general pool.
  kx_range_list* l = list({{0, 1}, {2, 1}, {4, 1}, {6, 1}, {8, 1}});
  EXPECT_EQ(5u, range_list_size(l));
  // The module is stopped next, so the nodes must be returned now and not at tear-down.
  range_list_clear(l);

  // Without the settings store the module cannot start.
  uninit_range_module();
  settings_uninitialize();
  EXPECT_NE(0, init_range_module());
  // Brings both back up in order, because TearDown stops them once more.
  ASSERT_EQ(0, settings_initialize());
  ASSERT_EQ(0, init_range_module());
}

TEST_F(RangeTest, ByteConversions) {
  const uint64_t U = 16384;
  EXPECT_EQ(U, get_data_unit_size());
  EXPECT_EQ(2u, compute_unit_num(16385));
  EXPECT_EQ(0u, compute_unit_num(0));
  EXPECT_EQ(1u, compute_unit_num(U));
  // The last index times the unit size goes far beyond 32 bits, so the position has to be computed
  // in 64.
  EXPECT_EQ(0x100000000ull * U, get_data_pos_from_index(0xFFFFFFFFu) + U);

  struct Len {
    kx_range r;
    uint64_t file_size, want;
  };
  // With 16384-byte units, unit 2 starts at 32768, which leaves 7232 of 40000 bytes. Unit 3 starts
  // at 49152, past the end, and counts 0 instead of a wrapped difference.
  const Len lens[] = {
      {R(2, 1), 40000, 7232},
      {R(2, 1), 0, U},                          // unknown size
      {R(0, 3), 40000, 40000},
      {R(3, 1), 40000, 0},                      // starts past the end
      {R(300000, 2), 5000000000ull, 2 * U},     // beyond 4 GiB
      {R(305175, 2), 5000000000ull, 5000000000ull - 305175 * U},
  };
  for (const Len& c : lens) EXPECT_EQ(c.want, range_to_length(&c.r, c.file_size)) << c.r._index;

  // one is the range of units touched and two the range of units fully covered. Bytes 16383 and
  // 16384 touch units 0 and 1 but fill neither, so two has count 0. A short last unit counts as
  // full when the bytes reach the file's end: 1 to 40000 of 40001 gives {1, 2}.
  struct Pos {
    uint64_t pos, len, size;
    kx_range one, two;
  };
  const Pos poss[] = {
      {16383, 2, 100000, R(0, 2), R(1, 0)},
      {1, 40000, 40001, R(0, 3), R(1, 2)},
      {0, 0, 100000, R(0, 0), R(0, 0)},              // zero length
      {20000, 0, 100000, R(0, 0), R(0, 0)},
      {100000, 5, 100000, R(0, 0), R(0, 0)},         // at the end
      {0, ~0ull, 40000, R(0, 3), R(0, 3)},           // "everything" cut at the size
      {U, U, 10 * U, R(1, 1), R(1, 1)},
      {4 * 0x100000000ull * 1000, U, ~0ull, R(uint32_t(4 * 0x100000000ull * 1000 / U), 1),
       R(uint32_t(4 * 0x100000000ull * 1000 / U), 1)},
  };
  for (const Pos& c : poss) {
    SCOPED_TRACE(testing::Message() << c.pos << "," << c.len << "," << c.size);
    kx_range got = R(7, 7);
    ASSERT_EQ(0, pos_length_to_range(&got, c.pos, c.len, c.size));
    EXPECT_EQ(c.one._index, got._index);
    EXPECT_EQ(c.one._num, got._num);
    got = R(7, 7);
    ASSERT_EQ(0, pos_length_to_range2(&got, c.pos, c.len, c.size));
    EXPECT_EQ(c.two._num, got._num);
    // For an empty result only the count is fixed, so its index is not compared.
    if (c.two._num) {
      EXPECT_EQ(c.two._index, got._index);
    }
  }
}

// A unit-by-unit model of a list over a small space, so runs meet often.
constexpr uint32_t kSpace = 160;
using Model = std::vector<bool>;

Model model_of(const kx_range_list* l) {
  Model m(kSpace, false);
  for (const kx_range_node* n = l->_head_node; n; n = n->_next_node) {
    // at() throws if a run leaves the 160 units, so a stray node cannot write outside the model.
    for (uint32_t u = n->_index; u < n->_index + n->_num; ++u) m.at(u) = true;
  }
  return m;
}

TEST_F(RangeTest, RandomOperationsAgreeWithAUnitModel) {
  // A fixed seed repeats the same operations on each run, so a failure can be traced by its
  // operation number.
  std::mt19937 rng(20240521);
  auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
  auto random_range = [&] {
    uint32_t i = pick(0, kSpace - 1);
    // The count may be 0, which tests empty ranges, and never takes the range past the last unit.
    return R(i, pick(0, std::min<uint32_t>(24, kSpace - i)));
  };
  auto random_node = [&](kx_range_list* l) -> kx_range_node* {
    kx_range_node* n = l->_head_node;
    // Taking as many steps as there are nodes runs off the end and gives null, so this also tries
    // a call without a hint.
    for (uint32_t k = pick(0, range_list_size(l)); n && k; --k) n = n->_next_node;
    return n;
  };
  kx_range_list* l = list();
  kx_range_list* other = list();
  kx_range_list* both = list();
  Model m(kSpace, false);
  kx_range_node* hint = nullptr;

  for (int op = 0; op < 10000; ++op) {
    SCOPED_TRACE(op);
    const uint32_t kind = pick(0, 9);
    kx_range r = random_range();
    // Hints: the previous result or any node of the list, also past the range.
    kx_range_node* h = pick(0, 1) ? hint : random_node(l);
    // Kinds 0 to 3 add, 4 to 6 delete, 7 adjusts, 8 adds or deletes a whole list and 9 only
    // compares, so the list keeps changing size both ways.
    if (kind <= 3) {
      ASSERT_EQ(0, range_list_add_range(l, &r, h, &hint));
      for (uint32_t u = r._index; u < r._index + r._num; ++u) m[u] = true;
      if (r._num) {
        ASSERT_NE(nullptr, hint);
        // After a non-empty add, the reported node must be the one holding the first unit of the
        // range.
        EXPECT_TRUE(hint->_index <= r._index && r._index < hint->_index + hint->_num);
      }
    } else if (kind <= 6) {
      ASSERT_EQ(0, range_list_delete_range(l, &r, h, &hint));
      for (uint32_t u = r._index; u < r._index + r._num; ++u) m[u] = false;
    } else {
      range_list_clear(other);
      for (int k = pick(0, 4); k > 0; --k) {
        kx_range o = random_range();
        range_list_add_range(other, &o, nullptr, nullptr);
      }
      const Model mo = model_of(other);
      // The list-wide calls may free nodes and report no new one, so the old hint could point to a
      // node that is gone.
      hint = nullptr;
      if (kind == 7) {
        // Read before the call, which may itself empty the list. With either side empty the model
        // is left as it is.
        const bool either_empty = !l->_head_node || !other->_head_node;
        ASSERT_EQ(0, range_list_adjust(l, other));
        if (!either_empty) {
          for (uint32_t u = 0; u < kSpace; ++u) m[u] = m[u] && mo[u];
        }
      } else if (kind == 8) {
        if (pick(0, 1)) {
          ASSERT_EQ(0, range_list_add_range_list(l, other));
          for (uint32_t u = 0; u < kSpace; ++u) m[u] = m[u] || mo[u];
        } else {
          ASSERT_EQ(0, range_list_delete_range_list(l, other));
          for (uint32_t u = 0; u < kSpace; ++u) m[u] = m[u] && !mo[u];
        }
      } else {
        ASSERT_EQ(0, get_range_list_overlap_list(l, other, both));
        Model want(kSpace);
        for (uint32_t u = 0; u < kSpace; ++u) want[u] = m[u] && mo[u];
        EXPECT_EQ(want, model_of(both));
        // Called for its checks on links, count and order; the returned runs are not needed.
        runs(both);
        // Runs never touch, so units of a run covered unit by unit lie in one run.
        bool contained = true;
        for (uint32_t u = 0; u < kSpace; ++u) contained = contained && (!mo[u] || m[u]);
        EXPECT_EQ(contained, range_list_is_contained(l, other) == 1);
        EXPECT_EQ(contained, range_list_is_contained2(l, other) == 1);
      }
    }
    runs(l);
    // Stops at the first difference, since later steps would only repeat it.
    ASSERT_EQ(m, model_of(l));

    // Questions on a random range against the model.
    kx_range q = random_range();
    // An empty range counts as neither relevant nor included, so all starts false for it.
    bool any = false, all = q._num > 0;
    for (uint32_t u = q._index; u < q._index + q._num; ++u) {
      any = any || m[u];
      all = all && m[u];
    }
    EXPECT_EQ(any, range_list_is_relevant(l, &q) == 1);
    EXPECT_EQ(all, range_list_is_include(l, &q) == 1);
    if (q._num) {
      // Finds the first unit from the range's start that is not held. For {5, 3} with units 4 to 7
      // held, e ends at 8 = 5 + 3, giving 1; had unit 8 been held too, e would pass the end and
      // give 0.
      uint32_t e = q._index;
      while (e < kSpace && m[e]) ++e;
      const int head = !m[q._index] ? 2 : (e <= q._index + q._num ? 1 : 0);
      EXPECT_EQ(head, range_list_is_head_relevant(l, &q));
    }
  }
}

}  // namespace
