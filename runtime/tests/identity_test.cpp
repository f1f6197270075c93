/*
 * Checks how the runtime identifies its host: peer id, local address, capability byte, gateway
 * choice, device texts and version. Most tests fill g_interfaces, which an injected lister hands
 * to the runtime in place of the system's list, then call the lookup and compare. Found answers
 * are kept inside the runtime, so the order of calls within a test matters: changing the list
 * afterwards shows whether an answer was remembered, and installing the lister again drops a
 * remembered local address. Gateway adds a real loopback listener for the proxy tests, while the
 * last tests use plain TEST and need no injected list.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <net/if.h>
#include <netinet/in.h>
#include <linux/if_packet.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/common/errcode.h"
#include "runtime/common/identity.h"
#include "runtime/common/settings.h"
#include "runtime/interface/network.h"
#include "runtime/interface/socket.h"
#include "runtime/ios_interface/device.h"
#include "testing/support/command.h"
#include "testing/support/free_port.h"
#include "testing/support/runtime_fixture.h"

namespace {

// The list the next search will see. Tests change it between calls, and SetUp empties it so that
// no entry leaks from one test into another.
std::vector<kx_interface> g_interfaces;

// Copies the list at call time, so a lookup that really searches sees the current entries, and one
// that answers from memory does not. The 0 reports success even for an empty list.
int injected(std::vector<kx_interface>* out) {
  *out = g_interfaces;
  return 0;
}

// Builds a hardware-address entry. The bytes are copied without a length check, so the list must
// fit i.hw; the callers here pass six.
kx_interface link(const char* name, std::initializer_list<uint8_t> hw, unsigned flags = IFF_UP) {
  kx_interface i;
  i.name = name;
  i.family = AF_PACKET;
  i.hw_len = int(hw.size());
  std::copy(hw.begin(), hw.end(), i.hw);
  i.flags = flags;
  return i;
}

// Builds an IPv4 entry. inet_addr already gives network byte order, the same form the tests
// compare results in.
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
  // The settings must be up before a test stores an item, and the list is emptied before the
  // lister that reads it goes in.
  void SetUp() override {
    RuntimeTest::SetUp();
    ASSERT_EQ(0, settings_initialize());
    g_interfaces.clear();
    kx_set_interface_lister(injected);
  }
  // Undoes SetUp in reverse, removing the injected lister first so that later tests such as
  // IdentityHost do not read g_interfaces.
  void TearDown() override {
    kx_set_interface_lister(nullptr);
    settings_uninitialize();
    RuntimeTest::TearDown();
  }

  // Returns the result code with the text. The string is built up to the first zero byte, so it
  // relies on get_peerid writing a terminator; the '#' fill makes bytes it left alone visible in a
  // failed comparison.
  static std::pair<int, std::string> peerid() {
    char id[32];
    std::memset(id, '#', sizeof id);
    const int rc = get_peerid(id, sizeof id);
    return {rc, std::string(id)};
  }
};

// None of the five entries may supply an id, so the fallback text comes back with its own code
// rather than 0. The eth0 entry carries only an IPv4 address, no hardware bytes.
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
  // Two usable entries now exist and the first one wins: 0a bc de f0 12 34 becomes the twelve
  // upper-case digits 0ABCDEF01234, and 003V fills the id up to 16 characters.
  g_interfaces.push_back(link("eth2", {0x02, 0x00, 0x00, 0x00, 0x00, 0x02}));
  EXPECT_EQ(std::make_pair(0, std::string("0ABCDEF01234003V")), peerid());
  g_interfaces.clear();
  EXPECT_EQ(std::make_pair(0, std::string("0ABCDEF01234003V")), peerid());

  char shortbuf[8];
  std::memset(shortbuf, '#', sizeof shortbuf);
  // With length 4 exactly four characters are written and no terminator: byte 4 is still '#'. That
  // is why the comparison passes an explicit length of 8.
  EXPECT_EQ(0, get_peerid(shortbuf, 4));  // at most the length given
  EXPECT_EQ("0ABC####", std::string(shortbuf, 8));
  EXPECT_EQ(kx::INVALID_ARGUMENT, get_peerid(nullptr, 17));
}

// A 16-character setting goes ahead of the interfaces. Once it is replaced by an unusable one, the
// id comes from eth0, so the earlier setting was not kept as the found id.
TEST_F(Identity, PeerIdSettingOverrides) {
  g_interfaces = {link("eth0", {0x0a, 0, 0, 0, 0, 1})};
  ASSERT_EQ(0, settings_set_str_item(KX_PEERID_SETTING, "0123456789AB003V"));
  EXPECT_EQ(std::make_pair(0, std::string("0123456789AB003V")), peerid());
  ASSERT_EQ(0, settings_set_str_item(KX_PEERID_SETTING, "short"));  // not 16 characters: ignored
  EXPECT_EQ(std::make_pair(0, std::string("0A0000000001003V")), peerid());
}

// Both eth0 and docker0 are usable, and the later entry gives the answer whatever its name. The
// capability byte follows the address: 0x6A and 0x6B differ only in bit 0, which is_nated reads.
TEST_F(Identity, LocalAddressPicksTheLastUsableInterface) {
  g_interfaces = {
      inet("lo", "127.0.0.1", IFF_UP | IFF_LOOPBACK),
      inet("eth0", "192.168.1.20"),
      link("eth0", {0x0a, 0, 0, 0, 0, 1}),
      inet("docker0", "8.8.4.4"),
  };
  EXPECT_EQ(inet_addr("8.8.4.4"), kx_get_local_ip());
  g_interfaces.clear();
  EXPECT_EQ(inet_addr("8.8.4.4"), kx_get_local_ip());  // kept once found
  EXPECT_EQ(0x6A, get_peer_capability());             // a public address

  kx_set_interface_lister(injected);  // forgets what was found
  EXPECT_EQ(0u, kx_get_local_ip());
  g_interfaces = {inet("pdp_ip0", "10.1.2.3"), inet("eth1", "8.8.8.8")};
  EXPECT_EQ(inet_addr("10.1.2.3"), kx_get_local_ip());  // the cellular interface stops the search
  EXPECT_EQ(0x6B, get_peer_capability());
  ASSERT_EQ(0, kx_set_local_ip(inet_addr("1.2.3.4")));
  EXPECT_EQ(inet_addr("1.2.3.4"), kx_get_local_ip());
  EXPECT_EQ(0x6B, get_peer_capability());  // computed once
}

TEST_F(Identity, LocalAddressSettingPinsTheAddressAndTheClass) {
  g_interfaces = {inet("eth0", "8.8.8.8")};
  ASSERT_EQ(0, settings_set_str_item(KX_LOCAL_IP_SETTING, "192.168.5.5"));
  EXPECT_EQ(inet_addr("192.168.5.5"), kx_get_local_ip());
  ASSERT_EQ(0, kx_set_local_ip(inet_addr("127.0.0.1")));  // a connect's record leaves it alone
  EXPECT_EQ(inet_addr("192.168.5.5"), kx_get_local_ip());
  EXPECT_EQ(0x6B, get_peer_capability());  // private

  ASSERT_EQ(0, settings_set_str_item(KX_LOCAL_IP_SETTING, "not an address"));
  EXPECT_EQ(inet_addr("8.8.8.8"), kx_get_local_ip());  // ignored: the interfaces decide
  // With no valid setting in the way, the recorded address replaces the found one, even though it
  // is loopback.
  ASSERT_EQ(0, kx_set_local_ip(inet_addr("127.0.0.1")));
  EXPECT_EQ(inet_addr("127.0.0.1"), kx_get_local_ip());
}

// The same list gives two answers. Without a network type the last entry wins; once the type is
// Wi-Fi, en0 is taken although eth1 follows it.
TEST_F(Identity, LocalAddressPrefersEn0OnWifi) {
  g_interfaces = {inet("en0", "192.168.0.9"), inet("eth1", "8.8.8.8")};
  EXPECT_EQ(inet_addr("8.8.8.8"), kx_get_local_ip());
  // The callback's 0 is what kx_check_net_connection_result returns, and that check is what sets
  // the type to Wi-Fi.
  ASSERT_EQ(0, kx_init_network(1, [](int, int, uint32_t) { return 0; }));
  ASSERT_EQ(0, kx_check_net_connection_result());
  ASSERT_EQ(KX_NET_TYPE_WIFI, kx_get_net_type());
  kx_set_interface_lister(injected);
  EXPECT_EQ(inet_addr("192.168.0.9"), kx_get_local_ip());
  // The network state outlives the fixture, so it is reset here for the tests that follow.
  kx_uninit_network();
}

TEST(IdentityDevice, Texts) {
  char os[64];
  // 64 bytes is accepted and 63 refused, whatever the length of the text itself.
  EXPECT_EQ(-1, kx_get_os(os, 63));
  EXPECT_EQ(-1, kx_get_os(nullptr, 64));
  std::memset(os, '#', sizeof os);
  ASSERT_EQ(0, kx_get_os(os, sizeof os));
  EXPECT_STREQ(get_ios_software_version(), os);
  EXPECT_EQ('\0', os[63]);
  // Eight bytes leave room for seven characters and the terminator, so a longer name is cut.
  // substr(0, 7) leaves a shorter name whole.
  char name[8];
  ASSERT_EQ(0, kx_get_device_name(name, sizeof name));
  EXPECT_EQ(std::string(get_ios_name()).substr(0, 7), name);
  char hw[64];
  ASSERT_EQ(0, kx_get_hardware_version(hw, sizeof hw));
  EXPECT_STREQ(get_ios_hardware_version(), hw);
  int w = 0, h = 0, w2 = 0, h2 = 0;
  kx_get_screen_size(&w, &h);
  get_ios_screen_size(&w2, &h2);
  EXPECT_EQ(std::make_pair(w2, h2), std::make_pair(w, h));
}

// A listening loopback socket standing in for a carrier gateway.
class Gateway : public Identity {
 protected:
  // The port is left at 0, so the system picks a free one and getsockname reads it back. Nothing
  // ever calls accept; the listen backlog is enough for connects to complete.
  void SetUp() override {
    Identity::SetUp();
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, listen(listener_, 4));
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  void TearDown() override {
    if (listener_ >= 0) close(listener_);
    Identity::TearDown();
  }
  int listener_ = -1;
  uint16_t port_ = 0;
};

// An unset gateway and one that does not parse count the same: no candidate, so -1. The failed
// connect leaves the socket with the caller, who still closes it.
TEST_F(Gateway, NoCandidateFailsAtOnce) {
  uint32_t a = 7;
  uint16_t p = 7;
  EXPECT_EQ(-1, kx_get_proxy(&a, &p));
  ASSERT_EQ(0, settings_set_str_item(KX_GATEWAY1_SETTING, "not an address"));
  EXPECT_EQ(-1, kx_get_proxy(&a, &p));
  int fd = -1;
  ASSERT_EQ(0, kx_create_socket(AF_INET, SOCK_STREAM, 0, &fd));
  EXPECT_EQ(-1, kx_asyn_proxy_connect(fd));
  kx_close_socket(fd);
}

// The first setting carries its own port and is reachable, so the second is not used.
TEST_F(Gateway, ReachableFirstCandidateIsKept) {
  const std::string first = "127.0.0.1:" + std::to_string(port_);
  ASSERT_EQ(0, settings_set_str_item(KX_GATEWAY1_SETTING, first.c_str()));
  ASSERT_EQ(0, settings_set_str_item(KX_GATEWAY2_SETTING, "10.0.0.172"));
  uint32_t a = 0;
  uint16_t p = 0;
  ASSERT_EQ(0, kx_get_proxy(&a, &p));
  EXPECT_EQ(inet_addr("127.0.0.1"), a);
  EXPECT_EQ(port_, p);

  int fd = -1;
  ASSERT_EQ(0, kx_create_socket(AF_INET, SOCK_STREAM, 0, &fd));
  const int rc = kx_asyn_proxy_connect(fd);
  EXPECT_TRUE(rc == 0 || rc == kx::WOULD_BLOCK) << rc;
  pollfd pfd{listener_, POLLIN, 0};
  EXPECT_EQ(1, poll(&pfd, 1, 5000));  // the probe's connection, then ours
  kx_close_socket(fd);

  // The answer is kept while the settings stay, even when the gateway goes.
  close(listener_);
  // Tells TearDown that the descriptor is already closed, so it is not closed twice.
  listener_ = -1;
  ASSERT_EQ(0, kx_get_proxy(&a, &p));
  EXPECT_EQ(port_, p);
}

// Uses a port chosen to have no listener, so the first candidate fails. The failure is not final:
// once the second setting is stored, the next call finds it, and as its text names no port, 80 is
// filled in.
TEST_F(Gateway, UnreachableFirstCandidateFallsBackToTheSecond) {
  const int closed = kxtest::free_tcp_port();
  const std::string first = "127.0.0.1:" + std::to_string(closed);
  ASSERT_EQ(0, settings_set_str_item(KX_GATEWAY1_SETTING, first.c_str()));
  uint32_t a = 0;
  uint16_t p = 0;
  EXPECT_EQ(-1, kx_get_proxy(&a, &p));  // no second candidate
  ASSERT_EQ(0, settings_set_str_item(KX_GATEWAY2_SETTING, "10.0.0.172"));
  ASSERT_EQ(0, kx_get_proxy(&a, &p));
  EXPECT_EQ(inet_addr("10.0.0.172"), a);
  EXPECT_EQ(80, p);
}

// The system's interface list: a found address is one of the host's.
TEST(IdentityHost, PhysicalAddressIsAHostInterface) {
  uint8_t hw[6];
  // Room on the way in, bytes written on the way out; 5 is refused below because six are needed.
  int len = 6;
  const int rc = get_physical_address(hw, &len);
  if (rc == KX_NO_HARDWARE_ADDRESS) GTEST_SKIP() << "no hardware address on this host";
  ASSERT_EQ(0, rc);
  EXPECT_EQ(6, len);
  // Six pairs of digits, five colons and the terminator make 18. The digits are lower case to
  // match the text in /sys.
  char text[18];
  snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", hw[0], hw[1], hw[2], hw[3], hw[4], hw[5]);
  EXPECT_NE(std::string::npos, kxtest::run_command("cat /sys/class/net/*/address").find(text)) << text;
  len = 5;
  EXPECT_EQ(kx::BUFFER_TOO_SMALL, get_physical_address(hw, &len));
}

// The text given to set_ev_version is joined to the version with an underscore and shows in later
// reads, so the plain version is checked first. The long case would be 7 + 1 + 100 = 108
// characters.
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

// Argument k, counted from 0 after the pointer, sets bit k, and the byte is both stored and
// returned. For example, arguments 1, 3 and 4 give 2 + 8 + 16 = 0x1A. A null pointer is allowed
// and leaves just the return value. Starting b at 0xFF shows that old bits are cleared.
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
  // 0x6A and 0x2A differ only in bit 6, so that is the bit tested.
  EXPECT_EQ(1, is_support_new_udt(0x6A));
  EXPECT_EQ(0, is_support_new_udt(0x2A));
}

}  // namespace
