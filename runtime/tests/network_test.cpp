/*
 * Walks the network state through a full cycle: 0 when idle, 1 after init, 2 after the connection
 * check, and back to 0. The check invokes the callback given to init, and the recorded calls show
 * when it ran and with what arguments.
 */
#include <gtest/gtest.h>

#include <vector>

#include "runtime/interface/network.h"

namespace network_test {

struct Call {
  int access_point, reserved;
  uint32_t type;
};
std::vector<Call> g_calls;

// Returns 77 so that the test can tell the callback's own result from a status value.
int record(int access_point, int reserved, uint32_t type) {
  g_calls.push_back({access_point, reserved, type});
  return 77;
}

TEST(Network, StatusGoesFromNothingToConnected) {
  // The state is shared by the whole process, so an earlier test's leftovers are dropped first.
  kx_uninit_network();
  g_calls.clear();
  EXPECT_EQ(0, kx_get_network_status());
  EXPECT_EQ(0, kx_check_net_connection_result());  // nothing in progress: no call
  EXPECT_EQ(0, kx_is_net_ok());

  EXPECT_EQ(0, kx_init_network(5, record));
  EXPECT_EQ(1, kx_get_network_status());
  EXPECT_EQ(0, kx_is_net_ok());
  EXPECT_EQ(0u, kx_get_net_type());

  EXPECT_EQ(77, kx_check_net_connection_result());
  ASSERT_EQ(1u, g_calls.size());
  EXPECT_EQ(5, g_calls[0].access_point);
  EXPECT_EQ(0, g_calls[0].reserved);
  EXPECT_EQ(KX_NET_TYPE_WIFI, g_calls[0].type);
  EXPECT_EQ(2, kx_get_network_status());
  EXPECT_EQ(1, kx_is_net_ok());
  EXPECT_EQ(KX_NET_TYPE_WIFI, kx_get_net_type());

  // Connected already: a second check only reports, a second init keeps it.
  EXPECT_EQ(2, kx_check_net_connection_result());
  // Ignored while connected, so the null callback is never stored or called.
  EXPECT_EQ(0, kx_init_network(6, nullptr));
  EXPECT_EQ(2, kx_get_network_status());
  EXPECT_EQ(1u, g_calls.size());

  EXPECT_EQ(0, kx_uninit_network());
  EXPECT_EQ(0, kx_get_network_status());
  EXPECT_EQ(0, kx_is_net_ok());
  EXPECT_EQ(0u, kx_get_net_type());

  // A new start takes the new callback and access point.
  EXPECT_EQ(0, kx_init_network(9, record));
  EXPECT_EQ(77, kx_check_net_connection_result());
  ASSERT_EQ(2u, g_calls.size());
  EXPECT_EQ(9, g_calls[1].access_point);
  kx_uninit_network();
}

}  // namespace
