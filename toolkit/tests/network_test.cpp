/*
 * Checks how reachability flags become a connection status and how a change is announced. Status
 * is tested twice, once straight from given flag words and once through a replaceable flag source,
 * as a caller would meet it. The last test calls the callback by hand and watches the notification
 * centre.
 */
#include <gtest/gtest.h>

#include "platform/notification.h"
#include "toolkit/ios_interface/vellmar_network.h"

namespace {

TEST(Network, StatusTables) {
  VellmarNetwork* internet = VellmarNetwork::vellmarNetworkForInternetConnection();
  VellmarNetwork* wifi = VellmarNetwork::vellmarNetworkForLocalWiFi();
  ASSERT_TRUE(internet && wifi);
  EXPECT_EQ(0, internet->localWiFiRef());
  EXPECT_EQ(1, wifi->localWiFiRef());
  EXPECT_EQ(0u, internet->vellmarNetworkRef()->address());
  EXPECT_EQ(0xA9FE0000u, wifi->vellmarNetworkRef()->address());
  struct Case {
    // For the internet, 0x2 is required and 0x40000 lifts the result from 1 to 2. Adding 0x4 drops
    // 0x2 to 0 unless 0x20 or 0x8 is there as well, and 0x10 undoes the effect of 0x20. The Wi-Fi
    // table needs 0x2 and 0x20000 together.
    uint32_t flags;
    int status;
  } internet_cases[] = {
      {0x2 | 0x40000, 2}, {0x2, 1}, {0x2 | 0x4, 0}, {0x2 | 0x4 | 0x20, 1}, {0x2 | 0x4 | 0x8, 1},
      {0x2 | 0x4 | 0x20 | 0x10, 0}, {0, 0}, {0x40000, 0},
  },
    wifi_cases[] = {{0x2 | 0x20000, 1}, {0x2, 0}, {0x20000, 0}, {0, 0}};
  for (const Case& c : internet_cases) EXPECT_EQ(c.status, internet->networkStatusForFlags(c.flags)) << c.flags;
  for (const Case& c : wifi_cases) EXPECT_EQ(c.status, wifi->localWiFiStatusForFlags(c.flags)) << c.flags;
  internet->release();
  wifi->release();
}

TEST(Network, UnreadableFlagsAndTheCurrentStatus) {
  uint32_t flags = 0;
  bool readable = false;
  // The source is static and the lambda refers to locals of this test, so it must be reset before
  // the function returns.
  plat::Reachability::set_flag_source([&](const plat::Reachability&, uint32_t* out) {
    *out = flags;
    return readable;
  });
  VellmarNetwork* n = VellmarNetwork::vellmarNetworkForInternetConnection();
  flags = 0x2 | 0x4 | 0x40000;
  // The source does fill in flags here, but its false result makes them count for nothing.
  EXPECT_EQ(0, n->currentVellmarNetworkStatus());
  EXPECT_FALSE(n->connectionRequired());
  readable = true;
  EXPECT_EQ(2, n->currentVellmarNetworkStatus());
  EXPECT_TRUE(n->connectionRequired());
  n->release();
  plat::Reachability::set_flag_source({});
}

TEST(Network, CallbackPostsForAMonitorAndIgnoresAnythingElse) {
  std::vector<const void*> objects;
  auto& center = plat::NotificationCenter::default_center();
  int owner = 0;
  center.add_observer(&owner, kNetworkReachabilityChangedNotification, nullptr,
                      [&](const plat::Notification& n) { objects.push_back(n.object); });
  VellmarNetwork* n = VellmarNetwork::vellmarNetworkWithHostName("localhost");
  ASSERT_NE(nullptr, n);
  // Stands for a context pointer that is no monitor: the callback must drop it, like null, and
  // post just once, for n.
  int foreign = 0;
  VellmarNetworkCallback(n->vellmarNetworkRef(), 0, nullptr);
  VellmarNetworkCallback(n->vellmarNetworkRef(), 0, &foreign);
  VellmarNetworkCallback(n->vellmarNetworkRef(), 0, n);
  EXPECT_EQ((std::vector<const void*>{n}), objects);
  n->release();
  center.remove_observers(&owner);
  EXPECT_EQ(nullptr, VellmarNetwork::vellmarNetworkWithHostName(""));
}

}  // namespace
