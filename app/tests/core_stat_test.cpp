// Usage statistics: actions built value by value, growth past the first
// buffer, handles, clicks, and what a registry slot accepts.
#include "app/tests/core_fixture.h"
#include "toolkit/widget/widget.h"

namespace apptest {
namespace {

// Each test gets one statistics object, builds actions on it through integer handles, sends them
// and compares the bytes that arrive in reports(). The object is created after the base fixture
// and destroyed before it, so it lives wholly inside the base's lifetime. Setters hand back the
// handle on success and -1 once the action has been sent.
class StatTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    ASSERT_EQ(0, stat_create(&stat_));
  }
  void TearDown() override {
    stat_destroy(stat_);
    CoreTest::TearDown();
  }
  stat_object* stat_ = nullptr;
};

TEST_F(StatTest, ValuesAreLittleEndianFieldByField) {
  const int32_t h = stat_create_action(stat_, 201, 3);
  ASSERT_GT(h, 0);
  EXPECT_EQ(h, stat_set_u32value(stat_, h, 0x01020304));
  EXPECT_EQ(h, stat_set_u64value(stat_, h, 0x1112131415161718ull));
  EXPECT_EQ(h, stat_set_str(stat_, h, "ab", 2));
  ASSERT_EQ(0, stat_send_action(stat_, h));
  ASSERT_EQ(1u, reports().size());
  // Fields follow each other without padding, low byte first: 4 bytes, 8 bytes, then the string as
  // a 4-byte length of 2 and its characters without a terminator, 18 bytes in all.
  const std::vector<uint8_t> want = {4, 3, 2, 1, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11, 2, 0, 0, 0, 'a', 'b'};
  EXPECT_EQ(want, reports()[0].data);
  EXPECT_EQ(201, reports()[0].type);
  EXPECT_EQ(3, reports()[0].sub_type);
  EXPECT_EQ(-1, stat_set_u32value(stat_, h, 1)) << "a sent action is gone";
  EXPECT_EQ(0, stat_send_action(stat_, h));
  EXPECT_EQ(1u, reports().size()) << "an unknown handle sends nothing";
}

TEST_F(StatTest, AValueLargerThanOneDoublingStillFitsAndTheHandleStays) {
  const int32_t h = stat_create_action(stat_, 201, 2);
  const int32_t other = stat_create_action(stat_, 201, 4);
  EXPECT_NE(h, other);
  const std::string big(1500, 'x');  // 4 + 1500 bytes: 256 must double three times
  EXPECT_EQ(h, stat_set_u32value(stat_, h, 40));
  EXPECT_EQ(h, stat_set_str(stat_, h, big.data(), static_cast<uint32_t>(big.size())));
  EXPECT_EQ(h, stat_set_u32value(stat_, h, 9));
  ASSERT_EQ(0, stat_send_action(stat_, h));
  ASSERT_EQ(1u, reports().size());
  const std::vector<uint8_t>& d = reports()[0].data;
  // The length prefix puts the text at offset 8 and the last value at 8 + 1500 = 1508.
  ASSERT_EQ(4u + 4 + 1500 + 4, d.size());
  EXPECT_EQ(std::string(d.begin() + 8, d.begin() + 1508), big);
  EXPECT_EQ(9, d[1508]);
}

TEST_F(StatTest, ClicksAndTheRegistrySlot) {
  _CLICK_STAT_DATA data{{0x00020101, 5, 6}};
  stat_click_proc(nullptr, &data);
  stat_click_proc(nullptr, nullptr);
  ASSERT_EQ(1u, reports().size()) << "no click data, no record";
  // The value 101 leads, then the three click fields as 4 bytes each; 0x00020101 becomes 01 01 02
  // 00.
  const std::vector<uint8_t> want = {101, 0, 0, 0, 0x01, 0x01, 0x02, 0x00, 5, 0, 0, 0, 6, 0, 0, 0};
  EXPECT_EQ(want, reports()[0].data);
  EXPECT_EQ(3672, stat_create(&stat_)) << "the slot holds an object already";
}

}  // namespace
}  // namespace apptest
