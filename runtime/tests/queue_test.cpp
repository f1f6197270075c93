/*
 * Checks a ring queue for one producer and one consumer, then a share board that many readers and
 * one writer use in turn. The queue recycles its nodes: either the consumer grows the reserve and
 * the producer pushes without allocating, or the producer allocates and trims. The tests read the
 * 16-bit counters directly and compare capacity with the nodes really linked. Single-threaded
 * cases fix the thresholds for growing and shrinking, and stress cases run each arrangement across
 * two threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <random>
#include <thread>
#include <vector>

#include "runtime/asyn_frame/notice.h"
#include "runtime/common/clock.h"
#include "runtime/common/errcode.h"
#include "runtime/common/queue.h"
#include "runtime/common/sharebrd.h"
#include "testing/support/runtime_fixture.h"

namespace queue_test {

using kxtest::RuntimeTest;

void* word(intptr_t v) { return reinterpret_cast<void*>(v); }
intptr_t value(const void* p) { return reinterpret_cast<intptr_t>(p); }

// Counters wrap at 65536, so the difference is cut to 16 bits before use. With 3 pushed and 65534
// popped, 3 - 65534 = -65531 becomes 5.
int32_t count(const kx_queue& q) { return int16_t(uint16_t(q._push_count - q._pop_count)); }
int32_t capacity(const kx_queue& q) { return int16_t(uint16_t(q._alloc_count - q._release_count)); }
// The capacity the queue is heading for. It can differ from the current one while nodes wait to be
// released.
int32_t target(const kx_queue& q) { return int16_t(uint16_t(q._target_high - q._target_low)); }

// The ring must always hold exactly capacity + 2 nodes.
int32_t ring_nodes(const kx_queue& q) {
  // Walks the plain links once round from the head, so it may run only while no other thread
  // changes the ring.
  int32_t n = 1;
  for (kx_queue_node* p = q._head->_next; p != q._head; p = p->_next) ++n;
  return n;
}

class Queue : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    // The 4 gives no room for a push without allocation; the first test relies on that.
    ASSERT_EQ(0, queue_init(&q, 4));
  }
  void TearDown() override {
    EXPECT_EQ(0, queue_uninit(&q));
    RuntimeTest::TearDown();
  }
  // next is a reference, so values go on counting across calls and order can be checked over
  // several fills.
  void fill_to(int32_t n, intptr_t& next) {
    while (count(q) < n) ASSERT_EQ(0, queue_push_without_alloc(&q, word(next++)));
  }
  kx_queue q;
};

TEST_F(Queue, ReservedNodesBoundPushWithoutAllocation) {
  void* e = word(7);
  EXPECT_EQ(0, queue_pop(&q, &e));
  EXPECT_EQ(nullptr, e);
  EXPECT_EQ(kx::QUEUE_FULL, queue_push_without_alloc(&q, word(1))) << "a new queue has no capacity";
  EXPECT_EQ(0, count(q));

  ASSERT_EQ(0, queue_reserved(&q, 16));
  EXPECT_EQ(16, capacity(q));
  // 16 usable nodes plus the 2 the ring always keeps beyond its capacity.
  EXPECT_EQ(18, ring_nodes(q));
  for (intptr_t i = 1; i <= 16; ++i) ASSERT_EQ(0, queue_push_without_alloc(&q, word(i)));
  EXPECT_EQ(kx::QUEUE_FULL, queue_push_without_alloc(&q, word(17)));
  EXPECT_EQ(16, count(q));
  for (intptr_t i = 1; i <= 16; ++i) {
    ASSERT_EQ(0, queue_pop_without_dealloc(&q, &e));
    EXPECT_EQ(i, value(e));
  }
  EXPECT_EQ(0, queue_pop(&q, &e));
  EXPECT_EQ(nullptr, e);
  // 32768 is one more than a signed 16-bit difference can express.
  EXPECT_EQ(kx::INVALID_ARGUMENT, queue_reserved(&q, 32768));
}

TEST_F(Queue, OrderHoldsAcrossWrapAroundAndCounterWrap) {
  // One thread on both sides, with bursts that make the ring grow and shrink.
  std::mt19937 rng(4);
  std::deque<intptr_t> model;
  intptr_t next = 1;
  for (int round = 0; round < 4000; ++round) {
    // Up to 39 of each per round, about 19.5 on average, so 4000 rounds push about 78000 elements
    // and take the 16-bit counters past their wrap.
    int pushes = rng() % 40, pops = rng() % 40;
    for (int i = 0; i < pushes; ++i, ++next) {
      ASSERT_EQ(0, queue_push(&q, word(next)));
      model.push_back(next);
    }
    for (int i = 0; i < pops; ++i) {
      void* e = nullptr;
      ASSERT_EQ(0, queue_pop(&q, &e));
      // Pops may outnumber pushes in a round. An empty queue then answers 0 with a null element
      // rather than an error.
      if (model.empty()) {
        ASSERT_EQ(nullptr, e);
        continue;
      }
      ASSERT_EQ(model.front(), value(e));
      model.pop_front();
    }
    ASSERT_EQ(int32_t(model.size()), count(q));
    ASSERT_EQ(capacity(q) + 2, ring_nodes(q));
  }
  EXPECT_GT(next, 65536 + 1000) << "the u16 counts must have wrapped";
}

TEST_F(Queue, CapacityGrowsAfterTwelveFullChecks) {
  ASSERT_EQ(0, queue_reserved(&q, 16));
  intptr_t next = 1, expect = 1;
  // Each growth adds half: 16 becomes 24, and 24 becomes 36.
  for (int32_t want : {24, 36}) {
    fill_to(capacity(q), next);
    int32_t before = capacity(q);
    // Every check comes one pop after a full queue, and the push that follows fills it again. The
    // first 11 only count; the 12th adds the nodes. No push follows that one, as the next round
    // fills to the new capacity.
    for (int check = 1; check <= 12; ++check) {
      void* e = nullptr;
      ASSERT_EQ(0, queue_pop(&q, &e));
      ASSERT_EQ(expect++, value(e));
      ASSERT_EQ(0, queue_check_full(&q));
      EXPECT_EQ(check < 12 ? before : want, capacity(q)) << "check " << check;
      if (check < 12) { ASSERT_EQ(0, queue_push_without_alloc(&q, word(next++))); }
    }
    EXPECT_EQ(want, target(q));
    EXPECT_EQ(want + 2, ring_nodes(q));
  }
}

TEST_F(Queue, LowUseLowersTheTargetAndPopsReleaseDownToIt) {
  ASSERT_EQ(0, queue_reserved(&q, 16));
  intptr_t next = 1;
  // One low-use step: with 3 queued, the pop leaves 2 of 16 in use when the check looks.
  auto cycle = [&] {
    fill_to(3, next);
    void* e = nullptr;
    ASSERT_EQ(0, queue_pop(&q, &e));
    ASSERT_EQ(0, queue_check_full(&q));
  };
  for (int check = 1; check <= 11; ++check) cycle();
  EXPECT_EQ(16, target(q));
  EXPECT_EQ(16, capacity(q));
  // The 12th check lowers the target from 16 to 8. Its pop ran before that, so nothing has been
  // released yet.
  cycle();
  EXPECT_EQ(8, target(q)) << "the 12th low-use check halves the target";
  // Each pop now frees one node while capacity is above the target: eight cycles for 15 down to 8.
  // These and the cycle after them stay below the 12 checks that would halve it again.
  for (int32_t k = 15; k >= 8; --k) {
    cycle();
    EXPECT_EQ(k, capacity(q));
  }
  cycle();
  EXPECT_EQ(8, capacity(q)) << "no release below the target";
  EXPECT_EQ(10, ring_nodes(q));
}

TEST_F(Queue, ProducerSideShrinkAfterTwelveLowChecks) {
  // Producer allocates, consumer never releases.
  for (intptr_t i = 1; i <= 40; ++i) ASSERT_EQ(0, queue_push(&q, word(i)));
  void* e = nullptr;
  // These pops hand nodes back to the ring instead of freeing them, so only the producer can
  // shrink it.
  for (int i = 0; i < 40; ++i) ASSERT_EQ(0, queue_pop_without_dealloc(&q, &e));
  EXPECT_EQ(40, capacity(q)) << "pops without release keep the peak";
  for (int check = 1; check <= 12; ++check) {
    ASSERT_EQ(0, queue_push(&q, word(100 + check)));
    ASSERT_EQ(0, queue_check_empty(&q));
    ASSERT_EQ(0, queue_pop_without_dealloc(&q, &e));
    ASSERT_EQ(100 + check, value(e));
    // The 12th low check halves the capacity in one go, from 40 to 20, on the producer's side.
    EXPECT_EQ(check < 12 ? 40 : 20, capacity(q)) << "check " << check;
  }
  EXPECT_EQ(22, ring_nodes(q));
}

TEST_F(Queue, TailNodeMarkerReplacesAQueuedElement) {
  ASSERT_EQ(0, queue_push(&q, word(1)));
  ASSERT_EQ(0, queue_push(&q, word(2)));
  kx_queue_node* tail = nullptr;
  // The node returned holds the element pushed last, here 2. Writing to it replaces that element
  // in place, and the later push shows that the queue goes on normally behind it.
  ASSERT_EQ(0, queue_get_tail_ptr(&q, &tail));
  tail->_data = word(-1);
  ASSERT_EQ(0, queue_push(&q, word(3)));
  std::vector<intptr_t> out;
  for (void* e = nullptr; queue_pop(&q, &e) == 0 && e;) out.push_back(value(e));
  EXPECT_EQ((std::vector<intptr_t>{1, -1, 3}), out);
}

TEST_F(Queue, GrowthStopsAtTheLargestCountInsteadOfWrapping) {
  for (intptr_t i = 1; i <= KX_QUEUE_MAX_CAPACITY; ++i) ASSERT_EQ(0, queue_push(&q, word(i)));
  // One more element would turn the signed 16-bit count negative, so the push is refused and what
  // is queued stays intact.
  EXPECT_EQ(kx::QUEUE_FULL, queue_push(&q, word(0)));
  EXPECT_EQ(KX_QUEUE_MAX_CAPACITY, count(q));
  void* e = nullptr;
  ASSERT_EQ(0, queue_pop(&q, &e));
  EXPECT_EQ(1, value(e));
}

// Two threads, each mode of use, order checked; run under ThreadSanitizer too.
constexpr intptr_t kStressElements = 200000;

TEST_F(Queue, ConsumerAllocatesAcrossThreads) {
  // The reserve must exist before the producer starts. With no capacity it would wait for room,
  // while the consumer signals only after a popped element: neither would move.
  ASSERT_EQ(0, queue_reserved(&q, 16));
  kx_simple_event room;
  ASSERT_EQ(0, init_simple_event(&room));
  std::thread producer([&] {
    for (intptr_t i = 1; i <= kStressElements; ++i) {
      // A full queue is retried after a wait. The event keeps a signal given between the refusal
      // and the wait, so it is not missed.
      int rc;
      while ((rc = queue_push_without_alloc(&q, word(i))) == kx::QUEUE_FULL) wait_sevent_handle(&room);
      ASSERT_EQ(0, rc);
    }
  });
  intptr_t expect = 1;
  while (expect <= kStressElements) {
    void* e = nullptr;
    ASSERT_EQ(0, queue_pop(&q, &e));
    if (!e) {
      std::this_thread::yield();
      continue;
    }
    ASSERT_EQ(expect++, value(e));
    // Grows the ring before signalling, so the woken producer finds the new nodes.
    ASSERT_EQ(0, queue_check_full(&q));
    ASSERT_EQ(0, signal_sevent_handle(&room));
  }
  producer.join();
  EXPECT_EQ(capacity(q) + 2, ring_nodes(q));
  uninit_simple_event(&room);
}

TEST_F(Queue, ProducerAllocatesAcrossThreads) {
  // Lets the consumer loop end if the producer gives up early; otherwise it would spin on an empty
  // queue.
  std::atomic<bool> producer_failed{false};
  std::thread producer([&] {
    for (intptr_t i = 1; i <= kStressElements; ++i) {
      int rc;
      // A starved consumer can leave the queue at its 32767-element limit.
      while ((rc = queue_push(&q, word(i))) == kx::QUEUE_FULL) std::this_thread::yield();
      if (rc != 0 || queue_check_empty(&q) != 0) {
        producer_failed = true;
        ADD_FAILURE() << "push " << i << " gave " << rc;
        return;
      }
      if (i % 1000 == 0) std::this_thread::yield();
    }
  });
  intptr_t expect = 1;
  while (expect <= kStressElements && !producer_failed) {
    void* e = nullptr;
    ASSERT_EQ(0, queue_pop_without_dealloc(&q, &e));
    if (!e) {
      std::this_thread::yield();
      continue;
    }
    ASSERT_EQ(expect++, value(e));
  }
  producer.join();
  // Both sides are done after the join, so the ring can be walked.
  EXPECT_EQ(capacity(q) + 2, ring_nodes(q));
}

// Share board.

class ShareBoard : public ::testing::Test {
 protected:
  void SetUp() override { init_default_rw_sharebrd(&block); }
  void TearDown() override { uninit_default_rw_sharebrd(); }
  // Only its address matters: the tests check that the board hands out this block.
  int block = 0;
};

TEST_F(ShareBoard, WriterSkipsWhileAnyReaderHoldsIt) {
  // A non-null preset shows that each call writes the pointer, with null for a refused write.
  void* data = word(1);
  ASSERT_EQ(0, begin_read_data_block(&data));
  EXPECT_EQ(&block, data);
  ASSERT_EQ(0, begin_read_data_block(nullptr));  // a second reader on another caller's behalf
  data = word(1);
  EXPECT_EQ(kx::SHARE_BOARD_BUSY, begin_write_data(&data));
  EXPECT_EQ(nullptr, data);
  end_read_data();
  EXPECT_EQ(kx::SHARE_BOARD_BUSY, begin_write_data(nullptr)) << "one reader still holds the board";
  end_read_data();
  // With a count pushed below zero, the write claim that follows could not be trusted to see a
  // free board.
  end_read_data();  // an unmatched end changes nothing
  ASSERT_EQ(0, begin_write_data(&data));
  EXPECT_EQ(&block, data);
  end_write_data();
  ASSERT_EQ(0, begin_read_data_block(nullptr)) << "the refused write left no claim behind";
  end_read_data();
}

TEST_F(ShareBoard, ReaderWaitsUntilTheWriterEnds) {
  ASSERT_EQ(0, begin_write_data(nullptr));
  std::atomic<bool> got{false};
  std::thread reader([&] {
    void* data = nullptr;
    begin_read_data_block(&data);
    got = data == &block;
    end_read_data();
  });
  kx_sleep_real_ms(50);
  EXPECT_FALSE(got.load()) << "the reader must not pass a held write";
  end_write_data();
  reader.join();
  EXPECT_TRUE(got.load());
}

TEST_F(ShareBoard, ReadersNeverSeeAHalfWrittenBlock) {
  struct Pair {
    long a = 0, b = 0;
  } pair;
  // Replaces the fixture's block with a local pair. The readers are joined before it goes out of
  // scope.
  init_default_rw_sharebrd(&pair);
  std::atomic<bool> stop{false};
  std::atomic<long> torn{0}, reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        void* data = nullptr;
        begin_read_data_block(&data);
        auto* p = static_cast<Pair*>(data);
        long a = p->a;
        // Yields between reading a and b, which gives a writer that got in wrongly the chance to
        // change one of them.
        std::this_thread::yield();  // hold the board a while
        if (a != p->b) ++torn;
        ++reads;
        end_read_data();
        std::this_thread::yield();
      }
    });
  }
  long writes = 0;
  // Runs until both sides have done 2000 rounds, so neither passes by hardly having run.
  while (writes < 2000 || reads < 2000) {
    void* data = nullptr;
    if (begin_write_data(&data) != 0) {
      std::this_thread::yield();
      continue;
    }
    auto* p = static_cast<Pair*>(data);
    // a and b are equal except between these two increments. A reader that sees a difference was
    // let in during a write.
    ++p->a;
    ++p->b;
    ++writes;
    end_write_data();
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(0, torn.load());
}

}  // namespace
