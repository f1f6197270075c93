// The reliable UDP transport fed arbitrary sequences of its datagrams through
// the UDP device's dispatch, for a connecting device, a connected one and one
// answering a request, with owner sends and reads in between. Runs on a frame
// with the manual clock; what the transport sends goes nowhere.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>

#include "engine/p2p_transfer_layer/ptl_cmd.h"
#include "engine/p2p_transfer_layer/ptl_device.h"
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
constexpr uint16_t kPorts[3] = {0x1111, 0x2222, 0};  // own ports: connecting, connected, answering

int drop(const char*, uint32_t, uint32_t, uint16_t) { return 0; }
int noop(int32_t, ptl_device*, uint32_t) { return 0; }
int noop_connect(int32_t, ptl_device*, uint32_t) { return 0; }
const ptl_callback_table kTable{noop_connect, noop, noop, noop, noop, nullptr};

// Handles for the devices of one input, handed out in order through g_used and reused from the
// start by the next run. Two go to the devices run() creates, which leaves 62 for accepted
// requests.
ptl_device g_handles[64];
int g_used = 0;
char g_recv[70000];

// Builds the answering side of a SYN request. The ports swap roles: the request's destination
// becomes the own port and its source the peer's. A full handle pool refuses the request with -1,
// and a slot taken before a failed create stays used until the next run.
int accept_request(const udt_syn_cmd* syn, uint32_t ip, uint16_t port) {
  if (g_used >= 64) return -1;
  ptl_device* h = &g_handles[g_used++];
  *h = ptl_device{PTL_DEVICE_UDT, nullptr, nullptr, &kTable, 4};
  udt_device* d = nullptr;
  if (udt_device_create(&d, syn->_dst_port, syn->_src_port, syn->_peer_hash, h) != 0) return -1;
  h->_device = d;
  udt_add_device(d);
  return udt_passive_connect(d, syn, ip, port);
}

uint32_t g_hash = 0;

void put16(std::string& s, uint16_t v) { s.append(reinterpret_cast<const char*>(&v), 2); }
void put32(std::string& s, uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }

// Sends bytes through the dispatch as if they came from the peer. The dispatch needs a pool buffer
// because it may hold on to it: a nonzero kept means the buffer is no longer ours to free. Input
// larger than a pool buffer is dropped.
void inject(const std::string& bytes) {
  char* buffer = nullptr;
  if (bytes.size() > PTL_UDP_BUFFER_SIZE || ptl_malloc_udp_buffer(&buffer) != 0) return;
  std::memcpy(buffer, bytes.data(), bytes.size());
  int kept = 0;
  ptl_handle_recv_cmd(buffer, uint32_t(bytes.size()), kPeerIp, kPeerPort, &kept);
  if (!kept) ptl_free_udp_buffer(buffer);
}

// Finds a device by own port, peer port and hash. The first two were created with peer port 0,
// while the answering one took 0x3333 from the request. The result can be null.
udt_device* device_at(int which) {
  const udt_conn_key key{kPorts[which], uint16_t(which == 2 ? 0x3333 : 0), g_hash};
  return udt_find_device(&key);
}

// Plays one input on the frame thread: fresh transport state, three devices brought up, then
// operations read from the input until it is used up. Setup and teardown enclose each run so that
// one input does not depend on the one before.
void run(const uint8_t* data, size_t size) {
  g_used = 0;
  init_udt_modular();
  udt_set_sendto_func(drop);
  udt_set_passive_accept_func(accept_request);
  // A connecting device, a connected one and one answering a request.
  for (int i = 0; i < 2; ++i) {
    ptl_device* h = &g_handles[g_used++];
    *h = ptl_device{PTL_DEVICE_UDT, nullptr, nullptr, &kTable, 5};
    udt_device* d = nullptr;
    udt_device_create(&d, kPorts[i], 0, g_hash, h);
    h->_device = d;
    udt_add_device(d);
    udt_device_connect(d, kPeerIp, kPeerPort);
  }
  // Handcrafted SYN answer that connects the second device. The 1 after the type marks it as an
  // answer, and it must acknowledge that device's own _isn plus one, so it can be built only after
  // the device exists.
  std::string answer;
  put32(answer, PTL_PROTOCOL_VERSION);
  answer += char(SYN);
  put32(answer, 1);
  put16(answer, 0);
  put16(answer, kPorts[1]);
  put32(answer, g_hash);
  put32(answer, 1000);
  put32(answer, device_at(1)->_isn + 1);
  put32(answer, UDT_OWN_WINDOW);
  put32(answer, 0);
  inject(answer);
  std::string request = answer;
  // The request reuses the answer's bytes with three fields patched. After version (0 to 3) and
  // type (4) come the answer flag at 5, the source port at 9 and the destination port at 11.
  std::memcpy(&request[5], "\0\0\0\0", 4);
  const uint16_t src = 0x3333;
  const uint16_t dst = 0;
  std::memcpy(&request[9], &src, 2);
  std::memcpy(&request[11], &dst, 2);
  inject(request);

  size_t at = 0;
  // Yields 0 once the input is used up, so an operation cut short still completes with zero
  // parameters.
  auto byte = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
  while (at < size) {
    const uint8_t op = byte();
    const int which = byte() % 3;
    // Looked up anew each round instead of being kept from an earlier one; the cases that use d
    // test it for null first.
    udt_device* d = device_at(which);
    const uint8_t types[5] = {SYN, ADVANCED_DATA, ADVANCED_ACK, RESET, NAT_KEEPALIVE};
    switch (op % 8) {
      case 0: case 1: case 2: case 3: case 4: {
        // Ports and hash that find the chosen device, then the fuzzer's fields.
        std::string g;
        put32(g, PTL_PROTOCOL_VERSION);
        g += char(types[op % 8]);
        if (types[op % 8] == SYN) put32(g, byte() & 1);
        put16(g, which == 2 ? 0x3333 : 0);
        put16(g, kPorts[which]);
        put32(g, g_hash);
        const size_t n = std::min<size_t>(byte() * 6u, size - at);
        std::string rest(reinterpret_cast<const char*>(data + at), n);
        at += n;
        // The low three bits of op chose the case, which leaves the high bits free for repairs.
        // Here rest starts with 20 bytes of header fields, with the payload length at offset 12: a
        // 50-byte rest gets length 30.
        if (types[op % 8] == ADVANCED_DATA && rest.size() >= 20 && (op & 0x80)) {
          const uint32_t len = uint32_t(rest.size() - 20);
          std::memcpy(&rest[12], &len, 4);
          if ((op & 0x40) && d) {
            // Places the data at or a little past the next expected byte, in steps of 16. A first
            // byte of 0 is in order, 3 leaves a gap of 48, and 255 one of 4080.
            const uint32_t seq = d->_next_expected_seq + (uint32_t(uint8_t(rest[0])) << 4);
            std::memcpy(&rest[0], &seq, 4);
          }
        }
        if (types[op % 8] == ADVANCED_ACK && rest.size() >= 8 && (op & 0x80) && d) {
          const uint32_t ack = d->_send_base + (uint32_t(uint8_t(rest[0])) << 6);
          std::memcpy(&rest[8], &ack, 4);
        }
        inject(g + rest);
        break;
      }
      case 5: {
        const uint32_t n = (uint32_t(byte()) << 8 | byte()) % 6000 + 1;
        char* b = nullptr;
        if (d && kx_malloc(n + UDT_DATA_HEADER_LEN, &b) == 0) {
          // The buffer starts with room for the transport's header, and the length passed to the
          // send counts that room as well as the n payload bytes.
          std::memset(b, 'x', n + UDT_DATA_HEADER_LEN);
          udt_device_send(d, b, n + UDT_DATA_HEADER_LEN);
        }
        break;
      }
      case 6: {
        const uint8_t mode = byte() % 3;
        // Two bytes give at most 65535, so n runs from 1 to 65536 and fits in g_recv.
        const uint32_t n = (uint32_t(byte()) << 8 | byte()) % sizeof g_recv + 1;
        if (d) udt_device_recv(d, mode, mode == 2 && (op & 1) ? nullptr : g_recv, n);
        break;
      }
      // Raw input with no header built for it, so the version, type and ports may all be wrong.
      default: {
        const size_t n = std::min<size_t>(byte() * 4u, size - at);
        inject(std::string(reinterpret_cast<const char*>(data + at), n));
        at += n;
        break;
      }
    }
  }
  uninit_udt_modular();
}

int start(void*) {
  int rc = init_socket_proxy_module();
  if (rc == 0) rc = ptl_create_udp_device();
  return rc;
}

// Undoes start() in reverse order, closing the UDP device before the socket proxy it was created
// on top of.
int stop(void*) {
  ptl_close_udp_device();
  return uninit_socket_proxy_module();
}

// Lives on the stack of the posting thread, which must wait on done before it returns.
struct Job {
  const uint8_t* data;
  size_t size;
  std::promise<void> done;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ev_os_init("log.conf");
  settings_initialize();
  settings_set_int_item(PTL_UDP_PORT_SETTING, 0);
  settings_set_str_item(KX_PEERID_SETTING, "0123456789AB003V");
  kx_clock_use_manual(1000000);
  kx_init_network(0, nullptr);
  kx_check_net_connection_result();
  if (start_asyn_frame(start, nullptr, stop, nullptr) != 0) __builtin_trap();
  // The frame thread must be gone before the statics it uses.
  std::atexit([] { stop_asyn_frame(); });
  // Must match the hash in the device keys and in each built header. It is set here, before the
  // first job is posted to the frame thread.
  g_hash = udt_hash_peerid("0123456789AB003V");
  return 0;
}

// Hands the input to the frame thread and blocks until run() has finished, since both job and data
// are valid only during this call.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Job job{data, size, {}};
  std::future<void> done = job.done.get_future();
  post_message_from_other_thread(
      [](void* arg) {
        auto* j = static_cast<Job*>(arg);
        run(j->data, j->size);
        j->done.set_value();
        return 0;
      },
      &job);
  done.wait();
  return 0;
}
