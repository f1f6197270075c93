// Seed mode of peer_node: a peer that serves one file, named by its GCID and
// size, to the engine's peer pipes over this project's transfer layer (TCP,
// the reliable UDP transport, and whatever way the layer accepts), or dials
// an engine and serves through the engine's passive pipe. The command
// encoding here is written apart from the engine's own.
//
// peer_node --seed --peer-id ID --file PATH --gcid HEX40 [--version V]
//           [--widths 0xDL] [--have OFFSET:LENGTH]... [--unchoke now|never|MS]
//           [--fault NAME] [--fault-at N] [--local-ip IP] [--time-limit S] [--sn-port N]
//           [--dial IP --tcp-port N --udp-port N --remote-id ID --cap BITS]
// Faults: choke, fin, end112, wrong-offset, result, oversize (on the N-th
// REQUEST, default the first), hs105, hs106, hs1, other-id, close-after-handshake.
// Prints "ready <tcp port> <udp port>", then one line per command received
// or sent ("recv REQUEST <offset> <length> outstanding <n>", "send UNCHOKE", ...)
// "registered" once its SN knows it (with --sn-port), and "most outstanding <n>" when it ends (time limit, stdin closed, SIGTERM).
#include "testing/servers/peer_node/peer_seed.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/p2p_transfer_layer/ptl_device.h"
#include "engine/p2p_transfer_layer/ptl_interface.h"
#include "engine/p2p_transfer_layer/ptl_passive.h"
#include "engine/p2p_transfer_layer/ptl_sn.h"
#include "engine/p2p_transfer_layer/ptl_udp_device.h"
#include "engine/p2p_transfer_layer/udt/udt_device.h"
#include "engine/socket_proxy/socket_proxy.h"
#include "runtime/asyn_frame/asyn_frame.h"
#include "runtime/common/identity.h"
#include "runtime/common/mempool.h"
#include "runtime/common/settings.h"
#include "runtime/interface/network.h"

namespace {

// The type byte at index 8 of a command. Type 112 has no constant here and is used by number in
// name_of and in the end112 fault.
enum : uint8_t {
  kHandshake = 100,
  kHandshakeResp = 101,
  kInterested = 102,
  kInterestedResp = 103,
  kKeepalive = 105,
  kRequest = 106,
  kRequestResp = 107,
  kCancel = 108,
  kCancelResp = 109,
  kChoke = 113,
  kUnchoke = 114,
  kFin = 115,
  kFinResp = 116,
};

// For the log only; a type not listed prints as OTHER and is still handled by on_command's default
// case.
const char* name_of(uint8_t type) {
  switch (type) {
    case kHandshake: return "HANDSHAKE";
    case kHandshakeResp: return "HANDSHAKE_RESP";
    case kInterested: return "INTERESTED";
    case kInterestedResp: return "INTERESTED_RESP";
    case kKeepalive: return "KEEPALIVE";
    case kRequest: return "REQUEST";
    case kRequestResp: return "REQUEST_RESP";
    case kCancel: return "CANCEL";
    case kCancelResp: return "CANCEL_RESP";
    case kChoke: return "CHOKE";
    case kUnchoke: return "UNCHOKE";
    case kFin: return "FIN";
    case kFinResp: return "FIN_RESP";
    case 112: return "END";
    default: return "OTHER";
  }
}

// Ids are 16 characters and gcid is 40 hex digits, both checked by parse_seed. dial_ip is in
// network byte order, and 0 means do not dial.
struct seed_options {
  std::string peer_id, file, gcid, local_ip, remote_id, fault;
  uint32_t version = 62;
  // The low half is the byte width of a block's offset, the high half that of its length; 0x88
  // means 8 bytes for both.
  uint8_t widths = 0x88;
  // Offset and length pairs for the INTERESTED_RESP; none means the whole file. on_request does
  // not consult them.
  std::vector<std::pair<uint64_t, uint64_t>> have;
  int unchoke_ms = 0;  // -1 never
  // Counts from 1, separately on each connection.
  int fault_at = 1;
  int time_limit_s = 120;
  uint32_t dial_ip = 0;
  uint16_t tcp_port = 0, udp_port = 0;
  uint8_t cap = 0;
  int sn_port = 0;
};
seed_options g_seed;
// Non-zero only while the SN is still being polled.
uint32_t g_sn_timer = 0;
// The served file, mapped: its pages are the page cache's, with no copy.
std::string_view g_content;
// The 20 raw bytes decoded from the 40 hex digits, in the form the handshakes carry.
std::string g_gcid_bytes;
std::atomic<int> g_seed_exit{-1};
bool g_quiet_data = false;  // long runs log requests only every 1024th
// The highest count reached on any single connection, not a sum over them.
uint32_t g_most = 0;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Little-endian whatever the host's order: uint32_t 0x01020304 is appended as 04 03 02 01. The
// width comes from the type, so callers cast constants to fix the field size.
template <class T>
void put(std::string& s, T v) {
  for (size_t i = 0; i < sizeof v; ++i) s += char(uint64_t(v) >> (8 * i));
}
// The reverse of put. The caller must have checked that sizeof(T) bytes are there; the uint8_t
// cast stops high bytes from being sign-extended.
template <class T>
T get(const char* p) {
  T v = 0;
  for (size_t i = 0; i < sizeof v; ++i) v = T(v | T(uint64_t(uint8_t(p[i])) << (8 * i)));
  return v;
}

// Version, length, type, body. The length covers the type and the body only, so a command without
// a body, such as UNCHOKE, is 9 bytes long with a length of 1.
std::string command(uint8_t type, const std::string& body) {
  std::string s;
  put(s, g_seed.version);
  put(s, uint32_t(body.size() + 1));
  s += char(type);
  return s + body;
}

// A command in up to three parts, joined only when pump copies it into the send buffer. data
// points into g_content, which stays mapped until the process ends, so queued answers hold no copy
// of the file.
struct out_cmd {
  uint8_t type;
  std::string bytes;
  const char* data = nullptr;  // then data_len bytes of the file
  uint32_t data_len = 0;
  uint32_t zeros = 0;  // then as many zero bytes
  // Must equal what pump writes for the command, as the send buffer is sized from it.
  size_t size() const { return bytes.size() + data_len + zeros; }
};

// Stays in g_conns until peer_seed_main deletes it after the frame has stopped. A callback that
// arrives after a close therefore finds the closed flag and not freed memory.
struct conn {
  ptl_device* h = nullptr;
  // on_seed_cmd accepts commands of up to 65536 bytes, so a whole one fits.
  std::vector<char> in = std::vector<char>(65536 + 64);
  uint32_t got = 0;
  std::deque<out_cmd> out;
  // At most one send is in flight; further commands wait in out.
  bool sending = false;
  uint32_t requests = 0;
  // Requests received whose answer has not yet been handed to the transport.
  uint32_t outstanding = 0;
  bool closed = false;
  uint32_t unchoke_timer = 0;
};
std::vector<conn*> g_conns;

// May be called repeatedly; only the first call acts. If the close returns 0 the handle is
// destroyed here, otherwise on_seed_close does it later. The conn itself is not freed.
void close_conn(conn* c) {
  if (c->closed) return;
  c->closed = true;
  say("closed");
  if (c->unchoke_timer) cancel_timer(c->unchoke_timer);
  if (c->h && ptl_close_device(c->h) == 0) {
    ptl_destroy_device(c->h);
    c->h = nullptr;
  }
}

// Commands waiting together leave in one send of up to this many bytes, as a
// busy peer writes them: a send on the UDP transport is confirmed only once
// its packets are nearly all acknowledged, so one command per send would
// leave the link idle for a round trip per command; over TCP one send in
// place of one per answer.
constexpr size_t kSendBatchUdp = 64 * 1024;
constexpr size_t kSendBatchTcp = 256 * 1024;

// Sends whole commands from the front of the queue, and at least one even if it is larger than the
// batch. At version 62 an answer of 16384 bytes takes 16431 in all, so three fit in a UDP batch
// (49293 bytes; four would be 65724) and fifteen in a TCP one.
void pump(conn* c) {
  if (c->sending || c->out.empty() || c->closed) return;
  const size_t batch = c->h->_device_type == PTL_DEVICE_TCP ? kSendBatchTcp : kSendBatchUdp;
  size_t n = 0;
  size_t total = 0;
  while (n < c->out.size() && (n == 0 || total + c->out[n].size() <= batch)) total += c->out[n++].size();
  uint32_t size = uint32_t(total);
  uint32_t offset = 0;
  char* b = nullptr;
  // The commands are still in the queue at this point; they are popped only once there is a buffer
  // to copy them into.
  if (ptl_malloc_cmd_buffer(&b, &size, &offset, c->h) != 0) return close_conn(c);
  char* at = b + offset;
  for (size_t i = 0; i < n; ++i) {
    const out_cmd cmd = std::move(c->out.front());
    c->out.pop_front();
    // Answered once its answer leaves: a send on the UDP transport is
    // confirmed only when the answer has nearly arrived.
    if (cmd.type == kRequestResp && c->outstanding) --c->outstanding;
    if (cmd.type != kRequestResp || !g_quiet_data) say(std::string("send ") + name_of(cmd.type));
    std::memcpy(at, cmd.bytes.data(), cmd.bytes.size());
    at += cmd.bytes.size();
    if (cmd.data_len) std::memcpy(at, cmd.data, cmd.data_len);
    at += cmd.data_len;
    std::memset(at, 0, cmd.zeros);
    at += cmd.zeros;
  }
  // Set before the call, so that on_seed_send cannot clear it too early, however soon the send
  // completes.
  c->sending = true;
  if (ptl_send(c->h, b, size) != 0) close_conn(c);
}

// If a send is in flight, pump returns at once and on_seed_send picks the command up later, so the
// queue order is the sending order.
void queue(conn* c, out_cmd cmd) {
  c->out.push_back(std::move(cmd));
  pump(c);
}
void queue(conn* c, uint8_t type, std::string bytes) { queue(c, out_cmd{type, std::move(bytes)}); }
// The form for ordinary commands: it adds the 9-byte head that the overload above expects to be
// there already.
void queue_cmd(conn* c, uint8_t type, const std::string& body = "") { queue(c, type, command(type, body)); }

// A non-zero result sends the result byte alone. Otherwise the body grows with the version: at 62
// it has 71 bytes, at 51 only the first 25. A field added under the wrong version check would
// shift those behind it.
void send_handshake_resp(conn* c) {
  uint8_t result = 0;
  if (g_seed.fault == "hs105") result = 105;
  if (g_seed.fault == "hs106") result = 106;
  if (g_seed.fault == "hs1") result = 1;
  std::string b(1, char(result));
  const uint32_t v = g_seed.version;
  if (result == 0) {
    put(b, uint32_t(16));
    // The substitute is also 16 characters long, so the length written before it stays right and
    // only the id differs.
    b += g_seed.fault == "other-id" ? std::string("OTHERPEER0000000") : g_seed.peer_id;
    put(b, uint32_t(339967));
    if (v >= 52) put(b, uint64_t(0)), put(b, uint64_t(0)), b += char(0);
    if (v >= 55) b += std::string(16, '\0');
    if (v >= 58) put(b, uint32_t(105));
    if (v >= 59) put(b, uint32_t(4));
    if (v >= 60) b += char(0), put(b, uint32_t(0));
  }
  queue_cmd(c, kHandshakeResp, b);
}

// The first fields have fixed places that on_command relies on: behind the 9-byte head, the GCID
// starts at byte 18, the file size at 38, and the peer id ends at 67. The address after that
// varies in length, so later fields have no fixed offset.
void send_handshake(conn* c) {
  std::string b;
  put(b, uint32_t(0x80000001u));
  b += char(1);
  put(b, uint32_t(20));
  b += g_gcid_bytes;
  put(b, uint64_t(g_content.size()));
  b += char(1);
  put(b, uint32_t(16));
  b += g_seed.peer_id;
  const std::string addr = g_seed.local_ip.empty() ? std::string("127.0.0.1") : g_seed.local_ip;
  put(b, uint32_t(addr.size()));
  b += addr;
  put(b, uint32_t(ptl_get_local_tcp_port()));
  put(b, uint32_t(339967));
  const uint32_t v = g_seed.version;
  if (v >= 52) put(b, uint64_t(0)), put(b, uint64_t(0)), b += char(0);
  if (v >= 55) b += std::string(16, '\0');
  if (v >= 58) put(b, uint32_t(105));
  if (v >= 59) put(b, uint32_t(4));
  // These five bytes start at version 61 here but at 60 in the response, so the two tails cannot
  // simply be shared.
  if (v >= 61) b += char(0), put(b, uint32_t(0));
  queue_cmd(c, kHandshake, b);
}

// Little-endian in exactly width bytes: 0x1234 gives 34 12 at width 2 and only 34 at width 1. A
// width can be up to 15, and bytes past the eighth are written as 0 because a shift by 64 or more
// is undefined.
void put_value(std::string& s, uint64_t v, uint32_t width) {
  for (uint32_t i = 0; i < width; ++i) s += char(i < 8 ? uint8_t(v >> (8 * i)) : 0);
}

// A zero byte, the block count, then for each block its widths byte, offset and length. For the
// whole file at widths 0x88 the body is 1 + 4 + 1 + 8 + 8 = 22 bytes.
void send_interested_resp(conn* c) {
  std::vector<std::pair<uint64_t, uint64_t>> blocks = g_seed.have;
  if (blocks.empty()) blocks.push_back({0, g_content.size()});
  std::string b(1, '\0');
  put(b, uint32_t(blocks.size()));
  for (const auto& [start, length] : blocks) {
    b += char(g_seed.widths);
    put_value(b, start, g_seed.widths & 0x0F);
    put_value(b, length, g_seed.widths >> 4);
  }
  queue_cmd(c, kInterestedResp, b);
}

int on_unchoke_timer(kx_msg_info* info, int32_t code, int32_t, uint32_t, uint32_t) {
  auto* c = static_cast<conn*>(info ? info->_user_data : nullptr);
  if (code == KX_MSG_CANCELLED || !c || c->closed) return 0;
  // The timer fires once, so its id is cleared here to keep close_conn from cancelling a spent
  // timer.
  c->unchoke_timer = 0;
  queue_cmd(c, kUnchoke);
  return 0;
}

// A negative time leaves the other side choked, 0 answers at once, and anything else waits that
// many milliseconds. Called after INTERESTED and again after the choke fault.
void unchoke(conn* c) {
  if (g_seed.unchoke_ms < 0) return;
  if (g_seed.unchoke_ms == 0) return queue_cmd(c, kUnchoke);
  start_timer(on_unchoke_timer, 1, uint32_t(g_seed.unchoke_ms), 0, c, &c->unchoke_timer);
}

// A data answer: its head here, the file's bytes and the zero trailer
// written straight into the send buffer.
out_cmd data_resp(uint64_t offset, uint64_t length, uint8_t result = 0) {
  const uint32_t v = g_seed.version;
  // Offset and length are clamped so that the pointer and count stay inside the mapping. With a
  // 20000-byte file, offset 16384 and length 16384 leave 3616 bytes. on_request has checked normal
  // requests already, but the wrong-offset fault can ask beyond the end.
  const size_t from = size_t(std::min<uint64_t>(offset, g_content.size()));
  const uint32_t n = uint32_t(std::min<uint64_t>(length, g_content.size() - from));
  const uint32_t tail = v >= 58 ? 25 : 0;
  std::string head;
  put(head, v);
  // Counts what follows the length field. For 16384 bytes at version 62 that is 2 + 12 + 16384 +
  // 25 = 16423.
  put(head, uint32_t(2 + (v >= 54 ? 12 : 0) + n + tail));  // type and result
  head += char(kRequestResp);
  head += char(result);
  if (v >= 54) put(head, offset), put(head, uint32_t(length));
  return out_cmd{kRequestResp, std::move(head), g_content.data() + from, n, tail};
}

// Behind the type come one byte that is not read here, the offset at 10 and the length at 18, so
// at least 26 bytes are needed.
void on_request(conn* c, const char* cmd, uint32_t total) {
  if (total < 9 + 17) return close_conn(c);
  const uint64_t offset = get<uint64_t>(cmd + 10);
  const uint64_t length = get<uint64_t>(cmd + 18);
  ++c->requests;
  // Counted up here and down in pump when the answer leaves. Paths that drop an answer, such as a
  // choke or a CANCEL, must take it off themselves.
  ++c->outstanding;
  g_most = std::max(g_most, c->outstanding);
  // In quiet mode this logs requests 1, 1025, 2049 and so on.
  if (!g_quiet_data || c->requests % 1024 == 1) {
    say("recv REQUEST " + std::to_string(offset) + " " + std::to_string(length) + " outstanding " +
        std::to_string(c->outstanding));
  }
  // The order of the tests matters: when the sum is formed, the offset is below the file size and
  // the length at most 16384, so it cannot overflow.
  if (offset >= g_content.size() || length == 0 || length > 16384 || offset + length > g_content.size()) {
    say("bad request");
    return close_conn(c);
  }
  const std::string& f = g_seed.fault;
  // requests only goes up, so the fault strikes once per connection.
  if (int(c->requests) == g_seed.fault_at && !f.empty()) {
    if (f == "choke") {
      // This request gets no answer, so pump will not count it down.
      --c->outstanding;
      queue_cmd(c, kChoke);
      return unchoke(c);
    }
    // No return here: the FIN goes out first and the normal answer follows it.
    if (f == "fin") queue_cmd(c, kFin);
    if (f == "end112") return queue_cmd(c, 112);
    if (f == "result") return queue(c, data_resp(offset, length, 1));
    // Only a 9-byte head is sent. Its length of 65529 makes a command of 65537 bytes, one more
    // than on_seed_cmd itself would take.
    if (f == "oversize") {
      std::string s;
      put(s, g_seed.version);
      put(s, uint32_t(65529));
      s += char(kRequestResp);
      return queue(c, kRequestResp, s);
    }
    if (f == "wrong-offset") {
      // Somebody else's data first (not counted as an answer), then the right ones.
      ++c->outstanding;
      // Uses the block after the requested one, or the start of the file if there is none. pump
      // takes one off the count for each REQUEST_RESP, so the extra one is added above to balance
      // it.
      queue(c, data_resp(offset + 16384 < g_content.size() ? offset + 16384 : 0, length));
    }
  }
  queue(c, data_resp(offset, length));
}

// Called with a complete command of at least 9 bytes, from on_seed_cmd or, for the first command
// of an accepted connection, from seed_accept. It may close the connection.
void on_command(conn* c, const char* cmd, uint32_t total) {
  const uint8_t type = uint8_t(cmd[8]);
  if (type != kRequest) say(std::string("recv ") + name_of(type));
  switch (type) {
    case kHandshake:
      // 67 bytes reach to the end of the peer id. The GCID at 18 and the size at 38 must both
      // match the served file.
      if (total < 67 || std::memcmp(cmd + 18, g_gcid_bytes.data(), 20) != 0 ||
          get<uint64_t>(cmd + 38) != g_content.size()) {
        say("unknown file");
        return close_conn(c);
      }
      if (g_seed.fault == "close-after-handshake") return close_conn(c);
      return send_handshake_resp(c);
    case kHandshakeResp:
      // Byte 9 is the result, and anything but 0 ends the connection.
      if (total < 10 || cmd[9] != 0) return close_conn(c);
      return;
    case kInterested:
      // Queued before the unchoke, so the other side learns the blocks before it may ask for them.
      send_interested_resp(c);
      return unchoke(c);
    case kRequest: return on_request(c, cmd, total);
    case kCancel: {
      // Answers not yet on their way are dropped.
      const auto before = c->out.size();
      c->out.erase(
          std::remove_if(c->out.begin(), c->out.end(), [](const out_cmd& e) { return e.type == kRequestResp; }),
          c->out.end());
      // pump will not see the erased answers, so they come off the count here: with four answers
      // among five queued commands, it drops by 4. Answers already handed to the transport have
      // left the queue and are not affected.
      c->outstanding -= uint32_t(before - c->out.size());
      return queue_cmd(c, kCancelResp);
    }
    default: return;
  }
}

// n is how many more bytes are needed; they go behind the got bytes already held, with the rest of
// the buffer as the limit.
void read_more(conn* c, uint32_t n) {
  if (c->closed) return;
  if (ptl_recv_cmd(c->h, c->in.data() + c->got, n, uint32_t(c->in.size()) - c->got) != 0) close_conn(c);
}

// Reads in two steps: 9 bytes for the head, then whatever the length says is missing. A length of
// 17 means 25 bytes in all, so 16 more are asked for. A short delivery simply leads to another
// read.
int on_seed_cmd(int32_t result, ptl_device* h, uint32_t bytes) {
  auto* c = static_cast<conn*>(h->_user_data);
  if (!c || c->closed) return 0;
  if (result != 0) {
    say("receive ended " + std::to_string(result));
    return close_conn(c), 0;
  }
  c->got += bytes;
  if (c->got < 9) return read_more(c, 9 - c->got), 0;
  // The sum may wrap: a length of 0xFFFFFFFF gives 7, which the lower bound then rejects.
  const uint32_t total = get<uint32_t>(c->in.data() + 4) + 8;
  if (total < 9 || total > 65536) return close_conn(c), 0;
  if (c->got < total) return read_more(c, total - c->got), 0;
  on_command(c, c->in.data(), total);
  // The buffer is used again from the start, so on_command must not keep pointers into it.
  c->got = 0;
  read_more(c, 9);
  return 0;
}

// Clears the flag and sends whatever queued up in the meantime as the next batch.
int on_seed_send(int32_t result, ptl_device* h, uint32_t) {
  auto* c = static_cast<conn*>(h->_user_data);
  if (!c || c->closed) return 0;
  if (result != 0) return close_conn(c), 0;
  c->sending = false;
  pump(c);
  return 0;
}

// The late end of a close that did not finish inside close_conn. Clearing c->h keeps seed_stop
// from touching a destroyed handle; c is null if seed_stop has already detached it.
int on_seed_close(ptl_device* h) {
  auto* c = static_cast<conn*>(h->_user_data);
  ptl_destroy_device(h);
  if (c) c->h = nullptr;
  return 0;
}

// The dialling side speaks first: it queues its handshake and then waits for the head of the
// answer.
int on_seed_connect(int32_t result, ptl_device* h, uint32_t) {
  auto* c = static_cast<conn*>(h->_user_data);
  if (result != 0) {
    say("connect failed " + std::to_string(result));
    return close_conn(c), 0;
  }
  say("connected type " + std::to_string(h->_connect_type));
  send_handshake(c);
  read_more(c, 9);
  return 0;
}

const ptl_callback_table kSeedTable{on_seed_connect, on_seed_send, on_seed_cmd, nullptr, nullptr, on_seed_close};

// Each incoming handshake gets a conn of its own. The record hands over its handle, and clearing
// it there marks it as taken.
int seed_accept(ptl_accept_data* record, const char* cmd, uint32_t len) {
  if (len < 9 || uint8_t(cmd[8]) != kHandshake) return 0;
  auto* c = new conn();
  g_conns.push_back(c);
  c->h = record->_handle;
  record->_handle = nullptr;
  c->h->_user_data = c;
  c->h->_table = &kSeedTable;
  say("accepted type " + std::to_string(c->h->_connect_type));
  // The layer has already read this first command, so it is handled directly and reading starts
  // with the next head. If the handshake is refused, read_more sees the closed flag and does
  // nothing.
  on_command(c, cmd, len);
  read_more(c, 9);
  return 0;
}

// Repeats every 50 ms until the SN information is known, then cancels itself. The zeroed id guards
// against a second report and tells seed_stop there is nothing to cancel.
int on_sn_poll(kx_msg_info*, int32_t code, int32_t, uint32_t, uint32_t) {
  if (code == KX_MSG_CANCELLED || !g_sn_timer || !ptl_get_mysn_info()._known) return 0;
  cancel_timer(g_sn_timer);
  g_sn_timer = 0;
  say("registered");
  return 0;
}

int seed_start(void*) {
  int rc = init_socket_proxy_module();
  if (rc == 0) rc = init_ptl_modular();
  if (rc != 0) return rc;
  // In place before the ready line and also when dialling, so a dialling seed can accept
  // connections too.
  ptl_regiest_p2p_accept_func(seed_accept);
  say("ready " + std::to_string(ptl_get_local_tcp_port()) + " " + std::to_string(ptl_get_local_udp_port()));
  if (g_seed.sn_port) start_timer(on_sn_poll, -1, 50, 0, nullptr, &g_sn_timer);
  if (!g_seed.dial_ip) return 0;
  auto* c = new conn();
  g_conns.push_back(c);
  // The conn goes in as the handle's user data, which is how the callbacks find it.
  if ((rc = ptl_create_device(&c->h, c, &kSeedTable)) != 0) return rc;
  return ptl_connect(c->h, g_seed.cap, nullptr, 0, g_seed.remote_id.c_str(), g_seed.dial_ip, g_seed.tcp_port,
                     g_seed.udp_port);
}

int seed_stop(void*) {
  if (g_sn_timer) cancel_timer(g_sn_timer);
  for (conn* c : g_conns) {
    close_conn(c);
    // A handle still here has a close pending. It is detached because peer_seed_main deletes the
    // conn objects afterwards, and on_seed_close would otherwise write to one.
    if (c->h) c->h->_user_data = nullptr;
  }
  uninit_ptl_modular();
  uninit_socket_proxy_module();
  return 0;
}

bool parse_seed(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (a == "--seed") continue;
    if (a == "--peer-id") g_seed.peer_id = next();
    else if (a == "--file") g_seed.file = next();
    else if (a == "--gcid") g_seed.gcid = next();
    else if (a == "--version") g_seed.version = uint32_t(std::atoi(next().c_str()));
    else if (a == "--widths") g_seed.widths = uint8_t(std::strtol(next().c_str(), nullptr, 0));
    else if (a == "--have") {
      const std::string v = next();
      const size_t colon = v.find(':');
      if (colon == std::string::npos) return false;
      // "16384:32768" gives offset 16384 and length 32768, as the first conversion stops at the
      // colon. Repeated options add blocks in the order given.
      g_seed.have.push_back({std::strtoull(v.c_str(), nullptr, 10), std::strtoull(v.c_str() + colon + 1, nullptr, 10)});
    } else if (a == "--unchoke") {
      const std::string v = next();
      // "now" gives 0, "never" gives -1, and a number is taken as milliseconds.
      g_seed.unchoke_ms = v == "now" ? 0 : v == "never" ? -1 : std::atoi(v.c_str());
    } else if (a == "--fault") g_seed.fault = next();
    else if (a == "--fault-at") g_seed.fault_at = std::atoi(next().c_str());
    else if (a == "--local-ip") g_seed.local_ip = next();
    else if (a == "--time-limit") g_seed.time_limit_s = std::atoi(next().c_str());
    else if (a == "--remote-id") g_seed.remote_id = next();
    else if (a == "--tcp-port") g_seed.tcp_port = uint16_t(std::atoi(next().c_str()));
    else if (a == "--udp-port") g_seed.udp_port = uint16_t(std::atoi(next().c_str()));
    else if (a == "--cap") g_seed.cap = uint8_t(std::strtol(next().c_str(), nullptr, 0));
    else if (a == "--quiet-data") g_quiet_data = true;
    else if (a == "--sn-port") g_seed.sn_port = std::atoi(next().c_str());
    else if (a == "--dial") {
      in_addr addr{};
      if (inet_pton(AF_INET, next().c_str(), &addr) != 1) return false;
      g_seed.dial_ip = addr.s_addr;
    } else {
      return false;
    }
  }
  if (g_seed.peer_id.size() != 16 || g_seed.gcid.size() != 40 || g_seed.file.empty()) return false;
  // Two digits make one byte, so "a1" becomes 0xA1 and 40 digits give the 20 bytes that the
  // handshake check compares.
  for (size_t i = 0; i < 40; i += 2) g_gcid_bytes += char(std::strtol(g_seed.gcid.substr(i, 2).c_str(), nullptr, 16));
  return !g_seed.dial_ip || g_seed.remote_id.size() == 16;
}

// Does nothing but store the flag, as little else is allowed in a signal handler; the main loop
// looks at it between polls.
void on_term(int) { g_seed_exit = 0; }

}  // namespace

int peer_seed_main(int argc, char** argv) {
  if (!parse_seed(argc, argv)) {
    std::fprintf(stderr,
                 "usage: %s --seed --peer-id ID --file PATH --gcid HEX40 [--version V] [--widths 0xDL] "
                 "[--have OFF:LEN]... [--unchoke now|never|MS] [--fault NAME] [--fault-at N] [--local-ip IP] "
                 "[--time-limit S] [--dial IP --tcp-port N --udp-port N --remote-id ID --cap BITS]\n",
                 argv[0]);
    return 64;
  }
  const int fd = open(g_seed.file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 66;
  struct stat st {};
  if (fstat(fd, &st) != 0) return 66;
  // mmap refuses a length of 0, so an empty file skips it and leaves g_content empty.
  if (st.st_size > 0) {
    void* map = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (map == MAP_FAILED) return 66;
    g_content = std::string_view(static_cast<const char*>(map), size_t(st.st_size));
  }
  // The mapping stays valid after its descriptor is closed.
  close(fd);
  signal(SIGTERM, on_term);
  // With SIGPIPE ignored, writing to a closed pipe or socket returns an error and does not end the
  // process.
  signal(SIGPIPE, SIG_IGN);
  if (ev_os_init("log.conf") != 0 || settings_initialize() != 0) return 1;
  settings_set_str_item(KX_PEERID_SETTING, g_seed.peer_id.c_str());
  if (!g_seed.local_ip.empty()) settings_set_str_item(KX_LOCAL_IP_SETTING, g_seed.local_ip.c_str());
  settings_set_int_item(PTL_UDP_PORT_SETTING, 0);
  settings_set_int_item(PTL_TCP_PORT_SETTING, 0);
  // Without --sn-port the SN address is left unset here and on_sn_poll is not started.
  if (g_seed.sn_port) {
    settings_set_str_item(PTL_NET_SERVER_ADDR_SETTING, "127.0.0.1");
    settings_set_int_item(PTL_NET_SERVER_PORT_SETTING, g_seed.sn_port);
  }
  kx_init_network(0, nullptr);
  kx_check_net_connection_result();
  if (start_asyn_frame(seed_start, nullptr, seed_stop, nullptr) != 0) {
    std::fprintf(stderr, "peer_node: start failed\n");
    return 1;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(g_seed.time_limit_s);
  while (g_seed_exit.load() == -1 && std::chrono::steady_clock::now() < until) {
    pollfd p{0, POLLIN, 0};
    // The poll on stdin is also the loop's 50 ms sleep. Input is read and dropped; end of file or
    // a read error ends the run, so a seed ends when its parent closes the pipe.
    if (poll(&p, 1, 50) > 0) {
      char b[256];
      if (read(0, b, sizeof b) <= 0) break;  // stdin closed
    }
  }
  // Must come before g_most is read and the conn objects are deleted, since the callbacks use
  // both.
  stop_asyn_frame();
  say("most outstanding " + std::to_string(g_most));
  const udt_counters u = udt_get_counters();
  say("udt ticks=" + std::to_string(u._ticks) + " retransmits=" + std::to_string(u._retransmits) +
      " fast_retransmits=" + std::to_string(u._fast_retransmits));
  for (conn* c : g_conns) delete c;
  // Reaching the time limit is a normal end for a seed, so it returns 0 here and not 124 as the
  // other modes do.
  return 0;
}
