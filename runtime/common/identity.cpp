/*
 * Gathers what the client reports about itself and caches the parts that take a search. Hardware
 * and IPv4 addresses come from one replaceable interface lister: the peer id is built from the
 * former, the local address from the latter, and the capability byte from whether that local
 * address is private. The peer id and local address look at their setting before their cache, so
 * an override takes effect on the next call. The gateway probe has its own cache, keyed by the
 * settings text. Version, peer id and gateway have separate mutexes, while the local address and
 * capability byte are atomics.
 */
#include "runtime/common/identity.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/utsname.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

#include "runtime/common/errcode.h"
#include "runtime/common/format.h"
#include "runtime/common/settings.h"
#include "runtime/common/str.h"
#include "runtime/common/utility.h"
#include "runtime/interface/network.h"
#include "runtime/interface/socket.h"
#include "runtime/ios_interface/device.h"
#include "runtime/interface/eintr.h"

namespace {

constexpr char kBaseVersion[] = "1.8.0.0";
constexpr int kVersionMax = 64;

std::mutex g_version_lock;
char g_version[kVersionMax] = "";

int copy_text(char* out, int size, const char* text) {
  if (!out || size <= 0) return kx::INVALID_ARGUMENT;
  kx_strlcpy(out, text, size);
  return 0;
}

// An interface can appear several times, once for its hardware address and once per IPv4 address,
// so users of the list filter by family. Entries without an address or of another family are
// dropped.
int system_interfaces(std::vector<kx_interface>* out) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return errno;
  for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr || !ifa->ifa_name) continue;
    kx_interface entry;
    entry.name = ifa->ifa_name;
    entry.flags = ifa->ifa_flags;
    entry.family = ifa->ifa_addr->sa_family;
    if (entry.family == AF_PACKET) {
      sockaddr_ll ll;
      std::memcpy(&ll, ifa->ifa_addr, sizeof ll);
      entry.hw_len = ll.sll_halen < 6 ? ll.sll_halen : 6;
      std::memcpy(entry.hw, ll.sll_addr, size_t(entry.hw_len));
    } else if (entry.family == AF_INET) {
      sockaddr_in in;
      std::memcpy(&in, ifa->ifa_addr, sizeof in);
      entry.address = in.sin_addr.s_addr;
    } else {
      continue;
    }
    out->push_back(std::move(entry));
  }
  freeifaddrs(list);
  return 0;
}

std::atomic<kx_interface_lister> g_lister{system_interfaces};

int list_interfaces(std::vector<kx_interface>* out) { return g_lister.load()(out); }

// The peer id is kept once a hardware address was found.
std::mutex g_peerid_lock;
char g_peerid[KX_PEERID_LEN + 1] = "";

std::atomic<uint32_t> g_local_ip{0};
std::atomic<int> g_capability{-1};

bool skipped_address(const kx_interface& i) {
  static const uint8_t kHostAdapter[6] = {0x00, 0x50, 0x56, 0xC0, 0x00, 0x01};
  if (std::string_view(i.name).substr(0, 3) == "en1") return true;
  if (i.hw[0] == 0 && i.hw[1] == 0 && i.hw[2] == 0) return true;  // loopback among others
  return std::memcmp(i.hw, kHostAdapter, 6) == 0;
}

}  // namespace

int set_ev_version(const char* suffix) {
  if (!suffix) return kx::INVALID_ARGUMENT;
  std::lock_guard guard(g_version_lock);
  kx_snprintf(g_version, sizeof g_version, "%s_%s", kBaseVersion, suffix);
  return 0;
}

int get_version(char* out, int size) {
  std::lock_guard guard(g_version_lock);
  return copy_text(out, size, g_version[0] ? g_version : kBaseVersion);
}

void reset_ev_version_for_test() {
  std::lock_guard guard(g_version_lock);
  g_version[0] = 0;
}

uint32_t get_product_flag() { return 0x10000000; }
uint32_t get_product_id() { return 339967; }
int get_partner_id(char* out, int size) { return copy_text(out, size, "02839354"); }

// Tests the kernel, not the device model: a Darwin kernel whose release starts with "10.3" gives
// 1, and a failed uname gives 0.
int kx_is_ipad3() {
  utsname u{};
  if (uname(&u) != 0) return 0;
  return kx_stricmp(u.sysname, "Darwin") == 0 && std::strncmp(u.release, "10.3", 4) == 0 ? 1 : 0;
}

void kx_set_interface_lister(kx_interface_lister lister) {
  // The new lister goes in before the caches are emptied; the other way round, a call in between
  // could refill them from the old one.
  g_lister.store(lister ? lister : system_interfaces);
  {
    std::lock_guard guard(g_peerid_lock);
    g_peerid[0] = '\0';
  }
  g_local_ip.store(0);
  g_capability.store(-1);
}

int get_physical_address(uint8_t* out, int* length) {
  if (!out || !length) return kx::INVALID_ARGUMENT;
  if (*length < 6) return kx::BUFFER_TOO_SMALL;
  std::vector<kx_interface> interfaces;
  // A failed listing gives the same code as a list without a usable address; the lister's own
  // error is not passed on.
  if (list_interfaces(&interfaces) != 0) return KX_NO_HARDWARE_ADDRESS;
  for (const kx_interface& i : interfaces) {
    if (i.family != AF_PACKET || i.hw_len != 6 || skipped_address(i)) continue;
    std::memcpy(out, i.hw, 6);
    *length = 6;
    return 0;
  }
  return KX_NO_HARDWARE_ADDRESS;
}

int get_peerid(char* out, int length) {
  if (!out || length <= 0) return kx::INVALID_ARGUMENT;
  // With length below 17 the id is cut and gets no terminator: length 16 copies the 16 characters
  // alone.
  const size_t n = length < KX_PEERID_LEN + 1 ? size_t(length) : size_t(KX_PEERID_LEN + 1);
  char id[KX_PEERID_LEN + 1];
  int rc = 0;
  char wanted[64] = "";
  if (settings_get_str_item(KX_PEERID_SETTING, wanted, sizeof wanted) == 0 &&
      kx_strlen(wanted) == KX_PEERID_LEN) {
    std::memcpy(id, wanted, sizeof id);
  } else {
    // The lock stays held during the search, so an interface lister must not call get_peerid or
    // kx_set_interface_lister, which take the same mutex.
    std::lock_guard guard(g_peerid_lock);
    if (!g_peerid[0]) {
      uint8_t hw[6];
      int hw_len = sizeof hw;
      if (get_physical_address(hw, &hw_len) == 0) {
        str2hex(hw, 6, g_peerid, 12);
        // The five bytes include the NUL that ends the id: hardware address 02 1A 2B 3C 4D 5E
        // gives "021A2B3C4D5E003V".
        std::memcpy(g_peerid + 12, "003V", 5);
      }
    }
    if (g_peerid[0]) {
      std::memcpy(id, g_peerid, sizeof id);
    } else {
      std::memcpy(id, "XXXXXXXXXXXX003V", sizeof id);
      rc = KX_PEERID_FALLBACK;  // searched again next time
    }
  }
  std::memcpy(out, id, n);
  return rc;
}

uint8_t set_peer_capability(uint8_t* out, int nated, int bit1, int same_nat, int bit3, int cdn, int bit5,
                            int new_udt) {
  const int flags[7] = {nated, bit1, same_nat, bit3, cdn, bit5, new_udt};
  uint8_t byte = 0;
  // The flag at position k sets bit k: nated and cdn alone give 0x01 | 0x10 = 0x11. Any nonzero
  // argument counts as set, and bit 7 stays 0.
  for (int k = 0; k < 7; ++k) {
    if (flags[k]) byte |= uint8_t(1u << k);
  }
  if (out) *out = byte;
  return byte;
}

int is_nated(uint8_t capability) { return capability & 0x01 ? 1 : 0; }
int is_same_nat(uint8_t capability) { return capability & 0x04 ? 1 : 0; }
int is_cdn(uint8_t capability) { return capability & 0x10 ? 1 : 0; }
int is_support_new_udt(uint8_t capability) { return capability & 0x40 ? 1 : 0; }

int kx_get_os(char* out, int size) {
  if (!out || size < 64) return -1;
  std::memset(out, 0, 64);
  kx_strlcpy(out, get_ios_software_version(), size);
  return 0;
}

int kx_get_device_name(char* out, int size) { return copy_text(out, size, get_ios_name()); }
int kx_get_hardware_version(char* out, int size) { return copy_text(out, size, get_ios_hardware_version()); }
int kx_get_screen_size(int* width, int* height) { return get_ios_screen_size(width, height); }

namespace {

// The address "system.local_ip" pins, or 0 when it is unset or not dotted.
uint32_t pinned_local_ip() {
  // The result 0 doubles as "not pinned", so a setting that spells the all-zero address has no
  // effect.
  char text[256] = "";
  uint32_t address = 0;
  if (settings_get_str_item(KX_LOCAL_IP_SETTING, text, sizeof text) != 0 || !text[0]) return 0;
  if (kx_inet_aton(text, &address) != 0) return 0;
  return address;
}

}  // namespace

uint32_t kx_get_local_ip() {
  if (const uint32_t pinned = pinned_local_ip()) return pinned;
  if (const uint32_t cached = g_local_ip.load()) return cached;
  std::vector<kx_interface> interfaces;
  if (list_interfaces(&interfaces) != 0) return 0;
  const bool wifi = kx_get_net_type() == KX_NET_TYPE_WIFI;
  uint32_t found = 0;
  for (const kx_interface& i : interfaces) {
    if (i.family != AF_INET || (i.flags & IFF_LOOPBACK) || i.address == 0) continue;
    found = i.address;  // the last one wins unless a preferred one comes first
    // en0 is preferred only on Wi-Fi, pdp_ip0 on any network type. For eth0, en0, eth1 the search
    // ends at en0 on Wi-Fi; otherwise it runs on and eth1's address is kept.
    if ((wifi && i.name == "en0") || i.name == "pdp_ip0") break;
  }
  // A search that found nothing is not cached, so the next call lists the interfaces again.
  if (found) g_local_ip.store(found);
  return found;
}

int kx_set_local_ip(uint32_t address) {
  if (pinned_local_ip()) return 0;  // a pinned address stays
  g_local_ip.store(address);
  return 0;
}

uint8_t get_peer_capability() {
  int cap = g_capability.load();
  if (cap < 0) {
    // 0x6A is bits 1, 3, 5 and 6, so a private address gives 0x6B. A byte cannot be -1, which lets
    // that value mark an empty cache.
    cap = 0x6A | (kx_is_in_nat(kx_get_local_ip()) ? 0x01 : 0);
    g_capability.store(cap);
  }
  return static_cast<uint8_t>(cap);
}

namespace {

constexpr int kProbeTimeoutMs = 2000;

struct Gateway {
  bool set = false;
  uint32_t address = 0;  // network order
  uint16_t port = 80;
};

// "a.b.c.d" or "a.b.c.d:port"; empty or malformed text is no candidate.
Gateway parse_gateway(const char* text) {
  // set turns true only after both parts have parsed, so a bad port rejects the text even when the
  // host is good.
  Gateway g;
  std::string_view t(text);
  std::string host(t.substr(0, t.find(':')));
  if (const size_t colon = t.find(':'); colon != std::string_view::npos) {
    uint64_t port = 0;
    const std::string_view digits = t.substr(colon + 1);
    if (kx_str_to_u64(digits.data(), int(digits.size()), &port) != 0 || port == 0 || port > 65535) return g;
    g.port = uint16_t(port);
  }
  if (host.empty() || kx_inet_aton(host.c_str(), &g.address) != 0) return g;
  g.set = true;
  return g;
}

// A connect that gives up after a short wait instead of stalling the caller.
// 1 connected, 0 not, -1 when no socket could be made.
int probe(const Gateway& g) {
  int fd = -1;
  if (kx_create_socket(AF_INET, SOCK_STREAM, 0, &fd) != 0) return -1;
  const kx_sockaddr to{AF_INET, kx_htons(g.port), g.address};
  int rc = kx_connect(fd, &to);
  if (rc == kx::WOULD_BLOCK) {
    // A failed connect also makes the socket ready, so poll alone proves nothing; the pending
    // socket error tells success from refusal. A timeout counts as not connected.
    pollfd p{fd, POLLOUT, 0};
    const int n = kx::retry_eintr([&] { return poll(&p, 1, kProbeTimeoutMs); });
    rc = n == 1 ? get_socket_error(fd) : -1;
  }
  kx_close_socket(fd);
  return rc == 0 ? 1 : 0;
}

std::mutex g_gateway_lock;
struct {
  std::string candidates;  // the settings the cached answer came from
  Gateway gateway;
} g_gateway_cache;

}  // namespace

int kx_get_proxy(uint32_t* address, uint16_t* port) {
  char first[64] = "", second[64] = "";
  settings_get_str_item(KX_GATEWAY1_SETTING, first, sizeof first);
  settings_get_str_item(KX_GATEWAY2_SETTING, second, sizeof second);
  const Gateway g1 = parse_gateway(first), g2 = parse_gateway(second);
  if (!g1.set) return -1;
  // The separator keeps apart pairs of settings whose joined text would otherwise be equal.
  const std::string candidates = std::string(first) + '\n' + second;

  // Held through the probe, so callers arriving meanwhile wait and can share a successful answer
  // instead of probing too.
  std::lock_guard guard(g_gateway_lock);
  if (!g_gateway_cache.gateway.set || g_gateway_cache.candidates != candidates) {
    const int reached = probe(g1);
    // Having no socket says nothing about the gateway, so the call fails instead of moving on to
    // g2.
    if (reached < 0) return -1;
    // g2 is taken without being probed. Failures return before the cache is written, so the next
    // call probes again.
    const Gateway chosen = reached ? g1 : g2;
    if (!chosen.set) return -1;
    g_gateway_cache = {candidates, chosen};
  }
  if (address) *address = g_gateway_cache.gateway.address;
  if (port) *port = g_gateway_cache.gateway.port;
  return 0;
}

int kx_asyn_proxy_connect(int fd) {
  uint32_t address = 0;
  uint16_t port = 0;
  // This may wait for the probe before fd starts to connect; later calls with unchanged settings
  // use the cached gateway and go straight to kx_connect.
  if (int rc = kx_get_proxy(&address, &port)) return rc;
  const kx_sockaddr to{AF_INET, kx_htons(port), address};
  return kx_connect(fd, &to);
}
