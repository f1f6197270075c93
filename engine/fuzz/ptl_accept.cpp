// Arbitrary first commands of incoming connections through the transfer
// layer's accept path: a SYN request makes an accept record whose device is
// connected by the test, then the input arrives as the connection's bytes, in
// pieces of the sizes the input chooses. Runs on a frame with the manual
// clock; what the transport sends goes nowhere.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <string>

#include "engine/p2p_transfer_layer/ptl_cmd.h"
#include "engine/p2p_transfer_layer/ptl_device.h"
#include "engine/p2p_transfer_layer/ptl_nat.h"
#include "engine/p2p_transfer_layer/ptl_passive.h"
#include "engine/p2p_transfer_layer/ptl_udp_device.h"
#include "engine/p2p_transfer_layer/udt/udt_device.h"
#include "engine/socket_proxy/socket_proxy.h"
#include "runtime/asyn_frame/asyn_frame.h"
#include "runtime/common/clock.h"
#include "runtime/common/identity.h"
#include "runtime/common/mempool.h"
#include "runtime/common/settings.h"
#include "runtime/interface/network.h"

namespace {

constexpr uint32_t kPeerIp = 0x0100007F;
constexpr uint16_t kPeerPort = 7000;
constexpr uint16_t kPeerVport = 0x3333;

uint32_t g_hash = 0;
uint32_t g_answer_isn = 0;

int capture(const char* b, uint32_t len, uint32_t, uint16_t) {
  udt_syn_cmd syn{};
  if (len > 4 && uint8_t(b[4]) == SYN && udt_extract_syn_cmd(b, len, &syn) == 0) g_answer_isn = syn._isn;
  return 0;
}

// The pipe's side: it looks at the command and takes nothing.
int accept_cmd(ptl_accept_data* r, const char* cmd, uint32_t len) {
  volatile uint8_t sum = 0;
  for (uint32_t i = 0; i < len; ++i) sum = uint8_t(sum + uint8_t(cmd[i]));
  if (!r || !r->_handle) __builtin_trap();
  return 0;
}

void put16(std::string& s, uint16_t v) { s.append(reinterpret_cast<const char*>(&v), 2); }
void put32(std::string& s, uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }

void inject(const std::string& bytes) {
  char* buffer = nullptr;
  if (bytes.size() > PTL_UDP_BUFFER_SIZE || ptl_malloc_udp_buffer(&buffer) != 0) return;
  std::memcpy(buffer, bytes.data(), bytes.size());
  int kept = 0;
  ptl_handle_recv_cmd(buffer, uint32_t(bytes.size()), kPeerIp, kPeerPort, &kept);
  if (!kept) ptl_free_udp_buffer(buffer);
}

std::string head(uint8_t type) {
  std::string s;
  put32(s, PTL_PROTOCOL_VERSION);
  s += char(type);
  return s;
}

struct Job {
  std::function<void()> fn;
  std::promise<void> done;
};

// Runs fn on the frame and waits; what fn posted (the transport's notices)
// runs before the next call.
void on_frame(std::function<void()> fn) {
  Job job{std::move(fn), {}};
  std::future<void> done = job.done.get_future();
  post_message_from_other_thread(
      [](void* arg) {
        auto* j = static_cast<Job*>(arg);
        j->fn();
        j->done.set_value();
        return 0;
      },
      &job);
  done.wait();
}

void set_up() {
  init_udt_modular();
  udt_set_sendto_func(capture);
  udt_set_passive_accept_func(nullptr);
  ptl_regiest_p2p_accept_func(accept_cmd);
  const uint32_t isn = 1000;
  std::string syn = head(SYN);
  put32(syn, 0);
  put16(syn, kPeerVport);
  put16(syn, 0);
  put32(syn, g_hash);
  put32(syn, isn);
  put32(syn, 0);
  put32(syn, UDT_OWN_WINDOW);
  put32(syn, 0);
  inject(syn);
  std::string ack = head(ADVANCED_ACK);
  put16(ack, kPeerVport);
  put16(ack, 0);
  put32(ack, g_hash);
  put32(ack, UDT_OWN_WINDOW);
  put32(ack, isn + 1);
  put32(ack, g_answer_isn + 1);
  put32(ack, isn);
  put32(ack, 1);
  put32(ack, 0);
  inject(ack);
}

std::string piece(uint32_t seq, uint32_t packet, const uint8_t* p, size_t n) {
  std::string d = head(ADVANCED_DATA);
  put16(d, kPeerVport);
  put16(d, 0);
  put32(d, g_hash);
  put32(d, seq);
  put32(d, g_answer_isn + 1);
  put32(d, UDT_OWN_WINDOW);
  put32(d, uint32_t(n));
  put32(d, packet);
  d.append(reinterpret_cast<const char*>(p), n);
  return d;
}

void tear_down() {
  ptl_close_passive_connect();
  uninit_udt_modular();
}

int start(void*) {
  int rc = init_socket_proxy_module();
  if (rc == 0) rc = ptl_create_udp_device();
  return rc;
}

int stop(void*) {
  ptl_close_udp_device();
  return uninit_socket_proxy_module();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ev_os_init("log.conf");
  settings_initialize();
  settings_set_int_item(PTL_UDP_PORT_SETTING, 0);
  settings_set_str_item(KX_PEERID_SETTING, "0123456789AB003V");
  settings_set_str_item(KX_LOCAL_IP_SETTING, "203.0.113.5");
  kx_clock_use_manual(1000000);
  kx_init_network(0, nullptr);
  kx_check_net_connection_result();
  if (start_asyn_frame(start, nullptr, stop, nullptr) != 0) __builtin_trap();
  // The frame thread must be gone before the statics it uses.
  std::atexit([] { stop_asyn_frame(); });
  g_hash = udt_hash_peerid("0123456789AB003V");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  on_frame(set_up);
  // The input in pieces: a length byte, then up to that many bytes times six (at most one packet).
  uint32_t seq = 1001;
  uint32_t packet = 1;
  size_t at = 0;
  while (at < size) {
    const size_t n = std::min<size_t>({size - at - 1, std::max<size_t>(1, data[at]) * 6, UDT_MSS});
    ++at;
    const std::string d = piece(seq, packet++, data + at, n);
    at += n;
    seq += uint32_t(n);
    on_frame([&] { inject(d); });
    on_frame([] {});
  }
  on_frame(tear_down);
  return 0;
}
