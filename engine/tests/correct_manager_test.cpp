/*
 * Checks what the correct manager answers when a delivered block proves bad: fetch again, use the
 * origin, or give up. Failures go in as a range plus the resources that delivered it, and the
 * tests read back the answer, the recorded error block and the blame on each resource. The manager
 * counts failures between calls, so the number and order of reports decide each result. The last
 * test edits the priority ranges instead.
 */
#include <vector>

#include "engine/data_manager/correct_manager.h"
#include "engine/data_pipe/resource.h"
#include "engine/tests/data_fixture.h"

namespace {

constexpr uint32_t kPeer = 101;
constexpr uint32_t kHttp = 102;

class CorrectManager : public enginetest::DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    init_correct_manager(&cm_);
  }
  void TearDown() override {
    unit_correct_manager(&cm_);
    DataTest::TearDown();
  }

  // Reports one failure of the block. The list holds pointers to the test's own locals and is
  // rebuilt for each call.
  int fail(const kx_range& block, std::vector<resource*> from) {
    tagLIST list;
    list_init(&list);
    for (resource* r : from) list_push(&list, r);
    const int answer = correct_manager_add_error_block(&cm_, &block, &list);
    list_clear(&list);
    return answer;
  }
  error_block* only_block() {
    EXPECT_EQ(1u, list_size(&cm_._error_block_list));
    return static_cast<error_block*>(list_begin(&cm_._error_block_list)->_data);
  }

  correct_manager cm_;
  const kx_range block_{32, 16};
};

TEST_F(CorrectManager, OnePeerWithoutOriginGivesUpAfterFiveAttempts) {
  resource peer{};
  peer._type = kPeer;
  // Five failures of the same range ask for another fetch; the sixth gives up and takes the block
  // out of the list.
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(CM_ANSWER_FETCH_AGAIN, fail(block_, {&peer})) << "attempt " << i;
  EXPECT_EQ(ERROR_BLOCK_OTHER_RES, only_block()->_type);
  EXPECT_EQ(CM_ANSWER_GIVE_UP, fail(block_, {&peer}));
  EXPECT_EQ(0u, list_size(&cm_._error_block_list));
}

TEST_F(CorrectManager, AUsableOriginTakesOverFromTheFourthAttempt) {
  resource peer{}, origin{};
  peer._type = kPeer;
  origin._type = kHttp;
  correct_manager_set_origin_res(&cm_, &origin);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(CM_ANSWER_FETCH_AGAIN, fail(block_, {&peer}));
  EXPECT_EQ(ERROR_BLOCK_OTHER_RES, only_block()->_type);
  // The fourth failure still answers with a fetch but switches the block to the origin, so the
  // fifth is told to use it.
  EXPECT_EQ(CM_ANSWER_FETCH_AGAIN, fail(block_, {&peer}));
  EXPECT_EQ(ERROR_BLOCK_ORIGIN_RES, only_block()->_type);
  EXPECT_EQ(CM_ANSWER_USE_ORIGIN, fail(block_, {&peer}));

  // An abandoned origin is no way out.
  correct_manager cm2;
  // A new manager is needed because cm_ has already counted five failures of this block.
  init_correct_manager(&cm2);
  origin._state = 2;
  correct_manager_set_origin_res(&cm2, &origin);
  resource other{};
  other._type = kPeer;
  tagLIST one;
  list_init(&one);
  list_push(&one, &other);
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(CM_ANSWER_FETCH_AGAIN, correct_manager_add_error_block(&cm2, &block_, &one));
  list_clear(&one);
  unit_correct_manager(&cm2);
}

TEST_F(CorrectManager, FirstAnswersByWhoDeliveredTheBlock) {
  resource origin{}, a{}, b{};
  origin._type = kHttp;
  a._type = b._type = kPeer;
  correct_manager_set_origin_res(&cm_, &origin);
  EXPECT_EQ(CM_ANSWER_USE_ORIGIN, fail({0, 16}, {&origin}));
  EXPECT_EQ(0u, origin._error_times) << "the origin is not blamed";
  // With two suspects the first failure blames neither; the same block failing again gets a plain
  // fetch.
  EXPECT_EQ(CM_ANSWER_NEW_SEVERAL, fail({16, 16}, {&a, &b}));
  EXPECT_EQ(0u, a._error_times);
  EXPECT_EQ(CM_ANSWER_FETCH_AGAIN, fail({16, 16}, {&a, &b}));
  EXPECT_EQ(CM_ANSWER_FETCH_AGAIN, fail({48, 16}, {}));

  // Ascending order, and each block's resources without duplicates.
  kx_range_list ranges;
  range_list_init(&ranges);
  get_error_block_range_list(&cm_, &ranges);
  // {0, 16} and {16, 16} touch and merge into {0, 32}; units 32 to 47 did not fail, so {48, 16}
  // stays apart.
  EXPECT_EQ((std::vector<kx_range>{{0, 32}, {48, 16}}), enginetest::ranges_of(&ranges));
  range_list_clear(&ranges);
  // The second node is block {16, 16}, reported twice with a and b but holding each once.
  auto* second = static_cast<error_block*>(list_begin(&cm_._error_block_list)->_nxt_node->_data);
  EXPECT_EQ(2u, list_size(&second->_res_list));
  correct_manager_erase_abandon_res(&cm_, &a);
  EXPECT_EQ(1u, list_size(&second->_res_list));

  const kx_range first{0, 16};
  correct_manager_erase_error_block(&cm_, &first);
  EXPECT_EQ(2u, list_size(&cm_._error_block_list));
}

TEST_F(CorrectManager, AnUncorrectableBlockGivesUpAtItsNextFailure) {
  resource peer{};
  peer._type = kPeer;
  EXPECT_EQ(CM_ANSWER_FETCH_AGAIN, fail(block_, {&peer}));
  kx_range_list ranges;
  range_list_init(&ranges);
  // Covers units 0 to 63, so the recorded block [32, 48) lies inside without matching it exactly.
  const kx_range wide{0, 64};
  range_list_add_range(&ranges, &wide, nullptr, nullptr);
  set_cannot_correct_error_block_list(&cm_, &ranges);
  range_list_clear(&ranges);
  // This is only the second failure; an unmarked block gives up at the sixth.
  EXPECT_EQ(CM_ANSWER_GIVE_UP, fail(block_, {&peer}));
}

TEST_F(CorrectManager, APeerIsDroppedAfterFourBadBlocksAServerAfterFive) {
  resource peer{}, server{};
  peer._type = kPeer;
  server._type = kHttp;
  for (uint32_t i = 0; i < 5; ++i) {
    // Each round uses new blocks, and the server's start at 1000, so no block fails twice and only
    // the count of each resource grows.
    fail({i * 16, 16}, {&peer});
    fail({1000 + i * 16, 16}, {&server});
    EXPECT_EQ(i >= 3 ? 2u : 0u, peer._state) << "after " << i + 1;
    EXPECT_EQ(i >= 4 ? 2u : 0u, server._state) << "after " << i + 1;
  }
  EXPECT_EQ(5u, server._error_times);
  EXPECT_EQ(2u, server._state);
}

TEST_F(CorrectManager, PriorityRanges) {
  kx_range_list add;
  range_list_init(&add);
  const kx_range r{0, 4}, s{2, 1};
  range_list_add_range(&add, &r, nullptr, nullptr);
  correct_manager_add_prority_range_list(&cm_, &add);
  range_list_clear(&add);
  range_list_add_range(&add, &s, nullptr, nullptr);
  correct_manager_del_prority_range_list(&cm_, &add);
  // Taking unit 2 out of [0, 4) splits it into [0, 2) and [3, 4).
  EXPECT_EQ((std::vector<kx_range>{{0, 2}, {3, 1}}), enginetest::ranges_of(&cm_._prority_range_list));
  correct_manager_clear_prority_range_list(&cm_);
  EXPECT_EQ(0u, range_list_size(&cm_._prority_range_list));
  range_list_clear(&add);
}

}  // namespace
