#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <tuple>
#include <vector>

#include "runtime/asyn_frame/timer.h"
#include "runtime/common/clock.h"
#include "testing/support/runtime_fixture.h"

namespace timer_test {

void* word(intptr_t v) { return reinterpret_cast<void*>(v); }
intptr_t value(const void* p) { return reinterpret_cast<intptr_t>(p); }
int same(const void* a, const void* b) { return a == b ? 0 : 1; }

using Ids = std::vector<intptr_t>;

class TimerWheel : public kxtest::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    restart(1000);
  }
  void TearDown() override {
    uninit_timer();
    RuntimeTest::TearDown();
  }
  void restart(uint64_t clock_ms) {
    uninit_timer();
    kx_clock_use_manual(clock_ms);
    ASSERT_EQ(0, init_timer());
  }
  int32_t arm(uint32_t timeout_ms, intptr_t id) {
    int32_t slot = -99;
    EXPECT_EQ(0, put_into_timer(timeout_ms, word(id), &slot));
    return slot;
  }
  // Moves the clock, then runs one pass of the wheel as the frame does.
  Ids advance(uint64_t ms) {
    kx_clock_advance(ms);
    EXPECT_EQ(0, refresh_timer());
    tagLIST expired;
    list_init(&expired);
    EXPECT_EQ(0, pop_all_expire_timer(&expired));
    Ids out;
    for (t_list_node* n = list_begin(&expired); n != list_end(&expired); n = n->_nxt_node) out.push_back(value(n->_data));
    list_clear(&expired);
    return out;
  }
};

TEST_F(TimerWheel, ExpiryFallsOnTheBoundaryAtOrBeforeTheTimeout) {
  struct Case {
    uint32_t after_boundary, timeout, fires_after;
  };
  for (Case c : {Case{7, 5, 3}, Case{3, 2, 0}, Case{0, 10, 10}, Case{0, 9, 0}, Case{5, 1000, 995}, Case{9, 1, 1}}) {
    SCOPED_TRACE(testing::Message() << "+" << c.after_boundary << " ms, timeout " << c.timeout);
    restart(1000 + c.after_boundary);
    arm(c.timeout, 1);
    if (c.fires_after > 0) { EXPECT_EQ(Ids{}, advance(c.fires_after - 1)); }
    EXPECT_EQ(Ids{1}, advance(c.fires_after == 0 ? 0 : 1));
  }
}

TEST_F(TimerWheel, LongTimeoutTakesRevolutionsAndFiresOnItsTick) {
  EXPECT_EQ(5, arm(1050, 1));
  for (int tick = 1; tick < 105; ++tick) ASSERT_EQ(Ids{}, advance(10)) << "tick " << tick;
  EXPECT_EQ(Ids{1}, advance(10));
  EXPECT_EQ(Ids{}, advance(2000)) << "fired once";
}

TEST_F(TimerWheel, SameExpiryFiresInArmOrder) {
  EXPECT_EQ(3, arm(30, 1));
  EXPECT_EQ(3, arm(1030, 3));
  EXPECT_EQ(3, arm(30, 2));
  EXPECT_EQ(-1, arm(KX_TIMER_NO_TIMEOUT, 9));
  EXPECT_EQ((Ids{1, 2}), advance(30));
  EXPECT_EQ(Ids{}, advance(990));
  EXPECT_EQ(Ids{3}, advance(10));
  EXPECT_EQ(Ids{}, advance(100000)) << "a message without timeout never expires";
}

TEST_F(TimerWheel, HeldUpWheelExpiresEverythingDueInSlotOrder) {
  for (uint32_t t : {2500u, 50u, 1200u, 300u, 2490u, 2510u, 3500u}) arm(t, t / 10);
  EXPECT_EQ((Ids{5, 120, 30, 249, 250}), advance(2500));
  EXPECT_EQ(Ids{251}, advance(10));
  EXPECT_EQ(Ids{}, advance(980));
  EXPECT_EQ(Ids{350}, advance(10));
}

TEST_F(TimerWheel, OneJumpOfExactlyTheTimeoutFiresIt) {
  // The slot the wheel lands on is due in that pass, however far it jumped.
  for (uint32_t t : {0u, 10u, 990u, 1000u, 1010u, 2500u, 3600000u}) {
    SCOPED_TRACE(t);
    restart(1000);
    arm(t, 1);
    if (t >= 10) { EXPECT_EQ(Ids{}, advance(t - 10)); }
    EXPECT_EQ(Ids{1}, advance(t >= 10 ? 10 : 0));
    restart(1000);
    arm(t, 1);
    EXPECT_EQ(Ids{1}, advance(t));
  }
}

TEST_F(TimerWheel, ManyRevolutionsInOneSlot) {
  // More buckets than the bucket pool's preset blocks.
  for (intptr_t k = 300; k >= 1; --k) EXPECT_EQ(0, arm(uint32_t(k * 1000), k));
  Ids first(299);
  for (intptr_t k = 0; k < 299; ++k) first[k] = k + 1;
  EXPECT_EQ(first, advance(299990));
  EXPECT_EQ(Ids{300}, advance(10));
}

TEST_F(TimerWheel, EraseFoldsAnEmptiedBucketIntoTheNext) {
  EXPECT_EQ(10, arm(100, 1));
  EXPECT_EQ(10, arm(1100, 2));
  EXPECT_EQ(10, arm(2100, 3));
  arm(500, 4);
  arm(KX_TIMER_NO_TIMEOUT, 5);

  void* found = word(-1);
  EXPECT_EQ(0, erase_from_timer(word(2), same, 10, &found));
  EXPECT_EQ(word(2), found);
  EXPECT_EQ(0, erase_from_timer(word(2), same, KX_TIMER_SLOT_ANY, &found));
  EXPECT_EQ(nullptr, found) << "not found is no error";
  EXPECT_EQ(0, erase_from_timer(word(5), same, 10, &found));
  EXPECT_EQ(nullptr, found) << "only the slot asked for is searched";
  for (int32_t bad : {100, -3}) EXPECT_EQ(KX_TIMER_BAD_SLOT, erase_from_timer(word(1), same, bad, &found));

  EXPECT_EQ(Ids{1}, advance(100));
  EXPECT_EQ(Ids{4}, advance(1990));
  EXPECT_EQ(Ids{3}, advance(10)) << "the later timer kept its expiry";

  EXPECT_EQ(0, erase_from_timer(word(5), same, KX_TIMER_SLOT_ANY, &found));
  EXPECT_EQ(word(5), found) << "everywhere includes the list without timeout";
  arm(KX_TIMER_NO_TIMEOUT, 6);
  EXPECT_EQ(0, erase_from_timer(word(6), same, KX_TIMER_SLOT_NO_TIMEOUT, nullptr));
  EXPECT_EQ(0, erase_from_timer(word(6), same, KX_TIMER_SLOT_NO_TIMEOUT, &found));
  EXPECT_EQ(nullptr, found);
}

// A message leaves the wheel from where it sits, without a search, and the
// others keep their order and expiry.
TEST_F(TimerWheel, EraseByMessageKeepsTheRest) {
  constexpr intptr_t kCount = 10000;
  for (intptr_t id = 1; id <= kCount; ++id) arm(id % 3 == 0 ? 1100 : 100, id);
  arm(KX_TIMER_NO_TIMEOUT, kCount + 1);
  Ids soon, later;
  for (intptr_t id = 1; id <= kCount; ++id) {
    bool erased = false;
    if (id % 2 == 0) {
      ASSERT_EQ(0, erase_message_from_timer(word(id), 10, &erased));
      ASSERT_TRUE(erased) << id;
    } else {
      (id % 3 == 0 ? later : soon).push_back(id);
    }
  }
  bool erased = true;
  EXPECT_EQ(0, erase_message_from_timer(word(2), 10, &erased));
  EXPECT_FALSE(erased) << "already out";
  EXPECT_EQ(KX_TIMER_BAD_SLOT, erase_message_from_timer(word(1), 100, &erased));
  EXPECT_EQ(0, erase_message_from_timer(word(kCount + 1), KX_TIMER_SLOT_NO_TIMEOUT, &erased));
  EXPECT_TRUE(erased);

  EXPECT_EQ(soon, advance(100));
  EXPECT_EQ(0, erase_message_from_timer(word(1), 10, &erased));
  EXPECT_FALSE(erased) << "an expired message is no longer armed";
  EXPECT_EQ(later, advance(1000));
  EXPECT_EQ(Ids{}, advance(100000));
}

TEST_F(TimerWheel, ClockNeverMovesBackwards) {
  arm(20, 1);
  kx_clock_use_manual(500);
  EXPECT_EQ(0, refresh_timer());
  EXPECT_EQ(1000u, get_current_timestamp());
  EXPECT_EQ(Ids{}, advance(0));
  EXPECT_EQ(Ids{}, advance(519)) << "1019: the wheel waits for the clock to pass its last reading";
  EXPECT_EQ(Ids{1}, advance(1));
  EXPECT_EQ(1020u, get_current_timestamp());
}

TEST_F(TimerWheel, AgreesWithABruteForceModel) {
  // A message armed at clock c with timeout t is due at boundary (c + t) / 10;
  // a pass expires all due ones by slot (from the old cursor), then bucket,
  // then arm order.
  std::mt19937 rng(11);
  struct Armed {
    uint64_t due;
    uint64_t seq;
  };
  std::map<intptr_t, Armed> live;
  uint64_t clock = 1000, seq = 0, cursor_tick = 100;  // ticks since clock 0
  intptr_t next_id = 1;
  EXPECT_EQ(-1, arm(KX_TIMER_NO_TIMEOUT, -1)) << "never due, so it never bounds a sleep";
  // The frame sleeps until the earliest due boundary, also between a refresh
  // and the pass that pops.
  auto next_due = [&] {
    uint64_t first = KX_TIMER_NEVER;
    for (auto& [id, a] : live) first = std::min(first, a.due * 10);
    return first;
  };
  for (int step = 0; step < 3000; ++step) {
    ASSERT_EQ(next_due(), next_timer_due()) << "step " << step;
    int op = rng() % 11;
    if (op == 10) {
      const uint64_t ms = rng() % 8 == 0 ? rng() % 3000 : rng() % 60;
      kx_clock_advance(ms);
      ASSERT_EQ(0, refresh_timer());
      clock += ms;
    } else if (op < 5) {
      uint32_t t = rng() % 4 == 0 ? rng() % 300000 : rng() % 3000;
      int32_t slot = arm(t, next_id);
      uint64_t due = (clock + t) / 10;
      ASSERT_EQ(int32_t(due % 100), slot);
      live[next_id++] = {due, seq++};
    } else if (op < 6 && !live.empty()) {
      auto it = std::next(live.begin(), rng() % live.size());
      const int32_t slot = int32_t(it->second.due % 100);
      if (rng() % 3 == 0) {
        bool erased = false;
        ASSERT_EQ(0, erase_message_from_timer(word(it->first), slot, &erased));
        ASSERT_TRUE(erased);
      } else {
        void* found = nullptr;
        ASSERT_EQ(0, erase_from_timer(word(it->first), same, rng() % 2 ? slot : -2, &found));
        ASSERT_EQ(word(it->first), found);
      }
      live.erase(it);
    } else {
      uint64_t ms = rng() % 8 == 0 ? rng() % 400000 : rng() % 60;
      clock += ms;
      uint64_t now_tick = clock / 10;
      std::vector<std::tuple<uint64_t, uint64_t, uint64_t, intptr_t>> due;
      for (auto& [id, a] : live) {
        if (a.due <= now_tick) due.emplace_back((a.due - cursor_tick) % 100, a.due, a.seq, id);
      }
      std::sort(due.begin(), due.end());
      Ids want;
      for (auto& d : due) {
        want.push_back(std::get<3>(d));
        live.erase(std::get<3>(d));
      }
      ASSERT_EQ(want, advance(ms)) << "step " << step;
      cursor_tick = now_tick;
    }
  }
}

}  // namespace
