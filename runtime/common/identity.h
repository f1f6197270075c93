#pragma once
// How this client describes and identifies itself: engine version and product
// numbers, OS and device texts, the peer id sent to hubs and peers, the peer
// capability byte, the local IPv4 address, and the carrier-gateway probe.
#include <cstdint>
#include <string>
#include <vector>

// Version and product.
int set_ev_version(const char* suffix);  // "1.8.0.0_<suffix>", at most 63 characters
int get_version(char* out, int size);    // "1.8.0.0" until a suffix is set
void reset_ev_version_for_test();        // tests: back to no suffix
uint32_t get_product_flag();             // 0x10000000
uint32_t get_product_id();               // 339967
int get_partner_id(char* out, int size);  // "02839354"

// Device texts from the platform's device facts.
int kx_get_os(char* out, int size);  // -1 for null or size below 64
int kx_get_device_name(char* out, int size);
int kx_get_hardware_version(char* out, int size);
int kx_get_screen_size(int* width, int* height);
int kx_is_ipad3();

// Peer id: 12 upper-case hex digits of the first usable hardware address and
// "003V"; "XXXXXXXXXXXX003V" (and 1925) while none is found. The runtime
// setting "system.peerid" (16 characters) overrides it, so that two engines
// can run on one host.
constexpr int KX_PEERID_LEN = 16;
constexpr int KX_NO_HARDWARE_ADDRESS = 1724;
constexpr int KX_PEERID_FALLBACK = 1925;
constexpr const char* KX_PEERID_SETTING = "system.peerid";
// Copies at most 17 bytes (the id and its NUL) into out.
int get_peerid(char* out, int length);
// The first usable hardware address: 6 bytes, *length set to 6. 1724 when
// none; 1424 when *length is below 6.
int get_physical_address(uint8_t* out, int* length);

// Peer capability byte: bit 0 behind NAT, 2 same NAT, 4 CDN node, 6 new UDT;
// bits 1, 3 and 5 are further flags. This peer's own byte is 0x6A, plus bit 0
// when its local address is private.
uint8_t get_peer_capability();
uint8_t set_peer_capability(uint8_t* out, int nated, int bit1, int same_nat, int bit3, int cdn, int bit5,
                            int new_udt);
int is_nated(uint8_t capability);
int is_same_nat(uint8_t capability);
int is_cdn(uint8_t capability);
int is_support_new_udt(uint8_t capability);

// Local IPv4 address (network order), found once and cached; 0 while none.
// The runtime setting "system.local_ip" (dotted, unset by default) pins it:
// kx_get_local_ip answers it and kx_set_local_ip leaves it, so tests and
// several engines on one host can choose the private or public class.
constexpr const char* KX_LOCAL_IP_SETTING = "system.local_ip";
uint32_t kx_get_local_ip();
int kx_set_local_ip(uint32_t address);

// The carrier gateway (address in network order, port in host order). Its
// candidates are the settings "system.carrier_gateway1" and
// "system.carrier_gateway2" ("a.b.c.d" or "a.b.c.d:port", port 80 when left
// out; none by default). The first is probed with a connect that waits at
// most 2 seconds; when it does not answer, the second is taken. The answer is
// kept while the settings stay the same. -1 at once when no first candidate
// is set, when the probe socket cannot be made, or when the first does not
// answer and there is no second.
constexpr const char* KX_GATEWAY1_SETTING = "system.carrier_gateway1";
constexpr const char* KX_GATEWAY2_SETTING = "system.carrier_gateway2";
int kx_get_proxy(uint32_t* address, uint16_t* port);
// Connects fd to the carrier gateway as kx_connect does.
int kx_asyn_proxy_connect(int fd);

// The network interfaces as the identity functions see them. Tests replace
// the lister to inject a list; null restores the system's (getifaddrs).
struct kx_interface {
  std::string name;
  int family = 0;    // AF_PACKET (hardware address) or AF_INET
  uint8_t hw[6] = {};
  int hw_len = 0;
  uint32_t address = 0;  // AF_INET, network order
  unsigned flags = 0;    // IFF_* flags
};
typedef int (*kx_interface_lister)(std::vector<kx_interface>* out);
// Also forgets the cached peer id, local address and capability byte.
void kx_set_interface_lister(kx_interface_lister lister);
