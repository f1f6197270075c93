#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <linux/if_packet.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/common/errcode.h"
#include "runtime/common/identity.h"
#include "runtime/common/settings.h"
#include "runtime/tests/command.h"
#include "testing/support/runtime_fixture.h"

namespace {

std::vector<kx_interface> g_interfaces;

int injected(std::vector<kx_interface>* out) {
  *out = g_interfaces;
  return 0;
}

kx_interface link(const char* name, std::initializer_list<uint8_t> hw, unsigned flags = IFF_UP) {
  kx_interface i;
  i.name = name;
  i.family = AF_PACKET;
  i.hw_len = int(hw.size());
  std::copy(hw.begin(), hw.end(), i.hw);
  i.flags = flags;
  return i;
}

kx_interface inet(const char* name, const char* dotted, unsigned flags = IFF_UP) {
  kx_interface i;
  i.name = name;
  i.family = AF_INET;
  i.address = inet_addr(dotted);
  i.flags = flags;
  return i;
}

class Identity : public kxtest::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    ASSERT_EQ(0, settings_initialize());
    g_interfaces.clear();
    kx_set_interface_lister(injected);
  }
  void TearDown() override {
    kx_set_interface_lister(nullptr);
    settings_uninitialize();
    RuntimeTest::TearDown();
  }

  static std::pair<int, std::string> peerid() {
    char id[32];
    std::memset(id, '#', sizeof id);
    const int rc = get_peerid(id, sizeof id);
    return {rc, std::string(id)};
  }
};

TEST_F(Identity, PeerIdFallbackSkipsLoopbackAndHostAdapters) {
  g_interfaces = {
      link("lo", {0, 0, 0, 0, 0, 0}, IFF_UP | IFF_LOOPBACK),
      link("vmnet1", {0x00, 0x50, 0x56, 0xC0, 0x00, 0x01}),
      link("en1", {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}),
      link("tun0", {0x00, 0x00, 0x00, 0x12, 0x34, 0x56}),  // first three bytes zero
      inet("eth0", "192.168.1.4"),
  };
  EXPECT_EQ(std::make_pair(KX_PEERID_FALLBACK, std::string("XXXXXXXXXXXX003V")), peerid());
  uint8_t hw[6];
  int len = 6;
  EXPECT_EQ(KX_NO_HARDWARE_ADDRESS, get_physical_address(hw, &len));

  // The next call searches again and the found id is kept.
  g_interfaces.push_back(link("eth1", {0x0a, 0xbc, 0xde, 0xf0, 0x12, 0x34}));
  g_interfaces.push_back(link("eth2", {0x02, 0x00, 0x00, 0x00, 0x00, 0x02}));
  EXPECT_EQ(std::make_pair(0, std::string("0ABCDEF01234003V")), peerid());
  g_interfaces.clear();
  EXPECT_EQ(std::make_pair(0, std::string("0ABCDEF01234003V")), peerid());

  char shortbuf[8];
  std::memset(shortbuf, '#', sizeof shortbuf);
  EXPECT_EQ(0, get_peerid(shortbuf, 4));  // at most the length given
  EXPECT_EQ("0ABC####", std::string(shortbuf, 8));
  EXPECT_EQ(kx::INVALID_ARGUMENT, get_peerid(nullptr, 17));
}

TEST_F(Identity, PeerIdSettingOverrides) {
  g_interfaces = {link("eth0", {0x0a, 0, 0, 0, 0, 1})};
  ASSERT_EQ(0, settings_set_str_item(KX_PEERID_SETTING, "0123456789AB003V"));
  EXPECT_EQ(std::make_pair(0, std::string("0123456789AB003V")), peerid());
  ASSERT_EQ(0, settings_set_str_item(KX_PEERID_SETTING, "short"));  // not 16 characters: ignored
  EXPECT_EQ(std::make_pair(0, std::string("0A0000000001003V")), peerid());
}

// The system's interface list: a found address is one of the host's.
TEST(IdentityHost, PhysicalAddressIsAHostInterface) {
  uint8_t hw[6];
  int len = 6;
  const int rc = get_physical_address(hw, &len);
  if (rc == KX_NO_HARDWARE_ADDRESS) GTEST_SKIP() << "no hardware address on this host";
  ASSERT_EQ(0, rc);
  EXPECT_EQ(6, len);
  char text[18];
  snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", hw[0], hw[1], hw[2], hw[3], hw[4], hw[5]);
  EXPECT_NE(std::string::npos, kxtest::run_command("cat /sys/class/net/*/address").find(text)) << text;
  len = 5;
  EXPECT_EQ(kx::BUFFER_TOO_SMALL, get_physical_address(hw, &len));
}

TEST(IdentityVersion, VersionAndProduct) {
  char buf[64];
  ASSERT_EQ(0, get_version(buf, sizeof buf));
  EXPECT_STREQ("1.8.0.0", buf);
  ASSERT_EQ(0, set_ev_version("ios_4.0"));
  get_version(buf, sizeof buf);
  EXPECT_STREQ("1.8.0.0_ios_4.0", buf);
  ASSERT_EQ(0, set_ev_version(std::string(100, 'v').c_str()));
  get_version(buf, sizeof buf);
  EXPECT_EQ(63u, strlen(buf));  // cut to 63 characters
  char small[4];
  get_version(small, sizeof small);
  EXPECT_STREQ("1.8", small);

  EXPECT_EQ(0x10000000u, get_product_flag());
  EXPECT_EQ(339967u, get_product_id());
  get_partner_id(buf, sizeof buf);
  EXPECT_STREQ("02839354", buf);
  EXPECT_EQ(0, kx_is_ipad3());
}

TEST(IdentityCapability, Bits) {
  uint8_t b = 0xFF;
  EXPECT_EQ(0x00, set_peer_capability(&b, 0, 0, 0, 0, 0, 0, 0));
  EXPECT_EQ(0x00, b);
  EXPECT_EQ(0x1A, set_peer_capability(&b, 0, 1, 0, 1, 1, 0, 0));  // how the engine describes a CDN peer
  EXPECT_EQ(1, is_cdn(b));
  EXPECT_EQ(0, is_nated(b));
  for (int k = 0; k < 7; ++k) {
    int f[7] = {};
    f[k] = 1;
    EXPECT_EQ(1 << k, set_peer_capability(nullptr, f[0], f[1], f[2], f[3], f[4], f[5], f[6]));
  }
  EXPECT_EQ(1, is_nated(0x6B));
  EXPECT_EQ(0, is_nated(0x6A));
  EXPECT_EQ(1, is_same_nat(0x04));
  EXPECT_EQ(1, is_support_new_udt(0x6A));
  EXPECT_EQ(0, is_support_new_udt(0x2A));
}

}  // namespace
