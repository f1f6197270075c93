// Probe mode of peer_node: the whole transfer layer of one peer, registered
// with the SN stand-in, that dials a peer by its capability bits (or accepts
// one), exchanges one HANDSHAKE and HANDSHAKE_RESP and prints the connection's
// connect type.
//
// peer_node --probe --peer-id ID --local-ip IP --sn-port N [--time-limit S]
//           (--listen | --dial IP --tcp-port N --udp-port N --remote-id ID --cap BITS)
// Prints "ready <tcp port> <udp port>", "registered" once its SN answers, then
// "connected type N" (dialler) or "accepted type N" (listener); exit 0 then.
#include "testing/servers/peer_node/peer_probe.h"

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "engine/p2p_transfer_layer/ptl_device.h"
#include "engine/p2p_transfer_layer/ptl_interface.h"
#include "engine/p2p_transfer_layer/ptl_passive.h"
#include "engine/p2p_transfer_layer/ptl_sn.h"
#include "engine/p2p_transfer_layer/ptl_udp_device.h"
#include "engine/socket_proxy/socket_proxy.h"
#include "runtime/asyn_frame/asyn_frame.h"
#include "runtime/common/identity.h"
#include "runtime/common/mempool.h"
#include "runtime/common/settings.h"
#include "runtime/interface/network.h"

namespace {

// The value at byte 8 of a command, behind the 4-byte version and the 4-byte length.
constexpr uint8_t kHandshake = 100;
constexpr uint8_t kHandshakeResp = 101;

// dial_ip is in network byte order, the ports in host order. cap is handed to ptl_connect as
// given.
struct probe_options {
  std::string peer_id, local_ip, remote_id;
  int sn_port = 0;
  int time_limit_s = 60;
  bool listen = false;
  uint32_t dial_ip = 0;
  uint16_t tcp_port = 0, udp_port = 0;
  uint8_t cap = 0;
};
probe_options g_probe;
// -1 while running; the callbacks set it and peer_probe_main polls it.
std::atomic<int> g_probe_exit{-1};
// The single connection, set by on_poll when dialling or by probe_accept when listening.
ptl_device* g_conn = nullptr;
// Global because the read into it finishes later, in on_probe_cmd, long after the call that posted
// it has returned.
char g_head[64];
uint32_t g_poll_timer = 0;
// Lets the repeating timer act only once.
bool g_registered = false;

// Keeps the first outcome, so an error while the connection is closing cannot replace a success.
void done(int code) {
  if (g_probe_exit.load() == -1) g_probe_exit = code;
}

// Flushed line by line, so that a program reading through a pipe sees each one at once.
void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Writes version, length, type and this peer's id. The length counts the type byte and the id but
// not the 8 bytes before them: a 16-character id gives a length of 17 in a command of 25 bytes.
int send_cmd(ptl_device* h, uint8_t type) {
  const std::string body = g_probe.peer_id;
  uint32_t size = uint32_t(9 + body.size());
  uint32_t offset = 0;
  char* b = nullptr;
  // Size and offset are passed by pointer. The command is written at the offset that comes back,
  // and the send uses the size as this call leaves it.
  if (ptl_malloc_cmd_buffer(&b, &size, &offset, h) != 0) return -1;
  const uint32_t version = 59;
  const uint32_t length = uint32_t(1 + body.size());
  std::memcpy(b + offset, &version, 4);
  std::memcpy(b + offset + 4, &length, 4);
  b[offset + 8] = char(type);
  std::memcpy(b + offset + 9, body.data(), body.size());
  return ptl_send(h, b, size);
}

int on_probe_connect(int32_t result, ptl_device* h, uint32_t) {
  if (result != 0) {
    std::fprintf(stderr, "peer_node: connect failed %d\n", result);
    done(2);
    return 0;
  }
  // The answer has the same layout, so 9 + 16 = 25 bytes are asked for, with the whole of g_head
  // as the limit.
  if (send_cmd(h, kHandshake) != 0 || ptl_recv_cmd(h, g_head, 9 + 16, sizeof g_head) != 0) done(3);
  return 0;
}

// For the dialler a finished send settles nothing; its result comes with the answer, in
// on_probe_cmd.
int on_probe_send(int32_t result, ptl_device* h, uint32_t) {
  if (result != 0) return done(3), 0;
  // The listener is done once its answer has left.
  if (g_probe.listen) {
    say("accepted type " + std::to_string(h->_connect_type));
    done(0);
  }
  return 0;
}

// At least 9 bytes are needed before the type at index 8 can be read. The id in the answer is not
// compared.
int on_probe_cmd(int32_t result, ptl_device* h, uint32_t bytes) {
  if (result != 0 || bytes < 9 || uint8_t(g_head[8]) != kHandshakeResp) return done(4), 0;
  say("connected type " + std::to_string(h->_connect_type));
  done(0);
  return 0;
}

// The data slot is null because the probe posts only command reads.
const ptl_callback_table kProbeTable{on_probe_connect, on_probe_send, on_probe_cmd, nullptr, nullptr, nullptr};

// Takes the first handshake and leaves the record as it is for anything else. The table is put in
// place before the answer is sent, because the end of that send is reported through it.
int probe_accept(ptl_accept_data* record, const char* cmd, uint32_t len) {
  if (g_conn || len < 9 || uint8_t(cmd[8]) != kHandshake) return 0;
  g_conn = record->_handle;
  // The handle now belongs to g_conn, and clearing it in the record marks it as taken.
  record->_handle = nullptr;
  g_conn->_user_data = nullptr;
  g_conn->_table = &kProbeTable;
  if (send_cmd(g_conn, kHandshakeResp) != 0) done(3);
  return 0;
}

// Runs every 50 ms and does nothing until the SN information is known. It then acts once: both
// roles print "registered", and only the dialler goes on to create its handle and connect.
int on_poll(kx_msg_info*, int32_t code, int32_t, uint32_t, uint32_t) {
  if (code == KX_MSG_CANCELLED || g_registered || !ptl_get_mysn_info()._known) return 0;
  g_registered = true;
  say("registered");
  if (g_probe.listen) return 0;
  if (ptl_create_device(&g_conn, nullptr, &kProbeTable) != 0) return done(1), 0;
  const int rc = ptl_connect(g_conn, g_probe.cap, nullptr, 0, g_probe.remote_id.c_str(), g_probe.dial_ip,
                             g_probe.tcp_port, g_probe.udp_port);
  if (rc != 0) {
    std::fprintf(stderr, "peer_node: ptl_connect %d\n", rc);
    done(2);
  }
  return 0;
}

int probe_start(void*) {
  int rc = init_socket_proxy_module();
  if (rc == 0) rc = init_ptl_modular();
  if (rc != 0) return rc;
  // Set before the ready line, so that a dialler started on seeing it can be accepted.
  ptl_regiest_p2p_accept_func(probe_accept);
  say("ready " + std::to_string(ptl_get_local_tcp_port()) + " " + std::to_string(ptl_get_local_udp_port()));
  // Dials once this peer is registered with its SN.
  return start_timer(on_poll, -1, 50, 0, nullptr, &g_poll_timer);
}

// The timer goes first, so that on_poll cannot start a dial during the teardown. The handle is
// destroyed here only if the close returns 0.
int probe_stop(void*) {
  cancel_timer(g_poll_timer);
  if (g_conn && ptl_close_device(g_conn) == 0) ptl_destroy_device(g_conn);
  g_conn = nullptr;
  uninit_ptl_modular();
  return uninit_socket_proxy_module();
}

// A missing value reads as an empty string or 0. The base 0 for --cap takes both forms, so "0x10"
// and "16" mean the same.
bool parse_probe(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (a == "--probe") continue;
    if (a == "--peer-id") g_probe.peer_id = next();
    else if (a == "--local-ip") g_probe.local_ip = next();
    else if (a == "--sn-port") g_probe.sn_port = std::atoi(next().c_str());
    else if (a == "--time-limit") g_probe.time_limit_s = std::atoi(next().c_str());
    else if (a == "--listen") g_probe.listen = true;
    else if (a == "--remote-id") g_probe.remote_id = next();
    else if (a == "--tcp-port") g_probe.tcp_port = uint16_t(std::atoi(next().c_str()));
    else if (a == "--udp-port") g_probe.udp_port = uint16_t(std::atoi(next().c_str()));
    else if (a == "--cap") g_probe.cap = uint8_t(std::strtol(next().c_str(), nullptr, 0));
    else if (a == "--dial") {
      in_addr addr{};
      if (inet_pton(AF_INET, next().c_str(), &addr) != 1) return false;
      g_probe.dial_ip = addr.s_addr;
    } else {
      return false;
    }
  }
  // The SN port is required of the listener too, since both roles register.
  if (g_probe.peer_id.size() != 16 || g_probe.local_ip.empty() || g_probe.sn_port <= 0) return false;
  // The dialler must name an address and a 16-character id; ports left out stay 0 and reach
  // ptl_connect that way.
  return g_probe.listen || (g_probe.remote_id.size() == 16 && g_probe.dial_ip != 0);
}

}  // namespace

int peer_probe_main(int argc, char** argv) {
  if (!parse_probe(argc, argv)) {
    std::fprintf(stderr,
                 "usage: %s --probe --peer-id ID --local-ip IP --sn-port N [--time-limit S] (--listen | --dial IP "
                 "--tcp-port N --udp-port N --remote-id ID --cap BITS)\n",
                 argv[0]);
    return 64;
  }
  if (ev_os_init("log.conf") != 0 || settings_initialize() != 0) return 1;
  settings_set_str_item(KX_PEERID_SETTING, g_probe.peer_id.c_str());
  settings_set_str_item(KX_LOCAL_IP_SETTING, g_probe.local_ip.c_str());
  // Both ports are set to 0, and the ready line reports the ones the layer got, so a caller must
  // read them from there.
  settings_set_int_item(PTL_UDP_PORT_SETTING, 0);
  settings_set_int_item(PTL_TCP_PORT_SETTING, 0);
  settings_set_str_item(PTL_NET_SERVER_ADDR_SETTING, "127.0.0.1");
  settings_set_int_item(PTL_NET_SERVER_PORT_SETTING, g_probe.sn_port);
  kx_init_network(0, nullptr);
  kx_check_net_connection_result();
  if (start_asyn_frame(probe_start, nullptr, probe_stop, nullptr) != 0) {
    std::fprintf(stderr, "peer_node: start failed\n");
    return 1;
  }
  // The status comes from the callbacks; this thread only looks at it every 10 ms until it is set
  // or the limit passes.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(g_probe.time_limit_s);
  while (g_probe_exit.load() == -1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A moment for the last datagrams (the answer's acknowledgement) to leave.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop_asyn_frame();
  if (g_probe_exit.load() == -1) {
    std::fprintf(stderr, "peer_node: time limit\n");
    return 124;
  }
  return g_probe_exit.load();
}
