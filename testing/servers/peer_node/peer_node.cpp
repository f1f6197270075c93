// A peer on this project's transfer layer, one per process (the layer is
// process-wide): it binds the layer's UDP socket, prints "ready <udp port>",
// then connects to a peer over the reliable UDP transport or accepts one, and
// sends a file or receives one.
//
// Stream: u64 little-endian length, then the bytes. The receiver answers the
// 32-byte SHA-256 of what it got; the sender checks it and closes.
//
// peer_node --peer-id <16 chars> [--udp-port N] [--time-limit S]
//           (--listen | --connect <ip>:<port> --remote-id <16 chars>)
//           (--send <file> | --recv [<file>])
// Prints "received <bytes> sha256 <hex>" or "sent <bytes> sha256 <hex> confirmed";
// exit status 0 on success.
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "engine/p2p_transfer_layer/ptl_device.h"
#include "engine/p2p_transfer_layer/ptl_udp_device.h"
#include "engine/p2p_transfer_layer/udt/udt_device.h"
#include "engine/socket_proxy/socket_proxy.h"
#include "runtime/asyn_frame/asyn_frame.h"
#include "runtime/common/identity.h"
#include "runtime/common/mempool.h"
#include "runtime/common/settings.h"
#include "runtime/interface/network.h"
#include "testing/servers/peer_node/peer_fetch.h"
#include "testing/servers/peer_node/peer_probe.h"
#include "testing/servers/peer_node/peer_seed.h"

namespace {

// ---- SHA-256 ------------------------------------------------------------------

class Sha256 {
 public:
  // Bytes gather in block_, which is compressed each time it fills, so cutting the input into
  // different pieces gives the same digest. bits_ grows on every call, including the calls digest
  // makes for its padding.
  void update(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      block_[used_++] = uint8_t(p[i]);
      if (used_ == 64) {
        compress();
        used_ = 0;
      }
    }
    bits_ += uint64_t(n) * 8;
  }
  // Pads with 0x80, zeros up to byte 56 of a block, then the 8-byte bit length, which fills the
  // block and so runs the last compress. A 3-byte message takes 1 + 52 + 8 bytes of padding; one
  // that leaves 60 bytes in the block runs over into a second. The padding becomes part of the
  // state and nothing is reset, so call this once per object.
  std::string digest() {
    // Taken before the padding goes in, because update would count the padding too.
    const uint64_t bits = bits_;
    const char one = char(0x80);
    update(&one, 1);
    const char zero = 0;
    while (used_ != 56) update(&zero, 1);
    char len[8];
    // Big-endian, as SHA-256 wants: a 3-byte message ends in seven zero bytes and then 24.
    for (int i = 0; i < 8; ++i) len[i] = char(bits >> (56 - 8 * i));
    update(len, 8);
    std::string out(32, '\0');
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 4; ++j) out[4 * i + j] = char(h_[i] >> (24 - 8 * j));
    return out;
  }

 private:
  // n must be 1 to 31, as a shift by 32 is undefined; the calls here use 2 to 25.
  static uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
  void compress() {
    static const uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
    uint32_t w[64];
    // The block is read as sixteen big-endian words. The casts come before the shifts so that a
    // byte of 0x80 or more does not shift into the sign bit of an int.
    for (int i = 0; i < 16; ++i)
      w[i] = uint32_t(block_[4 * i]) << 24 | uint32_t(block_[4 * i + 1]) << 16 | uint32_t(block_[4 * i + 2]) << 8 |
             block_[4 * i + 3];
    // The remaining 48 words are mixed from the words 16, 15, 7 and 2 places back, so this must
    // run in ascending order.
    for (int i = 16; i < 64; ++i) {
      const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
    // The sums rely on uint32_t wrapping modulo 2^32. The shift of h down to b must keep this
    // order, since each variable takes its neighbour's old value.
    for (int i = 0; i < 64; ++i) {
      const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // Adding to the old state, not replacing it, is what chains one block to the next.
    h_[0] += a;
    h_[1] += b;
    h_[2] += c;
    h_[3] += d;
    h_[4] += e;
    h_[5] += f;
    h_[6] += g;
    h_[7] += h;
  }
  uint32_t h_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  uint8_t block_[64] = {};
  // Between calls this stays in 0 to 63; update resets it as soon as a block is full.
  size_t used_ = 0;
  uint64_t bits_ = 0;
};

// Two lowercase digits per byte, high half first: byte 0xAB gives "ab". The unsigned loop variable
// keeps the table index from going negative.
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// ---- the peer -------------------------------------------------------------------

constexpr uint32_t kSendChunk = 4 * 1024 * 1024;
// The size of g_unit, and so the most that read_unit may ask for in one read.
constexpr uint32_t kRecvUnit = 64 * 1024;
// How long a receiver waits, its digest sent, for the sender's close. At 5 %
// loss on a busy machine the digest's resends can take several seconds; a
// receiver that closed first reset a sender still waiting for it.
constexpr uint32_t kLingerMs = 15000;

// send being false means receive, so --recv sets no flag of its own. An empty file name on the
// receiving side means the bytes are hashed and counted but not stored.
struct Options {
  std::string peer_id;
  int udp_port = 0;
  int time_limit_s = 300;
  bool listen = false;
  // Network byte order, as inet_pton writes it, while connect_port is in host order.
  uint32_t connect_ip = 0;
  uint16_t connect_port = 0;
  std::string remote_id;
  bool send = false;
  std::string file;
};

Options g_opt;
std::string g_data;  // what the sender sends (length header included)
// -1 means still running. The callbacks set it and main polls it, hence the atomic.
std::atomic<int> g_exit{-1};
ptl_device* g_handle = nullptr;
udt_device* g_device = nullptr;
// Bytes of g_data already handed to the transport, the 8-byte header included.
size_t g_sent = 0;
// The length the sender announced; like g_received, it leaves out the 8-byte header.
uint64_t g_expected = 0;
uint64_t g_received = 0;
Sha256 g_hash;
std::string g_digest;
// The one receive buffer, for header, data and digest alike. This works because a new read is
// posted only after the previous one has called back.
std::vector<char> g_unit;
std::FILE* g_out = nullptr;
// Turns a later reset in on_cmd from a failure into the normal end of a receive.
bool g_digest_sent = false;
uint32_t g_linger_timer = 0;

// The first result sticks: after finish(5) for a mismatch, a finish(4) from the closing connection
// changes nothing.
void finish(int code) {
  if (g_exit.load() == -1) g_exit = code;
}

// One slice is in flight at a time, and on_send calls this again for the next. A g_data of 10 MiB
// + 8 bytes goes as 4 MiB, 4 MiB and 2 MiB + 8; the call after that finds nothing left, and the
// sender then just waits for the digest.
void send_next() {
  if (g_sent >= g_data.size()) return;
  const uint32_t n = uint32_t(std::min<size_t>(kSendChunk, g_data.size() - g_sent));
  char* buffer = nullptr;
  // The payload starts UDT_DATA_HEADER_LEN bytes into the buffer, leaving that room in front for
  // the transport, and the length passed to the send counts it.
  if (kx_malloc(n + UDT_DATA_HEADER_LEN, &buffer) != 0) return finish(3);
  std::memcpy(buffer + UDT_DATA_HEADER_LEN, g_data.data() + g_sent, n);
  g_sent += n;
  if (udt_device_send(g_device, buffer, n + UDT_DATA_HEADER_LEN) != 0) finish(3);
}

// Asks for no more than the stream still holds, so that the last read is not left waiting for
// bytes that never come. 150000 bytes are read as 65536, 65536 and 18928.
void read_unit() {
  const uint64_t left = g_expected - g_received;
  const uint32_t n = uint32_t(std::min<uint64_t>(kRecvUnit, left));
  if (udt_device_recv(g_device, UDT_RECV_DATA, g_unit.data(), n) != 0) finish(3);
}

// No reset came within kLingerMs. All the data was received and the digest sent, so this still
// ends as success; a cancelled timer must not set a status.
int on_linger(kx_msg_info*, int32_t code, int32_t, uint32_t, uint32_t) {
  if (code != KX_MSG_CANCELLED) finish(0);
  return 0;
}

// Reached from on_data when the count is full, or straight from on_cmd for an empty stream. The
// result line is printed first, so it is out even if sending the digest fails.
void received_all() {
  g_digest = g_hash.digest();
  std::printf("received %llu sha256 %s\n", static_cast<unsigned long long>(g_received), hex(g_digest).c_str());
  std::fflush(stdout);
  char* buffer = nullptr;
  if (kx_malloc(32 + UDT_DATA_HEADER_LEN, &buffer) != 0) return finish(3);
  std::memcpy(buffer + UDT_DATA_HEADER_LEN, g_digest.data(), 32);
  // Must be set before the one-byte read below is posted, as a reset that ends that read is judged
  // by this flag.
  g_digest_sent = true;
  if (udt_device_send(g_device, buffer, 32 + UDT_DATA_HEADER_LEN) != 0) return finish(3);
  // Until the sender closes (its reset), or a while for our digest to get through.
  udt_device_recv(g_device, UDT_RECV_CMD, g_unit.data(), 1);
  start_timer(on_linger, 1, kLingerMs, 0, nullptr, &g_linger_timer);
}

// Both sides post a command read here, before any stream data moves: the sender for the 32-byte
// digest that comes at the very end, the receiver for the 8-byte length.
int on_connect(int32_t result, ptl_device*, uint32_t) {
  if (result != 0) {
    std::fprintf(stderr, "peer_node: connect failed %d\n", result);
    finish(2);
    return 0;
  }
  g_unit.resize(kRecvUnit);
  if (g_opt.send) {
    udt_device_recv(g_device, UDT_RECV_CMD, g_unit.data(), 32);
    send_next();
  } else {
    udt_device_recv(g_device, UDT_RECV_CMD, g_unit.data(), 8);
  }
  return 0;
}

// The end of one slice starts the next. The receiver's only send is its digest, after which it has
// nothing more to send.
int on_send(int32_t result, ptl_device*, uint32_t) {
  if (result != 0) return finish(3), 0;
  if (g_opt.send) send_next();
  return 0;
}

// Serves three different reads: the sender's digest, the receiver's length header, and the
// receiver's one-byte read after its digest. g_opt.send and g_digest_sent tell them apart.
int on_cmd(int32_t result, ptl_device*, uint32_t bytes) {
  if (result == UDT_ERR_RESET && g_digest_sent) return finish(0), 0;
  if (result != 0) {
    std::fprintf(stderr, "peer_node: receive failed %d\n", result);
    return finish(4), 0;
  }
  if (g_opt.send) {
    // The receiver's digest of what it got.
    const std::string got(g_unit.data(), bytes);
    Sha256 mine;
    // Skips the 8-byte length header, because the receiver hashes only the data behind it.
    mine.update(g_data.data() + 8, g_data.size() - 8);
    const std::string want = mine.digest();
    std::printf("sent %zu sha256 %s %s\n", g_data.size() - 8, hex(want).c_str(),
                got == want ? "confirmed" : "mismatch");
    std::fflush(stdout);
    return finish(got == want ? 0 : 5), 0;
  }
  if (g_digest_sent) return 0;
  g_expected = 0;
  // Little-endian: the bytes 00 10 followed by six zeros give 4096. The uint8_t cast keeps a byte
  // of 0x80 or more from being sign-extended over the higher bytes.
  for (int i = 0; i < 8; ++i) g_expected |= uint64_t(uint8_t(g_unit[i])) << (8 * i);
  // With no data to come, on_data would not run, so the digest of an empty input is sent at once.
  if (g_expected == 0) return received_all(), 0;
  read_unit();
  return 0;
}

int on_data(int32_t result, ptl_device*, uint32_t bytes) {
  if (result != 0) {
    std::fprintf(stderr, "peer_node: receive failed %d\n", result);
    return finish(4), 0;
  }
  // The bytes must be hashed and written before read_unit, which hands the same buffer out again.
  g_hash.update(g_unit.data(), bytes);
  if (g_out) std::fwrite(g_unit.data(), 1, bytes, g_out);
  g_received += bytes;
  if (g_received >= g_expected) return received_all(), 0;
  read_unit();
  return 0;
}

// Dialled and accepted connections share this table, so the callbacks branch on g_opt.send and not
// on who connected.
const ptl_callback_table kTable{on_connect, on_send, on_cmd, on_data, nullptr, nullptr};

// One connection: later requests are not answered.
int accept_one(const udt_syn_cmd* syn, uint32_t ip, uint16_t port) {
  // A dialler sets g_handle in start, so it turns incoming requests away as well.
  if (g_handle) return -1;
  if (ptl_create_device(&g_handle, nullptr, &kTable) != 0) return -1;
  // The request's ports change places: its destination is this side's port, its source the remote
  // one.
  if (udt_device_create(&g_device, syn->_dst_port, syn->_src_port, syn->_peer_hash, g_handle) != 0) return -1;
  g_handle->_device_type = PTL_DEVICE_UDT;
  g_handle->_device = g_device;
  g_handle->_connect_type = 4;
  udt_add_device(g_device);
  return udt_passive_connect(g_device, syn, ip, port);
}

// The steps build on one another, and the first failure skips the rest and is returned. The accept
// function is set before the ready line, so that a peer started on seeing that line finds it in
// place.
int start(void*) {
  int rc = init_socket_proxy_module();
  if (rc == 0) rc = ptl_create_udp_device();
  if (rc == 0) rc = init_udt_modular();
  if (rc == 0) rc = ptl_udp_recvfrom();
  if (rc != 0) return rc;
  udt_set_passive_accept_func(accept_one);
  std::printf("ready %u\n", unsigned(ptl_get_local_udp_port()));
  std::fflush(stdout);
  if (g_opt.listen) return 0;
  if ((rc = ptl_create_device(&g_handle, nullptr, &kTable)) != 0) return rc;
  rc = udt_device_create(&g_device, udt_generate_source_port(), 0, udt_hash_peerid(g_opt.remote_id.c_str()), g_handle);
  if (rc != 0) return rc;
  g_handle->_device_type = PTL_DEVICE_UDT;
  g_handle->_device = g_device;
  g_handle->_connect_type = 5;
  if ((rc = udt_add_device(g_device)) != 0) return rc;
  return udt_device_connect(g_device, g_opt.connect_ip, g_opt.connect_port);
}

// Takes things down in the reverse of start's order, with the socket proxy last. The counters are
// read first, while the module is still up.
int stop(void*) {
  const udt_counters c = udt_get_counters();
  std::fprintf(stderr, "peer_node: ticks=%llu retransmits=%llu fast_retransmits=%llu\n",
               static_cast<unsigned long long>(c._ticks), static_cast<unsigned long long>(c._retransmits),
               static_cast<unsigned long long>(c._fast_retransmits));
  if (g_device) udt_device_close(g_device);
  uninit_udt_modular();
  if (g_handle) ptl_destroy_device(g_handle);
  ptl_close_udp_device();
  return uninit_socket_proxy_module();
}

// A missing value reads as an empty string, so a trailing "--peer-id" is caught by the length
// check at the end.
bool parse(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (a == "--peer-id") g_opt.peer_id = next();
    else if (a == "--udp-port") g_opt.udp_port = std::atoi(next().c_str());
    else if (a == "--time-limit") g_opt.time_limit_s = std::atoi(next().c_str());
    else if (a == "--listen") g_opt.listen = true;
    else if (a == "--remote-id") g_opt.remote_id = next();
    else if (a == "--send") g_opt.send = true, g_opt.file = next();
    else if (a == "--recv") {
      // The file name is optional: in "--recv --listen" the next word starts with '-', so it is
      // left to be parsed as an option.
      if (i + 1 < argc && argv[i + 1][0] != '-') g_opt.file = argv[++i];
    } else if (a == "--connect") {
      const std::string v = next();
      const size_t colon = v.rfind(':');
      in_addr addr{};
      if (colon == std::string::npos || inet_pton(AF_INET, v.substr(0, colon).c_str(), &addr) != 1) return false;
      g_opt.connect_ip = addr.s_addr;
      g_opt.connect_port = uint16_t(std::atoi(v.c_str() + colon + 1));
    } else {
      return false;
    }
  }
  if (g_opt.peer_id.size() != 16) return false;
  if (!g_opt.listen && (g_opt.connect_port == 0 || g_opt.remote_id.size() != 16)) return false;
  return !(g_opt.send && g_opt.file.empty());
}

}  // namespace

// Sits outside the unnamed namespace so that other source files can link to it.
std::string peer_sha256_hex(const std::string& bytes) {
  Sha256 h;
  h.update(bytes.data(), bytes.size());
  return hex(h.digest());
}

int main(int argc, char** argv) {
  // A mode switch counts only as the first argument; the chosen mode then parses the whole command
  // line itself.
  if (argc > 1 && std::strcmp(argv[1], "--probe") == 0) return peer_probe_main(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "--seed") == 0) return peer_seed_main(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "--fetch") == 0) return peer_fetch_main(argc, argv);
  if (!parse(argc, argv)) {
    std::fprintf(stderr,
                 "usage: %s --peer-id ID [--udp-port N] [--time-limit S] (--listen | --connect IP:PORT "
                 "--remote-id ID) (--send FILE | --recv [FILE])\n",
                 argv[0]);
    return 64;
  }
  // The stream is built, or the output opened, before the network starts, so a bad path ends the
  // process before it prints "ready".
  if (g_opt.send) {
    std::ifstream in(g_opt.file, std::ios::binary);
    if (!in) return 66;
    const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    g_data.resize(8);
    // The same little-endian order on_cmd decodes: a 300-byte file starts with 2C 01 and six
    // zeros.
    for (int i = 0; i < 8; ++i) g_data[i] = char(uint64_t(body.size()) >> (8 * i));
    g_data += body;
  } else if (!g_opt.file.empty()) {
    g_out = std::fopen(g_opt.file.c_str(), "wb");
    if (!g_out) return 73;
  }
  if (ev_os_init("log.conf") != 0 || settings_initialize() != 0) return 1;
  // Stored before the frame starts, because start opens the UDP socket without passing it a port.
  settings_set_str_item(KX_PEERID_SETTING, g_opt.peer_id.c_str());
  settings_set_int_item(PTL_UDP_PORT_SETTING, g_opt.udp_port);
  kx_init_network(0, nullptr);
  kx_check_net_connection_result();
  if (start_asyn_frame(start, nullptr, stop, nullptr) != 0) {
    std::fprintf(stderr, "peer_node: start failed\n");
    return 1;
  }
  // The steady clock keeps the limit right when the system time is changed.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(g_opt.time_limit_s);
  while (g_exit.load() == -1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The frame stops before g_out is closed, since on_data writes to that file.
  stop_asyn_frame();
  if (g_out) std::fclose(g_out);
  if (g_exit.load() == -1) {
    std::fprintf(stderr, "peer_node: time limit\n");
    return 124;
  }
  return g_exit.load();
}
