/*
 * Lets a test play the remote peer byte by byte: builders make the peer's datagrams, inject hands
 * them over on the frame thread, and parsers turn the transport's replies back into structs.
 * Replies gather in one static list that SetUp and TearDown empty and that tests reach through
 * on_frame. Passive connections come about through fake_accept, active ones through
 * connected_device. Protocol time moves only when a test advances the clock, after which it has to
 * let the frame run before looking at results.
 */
#pragma once
// The UDP transport on a running frame with the manual clock: datagrams are
// injected through the UDP device's dispatch and what the transport sends is
// captured through its send seam. Owners of connections log to the event log.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/p2p_transfer_layer/ptl_cmd.h"
#include "engine/p2p_transfer_layer/ptl_device.h"
#include "engine/p2p_transfer_layer/ptl_udp_device.h"
#include "engine/p2p_transfer_layer/udt/udt_device.h"
#include "engine/tests/engine_fixture.h"
#include "runtime/common/identity.h"

namespace udttest {

using enginetest::Event;
using enginetest::EventLog;
using enginetest::on_frame;

constexpr uint32_t kLoopback = 0x0100007F;  // 127.0.0.1, network order
constexpr uint16_t kRemotePort = 7000;
constexpr const char* kLocalPeerId = "0123456789AB003V";
constexpr const char* kRemotePeerId = "REMOTEPEER000001";

// For a captured datagram ip and port are the destination the transport chose, not a source.
struct Datagram {
  std::string bytes;
  uint32_t ip = 0;
  uint16_t port = 0;
  // The type is the byte after the four of the version. Anything shorter gives 0xFF, the value
  // that sent() takes to mean every type.
  uint8_t type() const { return bytes.size() > 4 ? uint8_t(bytes[4]) : 0xFF; }
};

// Frame thread only.
inline std::vector<Datagram>& captured() {
  static std::vector<Datagram> out;
  return out;
}
inline int capture(const char* buffer, uint32_t len, uint32_t ip, uint16_t port) {
  // The bytes are copied because the buffer belongs to the transport; returning 0 tells it that
  // the send worked.
  captured().push_back(Datagram{std::string(buffer, len), ip, port});
  return 0;
}

// An owner's table that logs; a hook may act on the frame thread first.
inline std::function<void(const Event&)>& owner_hook() {
  static std::function<void(const Event&)> hook;
  return hook;
}
inline void owner_event(const char* kind, int32_t result, ptl_device* h, uint32_t bytes) {
  Event e{kind, result, 0, bytes, -1, {}, h, false};
  // The hook runs before the event is logged, so a test that has waited for the event can rely on
  // what the hook did.
  if (owner_hook()) owner_hook()(e);
  EventLog::current()->add(e);
}
inline int on_connect(int32_t r, ptl_device* h, uint32_t) { owner_event("connect", r, h, 0); return 0; }
inline int on_send(int32_t r, ptl_device* h, uint32_t n) { owner_event("send", r, h, n); return 0; }
inline int on_cmd(int32_t r, ptl_device* h, uint32_t n) { owner_event("recv_cmd", r, h, n); return 0; }
inline int on_data(int32_t r, ptl_device* h, uint32_t n) { owner_event("recv_data", r, h, n); return 0; }
inline int on_discard(int32_t r, ptl_device* h, uint32_t n) { owner_event("recv_discard", r, h, n); return 0; }
inline int on_close(ptl_device* h) { owner_event("close", 0, h, 0); return 0; }
inline const ptl_callback_table kTable{on_connect, on_send, on_cmd, on_data, on_discard, on_close};

// Collects each handle made by new_handle so that TearDown can destroy them, including those whose
// connection failed or was closed.
inline std::vector<ptl_device*>& handles() {
  static std::vector<ptl_device*> all;
  return all;
}

inline ptl_device* new_handle() {
  ptl_device* h = nullptr;
  ptl_create_device(&h, nullptr, &kTable);
  // The caller still has to create the device and store it in _device; the handle alone leads
  // nowhere.
  h->_device_type = PTL_DEVICE_UDT;
  handles().push_back(h);
  return h;
}

// What the transfer layer's accept path does for a SYN request.
inline int fake_accept(const udt_syn_cmd* syn, uint32_t ip, uint16_t port) {
  ptl_device* h = new_handle();
  udt_device* d = nullptr;
  // The ports change places: what the peer calls its destination is our source. The device is
  // registered before it answers, so that the peer's next datagram finds it by key. If the
  // creation fails, the handle remains in the list for TearDown.
  if (udt_device_create(&d, syn->_dst_port, syn->_src_port, syn->_peer_hash, h) != 0) return -1;
  h->_device = d;
  udt_add_device(d);
  return udt_passive_connect(d, syn, ip, port);
}

inline std::string take(char* buffer, uint32_t len) {
  // Takes over a buffer from kx_malloc: the bytes are copied out first, and the pointer is dead
  // for the caller afterwards.
  std::string s(buffer, len);
  kx_free(buffer);
  return s;
}

inline std::string syn_bytes(uint32_t answer, uint16_t src, uint16_t dst, uint32_t hash, uint32_t isn, uint32_t ack,
                             uint32_t window = UDT_OWN_WINDOW) {
  udt_syn_cmd c{};
  c._answer = answer;
  c._src_port = src;
  c._dst_port = dst;
  c._peer_hash = hash;
  c._isn = isn;
  c._ack = ack;
  c._window = window;
  char* b = nullptr;
  uint32_t len = 0;
  EXPECT_EQ(0, udt_build_syn_cmd(&c, &b, &len));
  return take(b, len);
}

inline std::string port_bytes(uint8_t type, uint16_t src, uint16_t dst, uint32_t hash) {
  // 13 bytes are the version (4), the type (1), two ports (2 each) and the peer hash (4).
  std::string s(13, '\0');
  const udt_port_cmd c{{PTL_PROTOCOL_VERSION, type}, src, dst, hash};
  EXPECT_EQ(0, udt_write_port_cmd(type, &c, s.data(), 13));
  return s;
}

inline std::string ack_bytes(uint16_t src, uint16_t dst, uint32_t hash, uint32_t window, uint32_t next_send,
                             uint32_t ack, uint32_t highest, uint32_t next_packet, uint32_t bits = 0,
                             const std::string& bitmap = {}) {
  udt_advanced_ack_cmd c{};
  c._src_port = src;
  c._dst_port = dst;
  c._peer_hash = hash;
  c._window = window;
  c._next_send_seq = next_send;
  c._ack = ack;
  c._highest_seen = highest;
  c._next_packet = next_packet;
  c._bit_count = bits;
  c._bitmap = reinterpret_cast<const uint8_t*>(bitmap.data());
  c._bitmap_len = uint32_t(bitmap.size());
  // The fixed part is those 13 bytes plus six fields of 4, which makes 37; the bitmap follows.
  // Nothing here compares the bit count with the bitmap's size, so a test chooses the two
  // independently.
  std::string s(37 + bitmap.size(), '\0');
  EXPECT_EQ(0, udt_write_advanced_ack_cmd(&c, s.data(), uint32_t(s.size())));
  return s;
}

inline std::string data_bytes(uint16_t src, uint16_t dst, uint32_t hash, uint32_t seq, uint32_t ack, uint32_t window,
                              uint32_t packet, const std::string& payload) {
  udt_advanced_data_cmd c{};
  c._src_port = src;
  c._dst_port = dst;
  c._peer_hash = hash;
  c._seq = seq;
  c._ack = ack;
  c._window = window;
  c._data_len = uint32_t(payload.size());
  c._packet = packet;
  // Five fields of 4 bytes after the common 13 make the 33 of the data header. The length field
  // comes from the payload, so the two agree.
  std::string s(UDT_DATA_HEADER_LEN, '\0');
  EXPECT_EQ(0, udt_write_advanced_data_header(&c, s.data(), UDT_DATA_HEADER_LEN));
  return s + payload;
}

// Frame thread: a datagram through the UDP device's dispatch, in one of its
// receive buffers.
inline int inject_now(const std::string& bytes, uint32_t ip, uint16_t port) {
  char* buffer = nullptr;
  // -99 sets a failed buffer allocation apart from the codes that the dispatch returns.
  if (ptl_malloc_udp_buffer(&buffer) != 0) return -99;
  std::memcpy(buffer, bytes.data(), bytes.size());
  int kept = 0;
  const int rc = ptl_handle_recv_cmd(buffer, uint32_t(bytes.size()), ip, port, &kept);
  // With kept set, the transport holds on to the buffer for data not read yet, and freeing it here
  // would pull them away; otherwise it is still ours to return.
  if (!kept) ptl_free_udp_buffer(buffer);
  return rc;
}

inline udt_advanced_data_cmd parse_data(const Datagram& d) {
  udt_advanced_data_cmd c{};
  EXPECT_EQ(0, udt_extract_advanced_data_cmd(d.bytes.data(), uint32_t(d.bytes.size()), &c));
  return c;
}

class UdtTest : public enginetest::ProxyTest {
 protected:
  void configure() override {
    settings_set_int_item(PTL_UDP_PORT_SETTING, 0);
    settings_set_str_item(KX_PEERID_SETTING, kLocalPeerId);
  }
  void SetUp() override {
    ProxyTest::SetUp();
    remote_hash_ = udt_hash_peerid(kRemotePeerId);
    // An ASSERT inside the lambda leaves only the lambda, not SetUp. The module is set up before
    // the two functions are installed, and both are in place before any test can connect.
    ASSERT_TRUE(on_frame([] {
      captured().clear();
      ASSERT_EQ(0, ptl_create_udp_device());
      ASSERT_EQ(0, init_udt_modular());
      udt_set_sendto_func(capture);
      udt_set_passive_accept_func(fake_accept);
    }));
  }
  void TearDown() override {
    EXPECT_TRUE(on_frame([] {
      // The hook goes first, since it may refer to a test's state that no longer exists. The
      // transport is shut down before the handles are destroyed, because its devices report to
      // them.
      owner_hook() = nullptr;
      uninit_udt_modular();
      udt_set_sendto_func(nullptr);
      udt_set_passive_accept_func(nullptr);
      udt_set_udp_buffer_low(0);
      for (ptl_device* h : handles()) ptl_destroy_device(h);
      handles().clear();
      captured().clear();
      ptl_close_udp_device();
    }));
    ProxyTest::TearDown();
  }

  std::vector<Datagram> sent(uint8_t type = 0xFF) {
    std::vector<Datagram> out;
    // The list is copied on the frame thread, so the test can look at the result while the
    // transport goes on sending.
    EXPECT_TRUE(on_frame([&] {
      for (const Datagram& d : captured())
        if (type == 0xFF || d.type() == type) out.push_back(d);
    }));
    return out;
  }
  void clear_sent() { EXPECT_TRUE(on_frame([] { captured().clear(); })); }
  // How many times the data packet of sequence number `seq` went out.
  size_t copies_sent(uint32_t seq) {
    size_t n = 0;
    for (const Datagram& g : sent(ADVANCED_DATA)) n += parse_data(g)._seq == seq;
    return n;
  }
  int inject(const std::string& bytes, uint16_t port = kRemotePort, uint32_t ip = kLoopback) {
    int rc = 0;
    EXPECT_TRUE(on_frame([&] { rc = inject_now(bytes, ip, port); }));
    return rc;
  }
  std::vector<Event> events(const std::string& kind) {
    std::vector<Event> out;
    for (const Event& e : log_.events())
      if (e.kind == kind) out.push_back(e);
    return out;
  }
  // Moves the clock and waits until the frame has run what fell due: the
  // chosen counter moves (ticks of connected devices, or SYN timer runs).
  void advance(uint32_t ms, uint64_t udt_counters::*counter = &udt_counters::_ticks) {
    uint64_t before = 0;
    // The counter is read before the clock moves; read afterwards, it could already include the
    // tick being waited for, and the wait would run out. Only a change is awaited, not a number of
    // ticks, so ms must be enough for at least one timer to fall due.
    ASSERT_TRUE(on_frame([&] { before = udt_get_counters().*counter; }));
    kx_clock_advance(ms);
    ASSERT_TRUE(kxtest::wait_until([&] {
      uint64_t now = 0;
      EXPECT_TRUE(on_frame([&] { now = udt_get_counters().*counter; }));
      return now != before;
    }));
    ASSERT_TRUE(on_frame([] {}));  // the notices the timer posted
  }

  // Moves the clock when nothing is to fall due, and gives the frame a
  // moment to show that nothing did.
  void advance_quiet(uint32_t ms) {
    kx_clock_advance(ms);
    // There is no counter to wait on when nothing should happen, so this waits 50 ms of real time
    // instead.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(on_frame([] {}));
  }

  // An active device towards the remote peer, connected by an injected answer.
  udt_device* connected_device(uint32_t remote_isn = 5000, uint16_t port = 0x1111) {
    udt_device* d = nullptr;
    EXPECT_TRUE(on_frame([&] {
      ptl_device* h = new_handle();
      ASSERT_EQ(0, udt_device_create(&d, port, 0, remote_hash_, h));
      h->_device = d;
      ASSERT_EQ(0, udt_add_device(d));
      ASSERT_EQ(0, udt_device_connect(d, kLoopback, kRemotePort));
    }));
    // The answer must acknowledge this device's own ISN + 1, so it can only be built after the
    // connect. Devices alive at the same time need different ports, as the remote hash is the same
    // for all.
    const uint32_t isn = d->_isn;
    EXPECT_EQ(0, inject(syn_bytes(1, 0, port, remote_hash_, remote_isn, isn + 1)));
    EXPECT_TRUE(on_frame([] {}));
    return d;
  }
  // Payload from the remote peer to d.
  std::string from_remote(const udt_device* d, uint32_t seq, uint32_t packet, const std::string& payload) {
    // Acknowledges everything d has sent so far, so injecting it also releases d's outstanding
    // packets.
    return data_bytes(0, d->_key._src_port, remote_hash_, seq, d->_next_send_seq, UDT_OWN_WINDOW, packet, payload);
  }

  uint32_t remote_hash_ = 0;
};

inline udt_advanced_ack_cmd parse_ack(const Datagram& d) {
  // The bitmap is held as a pointer, so keep the datagram alive while reading it.
  udt_advanced_ack_cmd c{};
  EXPECT_EQ(0, udt_extract_advanced_ack_cmd(d.bytes.data(), uint32_t(d.bytes.size()), &c));
  return c;
}
inline udt_syn_cmd parse_syn(const Datagram& d) {
  udt_syn_cmd c{};
  EXPECT_EQ(0, udt_extract_syn_cmd(d.bytes.data(), uint32_t(d.bytes.size()), &c));
  return c;
}

// A kx_malloc'd owner buffer: 33 bytes of room, then the payload.
inline char* owner_buffer(const std::string& payload) {
  char* b = nullptr;
  // The room in front stays unwritten and is meant for the header, which lets a short payload go
  // out without a copy. Lengths given to udt_device_send include it: 100 bytes of payload are sent
  // as 133.
  kx_malloc(uint32_t(UDT_DATA_HEADER_LEN + payload.size()), &b);
  std::memcpy(b + UDT_DATA_HEADER_LEN, payload.data(), payload.size());
  return b;
}

// The same seed gives the same bytes each time, and a shorter pattern is the start of a longer
// one. Bits 16 to 23 are used because the low bits of such a generator repeat after few steps.
inline std::string pattern(size_t n, uint32_t seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = char(x >> 16);
  }
  return s;
}

}  // namespace udttest
