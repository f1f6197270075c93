/*
 * Tests the streaming buffer pool directly, with no engine or download running. Each test starts
 * with the pool set up but no arena, picks or keeps the arena size, allocates the arena, then
 * takes and returns buffers through in/out length and pointer arguments. The pool and its size are
 * shared by the whole process, so the fixture puts both back after each test.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/vod_data_manager/vdm_buffer_pool.h"
#include "testing/support/runtime_fixture.h"

namespace {

constexpr uint32_t kUnit = VDM_UNIT_SIZE;

class VodPool : public kxtest::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    ASSERT_EQ(0, vdm_data_buffer_init());
  }
  void TearDown() override {
    vdm_data_buffer_uninit();
    // Comes after the uninit because the size is refused while an arena exists; without it a size
    // set by one test would carry into the next.
    vdm_set_vod_buffer_size(uint64_t(VDM_DEFAULT_BUFFER_UNITS) * kUnit);
    RuntimeTest::TearDown();
  }
};

TEST_F(VodPool, ArenaSizeIsSetOnlyBeforeTheArenaExists) {
  EXPECT_EQ(10u << 20, vdm_get_vod_buffer_size());
  EXPECT_EQ(VDM_ERR_ARENA_TOO_SMALL, vdm_set_vod_buffer_size(2097151));
  EXPECT_EQ(10u << 20, vdm_get_vod_buffer_size());
  // 2097152 is 128 units of 16384 bytes; the extra 16383 bytes do not make another unit.
  EXPECT_EQ(0, vdm_set_vod_buffer_size(2097152 + kUnit - 1));  // rounded down to whole units
  EXPECT_EQ(2097152u, vdm_get_vod_buffer_size());
  EXPECT_EQ(0, vdm_set_vod_buffer_size(10u << 20));

  EXPECT_FALSE(vdm_is_buffer_alloced());
  ASSERT_EQ(0, vdm_vod_malloc_vod_buffer());
  EXPECT_TRUE(vdm_is_buffer_alloced());
  EXPECT_EQ(VDM_ERR_ARENA_ALLOCATED, vdm_vod_malloc_vod_buffer());
  EXPECT_EQ(VDM_ERR_ARENA_ALLOCATED, vdm_set_vod_buffer_size(5u << 20));
  EXPECT_EQ(10u << 20, vdm_get_vod_buffer_size());
}

TEST_F(VodPool, BuffersAreWholeUnitsOfTheClasses) {
  uint32_t length = 1;
  char* buffer = nullptr;
  EXPECT_EQ(VDM_ERR_NO_MEMORY, vdm_get_data_buffer(&length, &buffer));  // no arena yet
  ASSERT_EQ(0, vdm_vod_malloc_vod_buffer());
  struct Case {
    uint32_t asked;
    int rc;
    uint32_t given;
  } cases[] = {{1, 0, kUnit}, {20000, 0, 2 * kUnit}, {163840, 0, 163840}, {163841, VDM_ERR_BUFFER_SIZE, 0},
               {0, VDM_ERR_BUFFER_SIZE, 0}};
  for (const Case& c : cases) {
    // The length is in/out: 20000 goes in and 32768, two units, comes back.
    length = c.asked;
    buffer = nullptr;
    EXPECT_EQ(c.rc, vdm_get_buffer_from_data_buffer(&length, &buffer)) << c.asked;
    if (c.rc != 0) continue;
    EXPECT_EQ(c.given, length);
    buffer[0] = 1;
    buffer[length - 1] = 1;  // the whole length is inside the arena
    // Kept because the free sets the caller's pointer to null.
    char* const given = buffer;
    EXPECT_EQ(0, vdm_free_buffer_to_data_buffer(length, &buffer));
    EXPECT_EQ(nullptr, buffer);
    // A freed buffer comes back for the same class without using the arena.
    const uint64_t used = vdm_arena_used_bytes();
    uint32_t again = c.asked;
    ASSERT_EQ(0, vdm_get_data_buffer(&again, &buffer));
    EXPECT_EQ(given, buffer);
    EXPECT_EQ(used, vdm_arena_used_bytes());
    EXPECT_EQ(0, vdm_free_data_buffer(again, &buffer));
  }
  EXPECT_EQ(0u, vdm_data_buffer_allocated_bytes());
  // An address outside the arena: both frees must fail on the length alone, 11 units being over
  // the largest class and the other not whole units.
  char* foreign = reinterpret_cast<char*>(&cases);
  EXPECT_EQ(VDM_ERR_BUFFER_SIZE, vdm_free_data_buffer(11 * kUnit, &foreign));
  EXPECT_EQ(VDM_ERR_BUFFER_SIZE, vdm_free_data_buffer(kUnit + 1, &foreign));
}

TEST_F(VodPool, UsedUpArenaFailsAlthoughOtherClassesHoldFreeBuffers) {
  ASSERT_EQ(0, vdm_vod_malloc_vod_buffer());
  std::vector<char*> big;
  for (;;) {
    uint32_t length = 10 * kUnit;
    char* buffer = nullptr;
    const int rc = vdm_get_data_buffer(&length, &buffer);
    if (rc != 0) {
      EXPECT_EQ(VDM_ERR_NO_MEMORY, rc);
      break;
    }
    big.push_back(buffer);
  }
  // The default arena has 640 units: 63 buffers take 630, and a 64th would need the last unit, so
  // 9 single units remain.
  ASSERT_EQ(63u, big.size());
  // Fill the rest one unit at a time; the arena's last unit is never handed out.
  int small = 0;
  for (;; ++small) {
    uint32_t length = kUnit;
    char* buffer = nullptr;
    if (vdm_get_data_buffer(&length, &buffer) != 0) break;
  }
  EXPECT_EQ(9, small);
  EXPECT_LT(vdm_arena_used_bytes(), vdm_get_vod_buffer_size());

  ASSERT_EQ(0, vdm_free_data_buffer(10 * kUnit, &big.back()));
  uint32_t length = 2 * kUnit;
  char* buffer = nullptr;
  // The returned ten-unit buffer is not split for a smaller class.
  EXPECT_EQ(VDM_ERR_NO_MEMORY, vdm_get_data_buffer(&length, &buffer));
  length = 10 * kUnit;
  EXPECT_EQ(0, vdm_get_data_buffer(&length, &buffer));
}

}  // namespace
