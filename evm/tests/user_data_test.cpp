// Task user data blocks: the caller item, typed items and resources, over
// byte fixtures including damaged ones.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "evm/download_manager/dt_schedule.h"
#include "evm/download_manager/dt_user_data.h"
#include "testing/support/command.h"

namespace user_data_test {

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint32_t len(const std::string& s) { return static_cast<uint32_t>(s.size()); }
std::string hex(const std::string& s) { return kxtest::to_hex(bytes(s), s.size()); }
std::string raw(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}


TEST(UserData, CallerItem) {
  std::string block = dt_make_caller_user_data("abc", 3);
  EXPECT_EQ(hex(block), "0000ffff0000010000000300616263");
  const uint8_t* data = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(dt_get_task_common_user_data(bytes(block), len(block), &data, &n), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), n), "abc");

  struct Case {
    const char* what;
    std::string block;
  } refused[] = {
      {"header and one empty item", raw({0, 0, 0xFF, 0xFF, 0, 0, 1, 0, 0, 0, 0, 0})},
      {"count 0", raw({0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 1, 0, 'x'})},
      {"second word", raw({0, 0, 0xFF, 0xFE, 0, 0, 1, 0, 0, 0, 1, 0, 'x'})},
      {"first item not caller", raw({0, 0, 0xFF, 0xFF, 0, 0, 1, 0, 3, 0, 1, 0, 'x'})},
      {"length past the block", raw({0, 0, 0xFF, 0xFF, 0, 0, 1, 0, 0, 0, 9, 0, 'x'})},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(dt_get_task_common_user_data(bytes(c.block), len(c.block), &data, &n), DT_NO_USER_DATA) << c.what;
  }
}

TEST(UserData, TypedItems) {
  std::string block = dt_make_caller_user_data("abc", 3);
  uint8_t mode1[12] = {1, 0, 0, 0, 2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  uint8_t mode2[12] = {1, 0, 0, 0, 9, 0, 0, 0, 60, 0, 0, 0};
  ASSERT_EQ(dt_set_extra_item(&block, DT_ITEM_DOWNLOAD_MODE, mode1, 12, false), 0);
  ASSERT_EQ(dt_set_extra_item(&block, DT_ITEM_DOWNLOAD_MODE, mode2, 12, false), 0);
  EXPECT_EQ(block.size(), 15u + 16);  // one item, the second value
  EXPECT_EQ(block[6], 2);
  uint8_t out[12] = {};
  ASSERT_EQ(dt_read_extra_item(bytes(block), len(block), DT_ITEM_DOWNLOAD_MODE, out), 0);
  EXPECT_EQ(std::memcmp(out, mode2, 12), 0);

  // Missing: 0, output untouched.
  uint8_t advert[4] = {7, 7, 7, 7};
  ASSERT_EQ(dt_read_extra_item(bytes(block), len(block), DT_ITEM_ADVERT, advert), 0);
  EXPECT_EQ(advert[0], 7);

  // A stored item shorter than its kind is not read past.
  std::string short_item = raw({0, 0, 0xFF, 0xFF, 0, 0, 1, 0, 4, 0, 2, 0, 1, 1});
  EXPECT_EQ(dt_read_extra_item(bytes(short_item), len(short_item), DT_ITEM_DOWNLOAD_MODE, out), DT_NO_USER_DATA);
  // Setting the kind again replaces the damaged item.
  short_item = dt_make_caller_user_data("abc", 3) + raw({4, 0, 2, 0, 1, 1});
  short_item[6] = 2;
  ASSERT_EQ(dt_set_extra_item(&short_item, DT_ITEM_DOWNLOAD_MODE, mode1, 12, false), 0);
  EXPECT_EQ(short_item.size(), 15u + 16);
  EXPECT_EQ(short_item[6], 2);
  ASSERT_EQ(dt_read_extra_item(bytes(short_item), len(short_item), DT_ITEM_DOWNLOAD_MODE, out), 0);
  EXPECT_EQ(std::memcmp(out, mode1, 12), 0);

  // A damaged header: the block becomes the new item alone.
  std::string damaged = raw({1, 0, 0xFF, 0xFF, 0, 0, 1, 0, 0, 0, 1, 0, 'x'});
  uint8_t flag[4] = {1, 0, 0, 0};
  ASSERT_EQ(dt_set_extra_item(&damaged, DT_ITEM_ADVERT, flag, 4, false), 0);
  EXPECT_EQ(hex(damaged), "0000ffff000001000700040001000000");
}

TEST(UserData, Resources) {
  dt_resource server;
  server.value = 5;
  server.url = "http://example.com/a";
  server.referrer = "http://example.com/";
  dt_resource peer;
  peer.kind = 1;
  peer.value = 9;
  std::memset(peer.peer_key, 0xAB, 16);
  std::string block = dt_make_caller_user_data("x", 1);
  std::string s = dt_encode_resource(server);
  std::string p = dt_encode_resource(peer);
  ASSERT_EQ(dt_set_extra_item(&block, DT_ITEM_RESOURCE, s.data(), len(s), false), 0);
  ASSERT_EQ(dt_set_extra_item(&block, DT_ITEM_RESOURCE, p.data(), len(p), false), 0);
  size_t size = block.size();
  // Equal to a stored one: nothing changes on an ordinary task...
  dt_resource again = server;
  again.third = "t";
  std::string a = dt_encode_resource(again);
  ASSERT_EQ(dt_set_extra_item(&block, DT_ITEM_RESOURCE, a.data(), len(a), false), 0);
  EXPECT_EQ(block.size(), size);

  dt_resource got;
  ASSERT_TRUE(dt_get_resource_from_user_data(bytes(block), len(block), 0, &got));
  EXPECT_EQ(got.url, server.url);
  EXPECT_EQ(got.referrer, server.referrer);
  EXPECT_EQ(got.third, "");
  ASSERT_TRUE(dt_get_resource_from_user_data(bytes(block), len(block), 1, &got));
  EXPECT_EQ(got.kind, 1u);
  EXPECT_EQ(got.peer_key[15], 0xAB);
  EXPECT_FALSE(dt_get_resource_from_user_data(bytes(block), len(block), 2, &got));

  // ...and is overwritten on a LAN task when it has the same length.
  dt_resource peer2 = peer;
  peer2.value = 9;
  std::memset(peer2.peer_key + 8, 0xAB, 8);
  std::string p2 = dt_encode_resource(peer2);
  p2[36] = 1;
  ASSERT_EQ(dt_set_extra_item(&block, DT_ITEM_RESOURCE, p2.data(), len(p2), true), 0);
  EXPECT_EQ(block.size(), size);
  EXPECT_EQ(block[block.size() - 4], 1);

  // 39 bytes decode to nothing; text lengths past the item too.
  EXPECT_FALSE(dt_decode_resource(bytes(p), 39, &got));
  std::string bad = s;
  bad[24] = 100;
  EXPECT_FALSE(dt_decode_resource(bytes(bad), len(bad), &got));
}

// Resources offered at a start: the engine serves none, so only the checks
// before it answer; every item up to the first missing one is offered.
TEST(UserData, ResourcesOfferedToTheEngine) {
  dt_task plain, lan;
  plain.info.flags = DT_TYPE_URL;
  lan.info.flags = DT_TYPE_LAN;
  dt_resource server, peer;
  server.url = "http://127.0.0.1/a";
  peer.kind = 1;
  struct Case {
    dt_task* task;
    const dt_resource* resource;
    int expected;
  } cases[] = {{&plain, nullptr, 1624}, {&plain, &server, 0}, {&plain, &peer, 0},
               {&lan, &server, 0},      {&lan, &peer, 102435}};
  for (const Case& c : cases) EXPECT_EQ(dt_add_resource_to_task_impl(c.task, c.resource), c.expected);

  std::string block = dt_make_caller_user_data("x", 1);
  std::string s = dt_encode_resource(server);
  ASSERT_EQ(dt_set_extra_item(&block, DT_ITEM_RESOURCE, s.data(), len(s), false), 0);
  EXPECT_EQ(dt_add_resource_to_task(&lan, bytes(block), len(block)), 0);
  EXPECT_EQ(dt_add_resource_to_task(&lan, nullptr, 0), 0);
}

}  // namespace user_data_test
