/*
 * Carries an ordered, reliable byte stream over the shared UDP socket. A SYN exchange makes the
 * connection; sends are then cut into numbered packets that wait, leave as the peer's window and
 * the congestion window allow, and stay listed until acknowledged. Received packets are kept in
 * sequence order and copied into the owner's one open read. Datagram handlers find the device by
 * ports and peer hash, and a repeating tick does resends, keepalives, late acknowledgements and
 * the silence check. Timers reach their device through a shared map, so a message that outlives
 * its device finds nothing.
 */
#include "engine/p2p_transfer_layer/udt/udt_device.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "engine/p2p_transfer_layer/ptl_device.h"
#include "engine/p2p_transfer_layer/ptl_interface.h"
#include "engine/p2p_transfer_layer/ptl_nat.h"
#include "engine/p2p_transfer_layer/ptl_passive.h"
#include "engine/p2p_transfer_layer/ptl_udp_device.h"
#include "engine/socket_proxy/socket_proxy.h"
#include "engine/task_manager/engine_state.h"
#include "runtime/asyn_frame/asyn_frame.h"
#include "runtime/common/clock.h"
#include "runtime/common/identity.h"
#include "runtime/common/mempool.h"
#include "runtime/common/utility.h"

namespace {

// Length of an acknowledgement before its bitmap.
constexpr uint32_t kAckHeaderLen = 37;
// Below this timeout an acknowledgement may wait a third of it, from here on a fixed 200 ms. The
// two meet: 602 / 3 is 200.
constexpr uint32_t kDelayedAckRtoLimit = 603;
constexpr uint32_t kDelayedAckLongMs = 200;
constexpr uint32_t kRtoFloor = 30;
constexpr uint32_t kRtoCeiling = 15000;
// The resend timeout is multiplied by the backoff, which starts at 2. From the 11th round of
// resends in a row it doubles each time, so it is 4 at round 11 and reaches the ceiling of 1024 at
// round 19.
constexpr uint32_t kBackoffStart = 2;
constexpr uint32_t kBackoffCeiling = 1024;
constexpr uint32_t kBackoffFromRound = 11;

udt_module_state& S() { return ev_g().udt; }

uint32_t now_ms() { return kx_clock_ms32(); }

// The device set holds udt_device pointers but is searched with a bare udt_conn_key, and both are
// read here as a key. So _key has to stay the first member of udt_device.
int compare_device(const void* a, const void* b) {
  const auto* x = static_cast<const udt_conn_key*>(a);
  const auto* y = static_cast<const udt_conn_key*>(b);
  if (x->_src_port != y->_src_port) return x->_src_port < y->_src_port ? -1 : 1;
  if (x->_dst_port != y->_dst_port) return x->_dst_port < y->_dst_port ? -1 : 1;
  if (x->_peer_hash != y->_peer_hash) return x->_peer_hash < y->_peer_hash ? -1 : 1;
  return 0;
}

// Records of one device all lie within its receive window, far below 2^31
// apart, so the signed difference orders them.
int compare_recv(const void* a, const void* b) {
  const int32_t d = udt_seq_diff(static_cast<const udt_recv_buffer*>(a)->_seq,
                                 static_cast<const udt_recv_buffer*>(b)->_seq);
  return d < 0 ? -1 : d > 0 ? 1 : 0;
}

// ---- timers and posted notices ---------------------------------------------

void forget_message(uint32_t* id) {
  // Id 0 means that nothing is armed. The map entry goes along with the timer, so a message
  // already on its way finds no device.
  if (*id == 0) return;
  S().messages.erase(*id);
  cancel_timer(*id);
  *id = 0;
}

// The map, not the message, says whether the device still lives: arm gives the timer no user data,
// and closing a device removes its entries. Null means that the callback must do nothing.
udt_device* message_device(int32_t code, uint32_t msg_id) {
  if (code == KX_MSG_CANCELLED) return nullptr;
  const auto it = S().messages.find(msg_id);
  return it == S().messages.end() ? nullptr : it->second;
}

// Callers use repeat 1 for a notice that fires once, whose callback erases its own map entry, and
// -1 for a timer that runs until forget_message. On failure *id is left as it was.
int arm(kx_msg_callback callback, int32_t repeat, uint32_t timeout, udt_device* d, uint32_t* id) {
  uint32_t msg_id = 0;
  if (int rc = start_timer(callback, repeat, timeout, 0, nullptr, &msg_id)) return rc;
  S().messages[msg_id] = d;
  *id = msg_id;
  return 0;
}

// ---- packets -----------------------------------------------------------------

void release_packet(udt_send_buffer* p) {
  if (--p->_ref_count != 0) return;
  kx_free(p->_buffer);
  mpool_free_slip(S().send_pool, p);
  --S().live_send_records;
  if (!S().up && S().live_send_records == 0 && S().send_pool) {
    mpool_destory_slab(S().send_pool);
    S().send_pool = nullptr;
  }
}

// The link is inside the packet, so a packet can be in one list at a time and must be popped from
// one before it is pushed to another.
void list_push(udt_packet_list* l, udt_send_buffer* p) {
  p->_next = nullptr;
  if (l->_tail) l->_tail->_next = p; else l->_head = p;
  l->_tail = p;
  ++l->_count;
}

udt_send_buffer* list_pop(udt_packet_list* l) {
  udt_send_buffer* p = l->_head;
  if (!p) return nullptr;
  l->_head = p->_next;
  if (!l->_head) l->_tail = nullptr;
  p->_next = nullptr;
  --l->_count;
  return p;
}

// Removes p, whose predecessor is prev (null for the head).
void list_unlink(udt_packet_list* l, udt_send_buffer* prev, udt_send_buffer* p) {
  if (prev) prev->_next = p->_next; else l->_head = p->_next;
  if (l->_tail == p) l->_tail = prev;
  p->_next = nullptr;
  --l->_count;
}

void release_list(udt_packet_list* l) {
  while (udt_send_buffer* p = list_pop(l)) release_packet(p);
}

// Wraps a buffer that already has room for the data header in front; len must not be below
// UDT_DATA_HEADER_LEN, or the unsigned data length wraps. The record starts with the one hold of
// its list. On failure the buffer is still the caller's.
int new_packet(char* buffer, uint32_t len, udt_send_buffer** out) {
  udt_send_buffer* p = nullptr;
  if (mpool_get_slip(S().send_pool, &p) != 0 || !p) return -1;
  *p = udt_send_buffer{buffer, len, 0, len - UDT_DATA_HEADER_LEN, 0, 0, 0, 0, 1, nullptr};
  ++S().live_send_records;
  *out = p;
  return 0;
}

// ---- sending datagrams -----------------------------------------------------------

int on_packet_sent(int32_t result, uint32_t pending, char*, uint32_t, void* user_data) {
  ptl_udp_send_completed(result, pending);
  release_packet(static_cast<udt_send_buffer*>(user_data));
  return 0;
}

// Size of the arrays in send_packets, which does not check n against it; the caller sends a batch
// off as soon as it is full.
constexpr uint32_t kSendBatch = 32;

int post_packet(udt_device* d, udt_send_buffer* p, int32_t sock);

// A packet stays in its list while the socket sends it: no copy.
int send_packet(udt_device* d, udt_send_buffer* p) {
  d->_last_send_time = now_ms();
  if (S().sendto) return S().sendto(p->_buffer, p->_len, d->_remote_ip, d->_remote_port);
  const int32_t sock = ptl_get_global_udp_socket();
  if (sock == -1) return -1;
  const int now = ptl_udp_send_now(p->_buffer, p->_len, d->_remote_ip, d->_remote_port);
  // 0 means the datagram is gone and -1 that there is no socket; 1 leaves it to be posted.
  if (now <= 0) return now;
  return post_packet(d, p, sock);
}

// Packets released together leave in one call where the socket takes them.
void send_packets(udt_device* d, udt_send_buffer** packets, uint32_t n) {
  if (n == 0) return;
  d->_last_send_time = now_ms();
  const int32_t sock = ptl_get_global_udp_socket();
  // The replacement send function takes one datagram at a time, and send_packet also deals with a
  // missing socket.
  if (S().sendto || sock == -1) {
    for (uint32_t i = 0; i < n; ++i) send_packet(d, packets[i]);
    return;
  }
  const char* buffers[kSendBatch];
  uint32_t lens[kSendBatch];
  for (uint32_t i = 0; i < n; ++i) {
    buffers[i] = packets[i]->_buffer;
    lens[i] = packets[i]->_len;
  }
  // The call returns how many packets from the front are done with, and posting resumes at that
  // index, so their order is kept.
  for (uint32_t i = ptl_udp_send_batch_now(buffers, lens, n, d->_remote_ip, d->_remote_port); i < n; ++i) {
    post_packet(d, packets[i], sock);
  }
}

int post_packet(udt_device* d, udt_send_buffer* p, int32_t sock) {
  const kx_sockaddr addr{2, htons(d->_remote_port), d->_remote_ip};
  // The hold is taken before the post and dropped by on_packet_sent. If the post fails there is no
  // completion, so both the hold and the count of posted sends are taken back here; the list's own
  // hold keeps the packet alive.
  ++p->_ref_count;
  ptl_udp_note_posted_send(1);
  const int rc = socket_proxy_sendto(sock, p->_buffer, p->_len, &addr, on_packet_sent, p);
  if (rc) {
    --p->_ref_count;
    ptl_udp_note_posted_send(-1);
  }
  return rc;
}

// Control datagrams: the buffer goes with the send.
int send_control(udt_device* d, char* buffer, uint32_t len) {
  d->_last_send_time = now_ms();
  // The replacement function does not take the buffer over, while ptl_udp_sendto does, so it is
  // freed on this path only.
  if (S().sendto) {
    const int rc = S().sendto(buffer, len, d->_remote_ip, d->_remote_port);
    kx_free(buffer);
    return rc;
  }
  return ptl_udp_sendto(buffer, len, d->_remote_ip, d->_remote_port);
}

// Sends a request (answer 0) or an answer (1). Every repeat carries the same _isn, so the peer can
// match an acknowledgement to any of the copies. In a request _ack is still 0, because the peer's
// sequence is not known yet.
int send_syn(udt_device* d, uint32_t answer) {
  udt_syn_cmd syn{};
  syn._answer = answer;
  syn._src_port = d->_key._src_port;
  syn._dst_port = d->_key._dst_port;
  // The sender puts its own hash in this field; to the receiver it is the hash of its peer, which
  // is how the receiver's device is keyed.
  syn._peer_hash = S().local_hash;
  syn._isn = d->_isn;
  syn._ack = d->_next_expected_seq;
  syn._window = d->_own_window;
  char* buffer = nullptr;
  uint32_t len = 0;
  if (int rc = udt_build_syn_cmd(&syn, &buffer, &len)) return rc;
  return send_control(d, buffer, len);
}

int send_port_cmd(udt_device* d, uint8_t type) {
  char* buffer = nullptr;
  if (kx_malloc(13, &buffer) != 0) return -1;
  const udt_port_cmd cmd{{PTL_PROTOCOL_VERSION, type}, d->_key._src_port, d->_key._dst_port, S().local_hash};
  if (udt_write_port_cmd(type, &cmd, buffer, 13) != 0) {
    kx_free(buffer);
    return -1;
  }
  return send_control(d, buffer, 13);
}

// Tells the peer what has arrived: everything before _next_expected_seq, and by bitmap the packets
// held beyond a gap. It also settles a delayed acknowledgement.
int udt_send_ack_answer(udt_device* d) {
  uint32_t bits = 0;
  std::memset(S().bitmap, 0, sizeof S().bitmap);
  if (set_size(&d->_recv_set) > 0 && udt_seq_after(d->_highest_recv_packet, d->_next_expected_packet)) {
    // Bit i stands for packet _next_expected_packet + i, the highest bit of a byte first. With
    // packet 10 expected and 12 and 13 held, 4 bits are sent and bits 2 and 3 are set, which makes
    // the byte 0x30.
    bits = std::min<uint32_t>(d->_highest_recv_packet - d->_next_expected_packet + 1, UDT_ACK_BITMAP_BITS);
    for (t_set_node* n = set_begin(&d->_recv_set); n != set_end(&d->_recv_set); n = successor(&d->_recv_set, n)) {
      const int32_t i = udt_seq_diff(static_cast<udt_recv_buffer*>(n->_data)->_packet, d->_next_expected_packet);
      // Records before the expected packet give a negative i: they have arrived in order and only
      // wait for the owner to read them.
      if (i >= 0 && uint32_t(i) < bits) S().bitmap[i / 8] |= uint8_t(0x80u >> (i % 8));
    }
  }
  const uint32_t bytes = bits / 8 + (bits % 8 != 0);
  udt_advanced_ack_cmd cmd{};
  cmd._head = {PTL_PROTOCOL_VERSION, ADVANCED_ACK};
  cmd._src_port = d->_key._src_port;
  cmd._dst_port = d->_key._dst_port;
  cmd._peer_hash = S().local_hash;
  cmd._window = d->_own_window;
  cmd._next_send_seq = d->_next_send_seq;
  cmd._ack = d->_next_expected_seq;
  cmd._highest_seen = d->_highest_peer_seq;
  cmd._next_packet = d->_next_expected_packet;
  cmd._bit_count = bits;
  cmd._bitmap = bytes ? S().bitmap : nullptr;
  cmd._bitmap_len = bytes;
  d->_delayed_ack = 0;
  char* buffer = nullptr;
  if (kx_malloc(kAckHeaderLen + bytes, &buffer) != 0) return -1;
  if (udt_write_advanced_ack_cmd(&cmd, buffer, kAckHeaderLen + bytes) != 0) {
    kx_free(buffer);
    return -1;
  }
  return send_control(d, buffer, kAckHeaderLen + bytes);
}

// ---- send side -------------------------------------------------------------------

int on_send_notice(kx_msg_info*, int32_t code, int32_t, uint32_t, uint32_t msg_id) {
  udt_device* d = message_device(code, msg_id);
  if (!d) return 0;
  S().messages.erase(msg_id);
  d->_send_notice_id = 0;
  // Length and id are cleared before the callback, because udt_device_send refuses a new send
  // while _pending_send_len is set and the owner may send again from inside it.
  const uint32_t len = d->_pending_send_len;
  d->_pending_send_len = 0;
  return ptl_send_callback(0, d->_owner, len);
}

// Completes the owner's send once few enough packets are left, waiting and unacknowledged
// together. Success therefore means that there is room for more, not that the peer has the data.
// The notice is posted, so the owner is not called from inside its own send.
void udt_notify_ptl_send_callback(udt_device* d) {
  if (d->_pending_send_len == 0 || d->_send_notice_id != 0) return;
  if (d->_waiting._count + d->_sent._count > UDT_SEND_NOTICE_PACKETS) return;
  arm(on_send_notice, 1, 0, d, &d->_send_notice_id);
}

void update_send_limit(udt_device* d) {
  // Before the connection has a congestion state the window is one packet.
  const uint32_t cwnd = d->_cca ? udt_get_cur_congestion_window(d->_cca) : UDT_MSS;
  d->_send_limit = std::min(d->_peer_window, cwnd);
}

// Moves packets from waiting to sent while they fit the send limit, giving each its sequence and
// packet number only now. The header is also written at this point, so it carries the latest
// acknowledgement and window.
void udt_update_waiting_send_queue(udt_device* d) {
  udt_send_buffer* batch[kSendBatch];
  uint32_t n = 0;
  while (udt_send_buffer* p = d->_waiting._head) {
    // Signed 64-bit, since the limit can shrink below what is in flight. With a limit of 3000 and
    // 2500 in flight the room is 500, and a packet of 600 waits; with a limit of 2000 the room is
    // -500 and counts as 0. Packets are not split or overtaken.
    const int64_t room = int64_t(d->_send_limit) - int64_t(uint32_t(d->_next_send_seq - d->_send_base));
    if (int64_t(p->_data_len) > std::max<int64_t>(room, 0)) break;
    list_pop(&d->_waiting);
    udt_advanced_data_cmd h{};
    h._src_port = d->_key._src_port;
    h._dst_port = d->_key._dst_port;
    h._peer_hash = S().local_hash;
    h._seq = d->_next_send_seq;
    h._ack = d->_next_expected_seq;
    h._window = d->_own_window;
    h._data_len = p->_data_len;
    h._packet = d->_next_packet;
    udt_write_advanced_data_header(&h, p->_buffer, p->_len);
    p->_seq = d->_next_send_seq;
    p->_packet = d->_next_packet;
    p->_send_time = now_ms();
    list_push(&d->_sent, p);
    batch[n++] = p;
    if (n == kSendBatch) {
      send_packets(d, batch, n);
      n = 0;
    }
    // Sequence numbers count bytes and packet numbers count packets: the first order the stream,
    // the second index the acknowledgement bitmap.
    d->_next_send_seq += p->_data_len;
    ++d->_next_packet;
  }
  send_packets(d, batch, n);
}

void put_u32(char* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = char(v >> (8 * i));
}

// False when the packet's previous send is still in flight: it is on its way
// anyway, and its header must not change under the socket.
bool udt_resend_package(udt_device* d, udt_send_buffer* p) {
  if (p->_ref_count > 1) return false;
  p->_dup_ack_count = 0;
  ++p->_retransmit_count;
  p->_send_time = now_ms();
  // Only the acknowledgement and the window are brought up to date in the written header. Sequence
  // and packet number stay, so the receiver can recognise a duplicate.
  put_u32(p->_buffer + 17, d->_next_expected_seq);
  put_u32(p->_buffer + 21, d->_own_window);
  send_packet(d, p);
  // The resent packet has just carried the current acknowledgement, so a delayed one is no longer
  // owed.
  d->_delayed_ack = 0;
  ++S().counters._retransmits;
  return true;
}

void udt_update_had_send_queue(udt_device* d) {
  // A new connection has a timeout of 3000 ms and a backoff of 2, so its first resend comes after
  // 6000 ms.
  const uint64_t timeout = uint64_t(rtt_get_retransmit_timeout(d->_rtt)) * d->_rtt->_backoff;
  const uint32_t now = now_ms();
  bool resent = false;
  for (udt_send_buffer* p = d->_sent._head; p; p = p->_next) {
    // The sent list is in sequence order, so the first packet beyond the send limit ends the walk.
    if (udt_seq_before(p->_seq, d->_send_base) || !udt_seq_before(p->_seq, d->_send_base + d->_send_limit)) break;
    if (uint32_t(now - p->_send_time) > timeout && udt_resend_package(d, p)) resent = true;
  }
  // However many packets were resent in this pass, the window is cut once and one backoff round is
  // counted.
  if (resent) {
    udt_handle_package_lost(d->_cca, 1);
    rtt_handle_retransmit(d->_rtt);
  }
}

void on_acked(udt_device* d, udt_send_buffer* p, bool has_highest, uint32_t highest) {
  // An acknowledgement of a resent packet does not say which copy it answers, so it gives no
  // round-trip sample, does not end the backoff and does not grow the window.
  if (p->_retransmit_count == 0) {
    // The sample comes from the packet with the highest sequence the peer reports having seen;
    // older packets may have been waiting behind a gap or a delayed acknowledgement.
    if (has_highest && p->_seq == highest) rtt_update(d->_rtt, now_ms() - p->_send_time);
    rtt_reset_rounds(d->_rtt);
    udt_cca_on_ack(d->_cca);
  }
  release_packet(p);
}

// pure: an acknowledgement of its own, not one carried by data.
void udt_handle_ack_answer(udt_device* d, uint32_t seq, uint32_t ack, uint32_t window, bool has_highest,
                           uint32_t highest, uint32_t base, const uint8_t* bitmap, uint32_t bits, bool pure) {
  if (d->_state != UDT_STATE_CONNECTED) return;
  if (udt_seq_after(seq, d->_highest_peer_seq)) d->_highest_peer_seq = seq;
  d->_last_recv_time = now_ms();
  // These three tests drop what is out of date or impossible: an acknowledgement behind the base,
  // one that would pull back the right edge of the window, and one for bytes never sent. With base
  // 1000 and window 500 the edge is 1500, so ack 1200 with window 200, edge 1400, is ignored.
  if (udt_seq_before(ack, d->_send_base)) return;
  if (udt_seq_before(ack + window, d->_send_base + d->_peer_window)) return;
  if (udt_seq_after(ack, d->_next_send_seq)) return;
  // Only an acknowledgement that says nothing new, or that shows data held
  // beyond a gap, hints at a loss: the peer's data, and its
  // acknowledgements that move the base or open the window, repeat the same
  // base on a link that loses nothing, and counting them resent packets
  // that were never lost and cut the window each time.
  const bool duplicate = pure && ack == d->_send_base && (window == d->_peer_window || bits > 0);
  // A packet is released only when its last byte is covered, so a partly acknowledged one stays.
  while (udt_send_buffer* p = d->_sent._head) {
    if (udt_seq_after(p->_seq + p->_data_len, ack)) break;
    list_pop(&d->_sent);
    on_acked(d, p, has_highest, highest);
  }
  if (bitmap) {
    udt_send_buffer* prev = nullptr;
    udt_send_buffer* p = d->_sent._head;
    // Walks bitmap and sent list side by side. A clear bit is a packet the peer lacks, which is
    // still listed, so the list moves on too. A set bit whose packet is not at p was released
    // earlier, so only the bit moves on. With 10, 11 and 13 listed and bits 0011 from base 10,
    // bits 0 and 1 pass 10 and 11, bit 2 finds no 12, and bit 3 releases 13.
    for (uint32_t i = 0; i < bits && p; ++i) {
      if (!(bitmap[i / 8] & (0x80u >> (i % 8)))) {
        prev = p;
        p = p->_next;
        continue;
      }
      if (p->_packet != base + i) continue;
      udt_send_buffer* next = p->_next;
      list_unlink(&d->_sent, prev, p);
      on_acked(d, p, has_highest, highest);
      p = next;
    }
  }
  d->_send_base = ack;
  d->_peer_window = window;
  update_send_limit(d);
  // Recovery lasts until everything sent before the loss was noticed is acknowledged, so several
  // losses in one window cut it once.
  if (d->_in_recovery && !udt_seq_before(d->_send_base, d->_recovery_seq)) d->_in_recovery = 0;
  if (udt_send_buffer* oldest = d->_sent._head) {
    // Acknowledgements sent before a resent packet could have arrived say
    // nothing about the resend: counting them resent the same packet every
    // third acknowledgement of a window, and cut the window each time.
    const uint32_t settle = std::max(rtt_get(d->_rtt), rtt_get_retransmit_timeout(d->_rtt) / 2);
    const bool counts = oldest->_retransmit_count == 0 || uint32_t(now_ms() - oldest->_send_time) > settle;
    // The third duplicate resends the oldest packet without waiting for its timeout.
    if (duplicate && counts && ++oldest->_dup_ack_count == 3 && udt_resend_package(d, oldest)) {
      if (!d->_in_recovery) {
        udt_handle_package_lost(d->_cca, 0);
        d->_in_recovery = 1;
        d->_recovery_seq = d->_next_send_seq;
      }
      ++S().counters._fast_retransmits;
    }
  }
  udt_notify_ptl_send_callback(d);
}

// ---- receive side ------------------------------------------------------------------

void free_recv_record(udt_recv_buffer* r) {
  ptl_free_udp_buffer(r->_udp_buffer);
  mpool_free_slip(S().recv_pool, r);
}

int on_recv_notice(kx_msg_info*, int32_t code, int32_t, uint32_t, uint32_t msg_id) {
  udt_device* d = message_device(code, msg_id);
  if (!d) return 0;
  S().messages.erase(msg_id);
  // Cleared before the callback, since udt_device_recv refuses a new read while the notice is out.
  d->_recv_notice_id = 0;
  return ptl_udt_recv_callback(0, d->_recv_notice_mode, d->_owner, d->_recv_notice_bytes);
}

// Copies in-order data into the open read and gives the bytes back to the window. It stops at the
// first gap or when the read is full; a read that is not full stays open, and the next packet in
// order brings control back here.
void udt_update_recv_buffer_set(udt_device* d) {
  const uint32_t window_before = d->_own_window;
  while (d->_recv_wanted > d->_recv_done && udt_seq_before(d->_next_deliver_seq, d->_next_expected_seq)) {
    t_set_node* n = set_begin(&d->_recv_set);
    if (n == set_end(&d->_recv_set)) break;
    auto* r = static_cast<udt_recv_buffer*>(n->_data);
    // How much of the record earlier reads have taken. For a record at 1000 with 300 bytes and
    // delivery at 1100 the offset is 100; a read of 150 moves delivery to 1250, and the record
    // stays for its last 50 bytes.
    const int32_t off = udt_seq_diff(d->_next_deliver_seq, r->_seq);
    if (off < 0 || uint32_t(off) >= r->_data_len) break;
    const uint32_t take = std::min(r->_data_len - uint32_t(off), d->_recv_wanted - d->_recv_done);
    // Without a buffer the bytes are counted and dropped, which is how data are discarded.
    if (d->_recv_buffer) std::memcpy(d->_recv_buffer + d->_recv_done, r->_data + off, take);
    d->_recv_done += take;
    d->_next_deliver_seq += take;
    d->_own_window += take;
    if (uint32_t(off) + take == r->_data_len) {
      set_erase_iterator(&d->_recv_set, n);
      free_recv_record(r);
    }
  }
  // A window that opened again is announced, or a sender that saw it shut
  // would wait for ever.
  if (d->_own_window != window_before && !d->_delayed_ack) {
    d->_delayed_ack = 1;
    // Due at once, so the next tick sends it.
    d->_ack_deadline = now_ms();
  }
  if (d->_recv_wanted != 0 && d->_recv_done == d->_recv_wanted) {
    // The result is copied aside and the read closed before the notice is posted. Even a read
    // served in full from held data is reported this way, not from inside udt_device_recv.
    d->_recv_notice_bytes = d->_recv_done;
    d->_recv_notice_mode = d->_recv_mode;
    d->_recv_buffer = nullptr;
    d->_recv_wanted = 0;
    d->_recv_done = 0;
    arm(on_recv_notice, 1, 0, d, &d->_recv_notice_id);
  }
}

// A timeout of 90 ms gives 30 ms, and the starting 3000 ms gives 200.
uint32_t delayed_ack_ms(const udt_device* d) {
  const uint32_t rto = rtt_get_retransmit_timeout(d->_rtt);
  return rto < kDelayedAckRtoLimit ? rto / 3 : kDelayedAckLongMs;
}

// *kept: the record took the datagram's buffer.
void udt_handle_data_package(udt_device* d, const udt_advanced_data_cmd& c, char* datagram, int* kept) {
  if (d->_state != UDT_STATE_CONNECTED) return;
  d->_last_recv_time = now_ms();
  if (udt_seq_after(c._seq, d->_highest_peer_seq)) d->_highest_peer_seq = c._seq;
  if (c._data_len > 0) {
    // While receive buffers are short, only the packet that continues the stream is taken:
    // anything beyond a gap would hold its buffer until the gap is filled.
    if (S().buffers_low && c._seq != d->_next_expected_seq) {
      udt_send_ack_answer(d);
      return;
    }
    // Data already received, or reaching past the window, are answered so that the sender learns
    // the current state, and are not stored.
    if (udt_seq_before(c._seq, d->_next_expected_seq) ||
        udt_seq_after(c._seq + c._data_len, d->_next_expected_seq + d->_own_window)) {
      udt_send_ack_answer(d);
      return;
    }
    udt_recv_buffer* r = nullptr;
    if (mpool_get_slip(S().recv_pool, &r) != 0 || !r) return;
    *r = udt_recv_buffer{c._seq, datagram, c._data, c._data_len, c._packet};
    t_set_node* found = nullptr;
    set_find_iterator(&d->_recv_set, r, &found);
    // The set is ordered by sequence, so a second copy of a held packet is found here. Its record
    // goes back, and since *kept stays 0 the datagram's buffer remains the caller's.
    if (found != set_end(&d->_recv_set) || set_insert_node(&d->_recv_set, r) != 0) {
      mpool_free_slip(S().recv_pool, r);
      udt_send_ack_answer(d);
      return;
    }
    *kept = 1;
    if (udt_seq_after(c._packet, d->_highest_recv_packet)) d->_highest_recv_packet = c._packet;
    if (c._seq == d->_next_expected_seq) {
      set_find_iterator(&d->_recv_set, r, &found);
      // The new packet may close a gap, so the records after it are taken in as long as each
      // starts where the last ended. With 1000 expected and 1500 and 2000 held, 500 bytes each,
      // the arrival of 1000 moves the expected sequence to 2500 and takes 1500 off the window.
      for (t_set_node* n = found; n != set_end(&d->_recv_set); n = successor(&d->_recv_set, n)) {
        auto* next = static_cast<udt_recv_buffer*>(n->_data);
        if (next->_seq != d->_next_expected_seq) break;
        d->_next_expected_seq += next->_data_len;
        // Bounded, because an unsigned window must not wrap below 0.
        d->_own_window -= std::min(d->_own_window, next->_data_len);
        d->_next_expected_packet = next->_packet + 1;
      }
      // The first packet in order starts the delay and the second is acknowledged at once together
      // with it, so a steady stream costs one acknowledgement for every two packets.
      if (d->_delayed_ack) {
        udt_send_ack_answer(d);
      } else {
        d->_delayed_ack = 1;
        d->_ack_deadline = now_ms() + delayed_ack_ms(d);
      }
      if (d->_recv_notice_id == 0 && d->_recv_wanted != 0) udt_update_recv_buffer_set(d);
    } else {
      // Out of order: answered without delay, because the sender counts these answers to find the
      // loss.
      udt_send_ack_answer(d);
    }
  }
  // The acknowledgement carried by the data is used last, with no bitmap and no round-trip sample;
  // data refused above do not get this far.
  udt_handle_ack_answer(d, c._seq, c._ack, c._window, false, 0, 0, nullptr, 0, false);
}

// ---- connection ------------------------------------------------------------------------

int on_tick(kx_msg_info*, int32_t code, int32_t, uint32_t, uint32_t msg_id);
int on_syn_timeout(kx_msg_info*, int32_t code, int32_t, uint32_t, uint32_t msg_id);

// The connection is made; the owner is told by the caller, last, since it
// may close the device from its callback.
int make_connection(udt_device* d) {
  forget_message(&d->_timer_id);
  if (kx_malloc(sizeof(udt_cca), &d->_cca) != 0 || kx_malloc(sizeof(udt_rtt), &d->_rtt) != 0) {
    d->_state = UDT_STATE_CLOSED;
    return -1;
  }
  udt_init_slow_start_cca(d->_cca, UDT_MSS);
  rtt_init(d->_rtt);
  d->_next_send_seq += 1;  // the SYN counts as one byte
  d->_send_base = d->_next_send_seq;
  d->_next_deliver_seq = d->_next_expected_seq;
  // Both ends number their packets from 1, so these have to agree with the peer's.
  d->_next_packet = 1;
  d->_next_expected_packet = 1;
  d->_highest_recv_packet = 1;
  d->_delayed_ack = 0;
  d->_last_recv_time = now_ms();
  d->_last_send_time = 0;
  update_send_limit(d);
  if (int rc = arm(on_tick, -1, UDT_TICK_MS, d, &d->_timer_id)) {
    d->_state = UDT_STATE_CLOSED;
    return rc;
  }
  d->_state = UDT_STATE_CONNECTED;
  return 0;
}

int udt_notify_connect_result(udt_device* d, int32_t result) {
  // The state is set first: the owner may close the device in the callback, and it must not be
  // touched after that.
  if (result != 0) d->_state = UDT_STATE_CLOSED;
  return ptl_connect_callback(result, d->_owner);
}

int on_syn_timeout(kx_msg_info*, int32_t code, int32_t, uint32_t, uint32_t msg_id) {
  udt_device* d = message_device(code, msg_id);
  if (!d) return 0;
  ++S().counters._syn_timeouts;
  if (d->_state != UDT_STATE_REQUESTING && d->_state != UDT_STATE_ANSWERING) {
    forget_message(&d->_timer_id);
    return 0;
  }
  // The first SYN went out with the connect and the timer sends the others, so a limit of 5 would
  // mean 1 + 4 sends and a failure at the fifth timeout.
  if (++d->_syn_retry < UDT_SYN_TRIES) return send_syn(d, d->_state == UDT_STATE_ANSWERING ? 1 : 0);
  forget_message(&d->_timer_id);
  return udt_notify_connect_result(d, -1);
}

int on_tick(kx_msg_info*, int32_t code, int32_t, uint32_t, uint32_t msg_id) {
  udt_device* d = message_device(code, msg_id);
  if (!d) return 0;
  ++S().counters._ticks;
  // A reset leaves the timer running until the owner closes the device; this makes those ticks do
  // nothing.
  if (d->_state != UDT_STATE_CONNECTED) return 0;
  const uint32_t now = now_ms();
  udt_update_waiting_send_queue(d);
  udt_update_had_send_queue(d);
  if (uint32_t(now - d->_last_send_time) >= UDT_KEEPALIVE_MS) send_port_cmd(d, NAT_KEEPALIVE);
  if (d->_delayed_ack && !udt_seq_before(now, d->_ack_deadline)) udt_send_ack_answer(d);
  // Last in the tick, because the owner may close the device from this callback.
  if (uint32_t(now - d->_last_recv_time) >= UDT_SILENCE_MS) return ptl_recv_cmd_callback(UDT_ERR_SILENT, d->_owner, 0);
  return 0;
}

// A device with a remote address hears only that address and port.
bool from_remote(const udt_device* d, uint32_t ip, uint16_t port) {
  return d->_remote_ip == 0 || (d->_remote_ip == ip && d->_remote_port == port);
}

udt_device* find_for(uint16_t src_port, uint16_t dst_port, uint32_t hash, uint32_t ip, uint16_t port) {
  // The ports are swapped: the sender's destination is our source. The hash in the datagram is the
  // sender's own.
  const udt_conn_key key{dst_port, src_port, hash};
  udt_device* d = udt_find_device(&key);
  return d && from_remote(d, ip, port) ? d : nullptr;
}

// Counts connections begun by a request from outside and not yet confirmed, in all and for this
// address. Devices that connect actively, or that are connected, do not count.
bool half_open_room(uint32_t ip) {
  uint32_t all = 0;
  uint32_t same = 0;
  for (t_set_node* n = set_begin(&S().devices); n != set_end(&S().devices); n = successor(&S().devices, n)) {
    const auto* d = static_cast<const udt_device*>(n->_data);
    if (!d->_made_by_syn || d->_state != UDT_STATE_ANSWERING) continue;
    ++all;
    if (d->_remote_ip == ip) ++same;
  }
  return all < UDT_MAX_HALF_OPEN && same < UDT_MAX_HALF_OPEN_PER_ADDRESS;
}

// Starts from the beginning each time because udt_device_close takes the device out of the set. It
// does so only while the module is up; otherwise this loop would not end.
void close_all() {
  while (set_size(&S().devices) > 0) udt_device_close(static_cast<udt_device*>(set_begin(&S().devices)->_data));
}

}  // namespace

// ---- module ------------------------------------------------------------------------------

int init_udt_modular() {
  if (S().up) return 0;
  int rc = mpool_create_slab(sizeof(udt_device), UDT_DEVICE_POOL, 0, &S().device_pool);
  // The send pool may still exist from an earlier run whose posted sends had not completed, and is
  // then used again.
  if (rc == 0 && !S().send_pool)
    rc = mpool_create_slab(sizeof(udt_send_buffer), UDT_SEND_BUFFER_POOL, 0, &S().send_pool);
  if (rc == 0) rc = mpool_create_slab(sizeof(udt_recv_buffer), UDT_RECV_BUFFER_POOL, 0, &S().recv_pool);
  if (rc != 0) {
    if (S().device_pool) mpool_destory_slab(S().device_pool);
    if (S().recv_pool) mpool_destory_slab(S().recv_pool);
    S().device_pool = S().recv_pool = nullptr;
    return rc == 0x0FFFFFFF ? -1 : rc;
  }
  uint16_t port = 0;
  uint32_t seq = 0;
  // Random starting points make ports and sequences unlikely to match those of a connection from
  // an earlier run.
  kx_random_bytes(&port, sizeof port);
  kx_random_bytes(&seq, sizeof seq);
  S().next_port = port;
  S().next_seq = seq;
  char peerid[PTL_PEERID_LEN + 1] = {};
  get_peerid(peerid, sizeof peerid);
  S().local_hash = udt_hash_peerid(peerid);
  set_init(&S().devices, compare_device);
  S().buffers_low = 0;
  S().counters = {};
  // Set before the handlers are registered, as they refuse every datagram while the module is
  // down.
  S().up = true;
  ptl_register_recv_cmd_handler(SYN, udt_handle_syn_cmd);
  ptl_register_recv_cmd_handler(RESET, udt_handle_reset_cmd);
  ptl_register_recv_cmd_handler(NAT_KEEPALIVE, udt_handle_nat_keepalive_cmd);
  ptl_register_recv_cmd_handler(ADVANCED_ACK, udt_handle_advance_ack_cmd);
  ptl_register_recv_cmd_handler(ADVANCED_DATA, udt_handle_advance_data_cmd);
  return 0;
}

int uninit_udt_modular() {
  if (!S().up) return 0;
  // The handlers go first so that no datagram can open a connection during the shutdown.
  for (uint8_t t : {SYN, RESET, NAT_KEEPALIVE, ADVANCED_ACK, ADVANCED_DATA}) ptl_register_recv_cmd_handler(t, nullptr);
  // Must run while the module still counts as up, since the devices leave the set only then.
  close_all();
  set_clear(&S().devices);
  S().messages.clear();
  S().up = false;
  mpool_destory_slab(S().device_pool);
  mpool_destory_slab(S().recv_pool);
  S().device_pool = S().recv_pool = nullptr;
  // With sends still out the pool stays, and release_packet destroys it after the last one.
  if (S().live_send_records == 0 && S().send_pool) {
    mpool_destory_slab(S().send_pool);
    S().send_pool = nullptr;
  }
  return 0;
}

// The classic ELF string hash over at most PTL_PEERID_LEN bytes, and 0 for null. Both ends must
// compute it alike, because connections are keyed by it. "A1" gives 0x41, then 0x410 + 0x31 =
// 0x441.
uint32_t udt_hash_peerid(const char* peerid) {
  uint32_t h = 0;
  if (!peerid) return 0;
  for (uint32_t i = 0; i < PTL_PEERID_LEN && peerid[i]; ++i) {
    // The bytes count as signed, whatever char is on this machine.
    h = (h << 4) + uint32_t(int32_t(int8_t(peerid[i])));
    // The top four bits are folded into bits 4 to 7 and cleared, so the result stays below 2^28
    // and the next shift loses nothing.
    const uint32_t high = h & 0xF0000000u;
    if (high) h ^= high >> 24;
    h &= ~high;
  }
  return h;
}

uint32_t udt_local_peerid_hashcode() { return S().local_hash; }

// Port 0 stands for "not known yet" in a request, so it is never handed out.
uint16_t udt_generate_source_port() {
  uint16_t port = S().next_port++;
  // After 65535 the counter wraps to 0, which is skipped, and 1 is handed out.
  if (port == 0) port = S().next_port++;
  return port;
}

uint32_t udt_get_seq_num() {
  const uint32_t seq = S().next_seq;
  // Connections start a fixed step apart; the counter may wrap, since sequences are compared by
  // their difference.
  S().next_seq += UDT_SEQ_STEP;
  return seq;
}

uint32_t udt_get_mtu_size() { return UDT_MTU; }

int udt_device_create(udt_device** device, uint16_t src_port, uint16_t dst_port, uint32_t peer_hash,
                      ptl_device* owner) {
  if (!device) return -1;
  *device = nullptr;
  if (!S().up) return -1;
  udt_device* d = nullptr;
  if (mpool_get_slip(S().device_pool, &d) != 0 || !d) return -1;
  // Nothing below sets the state, so UDT_STATE_IDLE has to be zero for a later connect to be
  // accepted. The device hears no datagrams until udt_add_device puts it in the set.
  std::memset(static_cast<void*>(d), 0, sizeof *d);
  d->_key = udt_conn_key{src_port, dst_port, peer_hash};
  d->_owner = owner;
  d->_own_window = UDT_OWN_WINDOW;
  d->_isn = udt_get_seq_num();
  d->_next_send_seq = d->_isn;
  set_init(&d->_recv_set, compare_recv);
  *device = d;
  return 0;
}

// The key orders the set, so it must not change while the device is in it.
int udt_add_device(udt_device* device) {
  if (!device || !S().up) return -1;
  return set_insert_node(&S().devices, device) == 0 ? 0 : -1;
}

int udt_remove_device(udt_device* device) {
  if (!device || !S().up) return -1;
  t_set_node* n = nullptr;
  set_find_iterator(&S().devices, device, &n);
  // The search goes by key, so it can find another device with the same key; that one must stay.
  // Closing a device that was never added ends here.
  if (n == set_end(&S().devices) || n->_data != device) return -1;
  set_erase_iterator(&S().devices, n);
  return 0;
}

udt_device* udt_find_device(const udt_conn_key* key) {
  if (!key || !S().up) return nullptr;
  void* found = nullptr;
  set_find_node(&S().devices, key, &found);
  return static_cast<udt_device*>(found);
}

int udt_active_connect(udt_device* d, uint32_t ip, uint16_t port) {
  d->_state = UDT_STATE_REQUESTING;
  d->_syn_retry = 0;
  d->_remote_ip = ip;
  d->_remote_port = port;
  // Armed before the first SYN. The result of that send is not looked at, because the timer
  // repeats it.
  if (int rc = arm(on_syn_timeout, -1, UDT_SYN_INTERVAL_MS, d, &d->_timer_id)) return rc;
  send_syn(d, 0);
  return 0;
}

int udt_device_connect(udt_device* device, uint32_t ip, uint16_t port) {
  if (!device || device->_state != UDT_STATE_IDLE) return -1;
  return udt_active_connect(device, ip, port);
}

int udt_passive_connect(udt_device* d, const udt_syn_cmd* syn, uint32_t ip, uint16_t port) {
  if (!d || !syn || d->_state != UDT_STATE_IDLE) return -1;
  d->_remote_ip = ip;
  d->_remote_port = port;
  d->_peer_window = syn->_window;
  // The peer's SYN takes up one sequence number, so its data start one after it.
  d->_next_expected_seq = syn->_isn + 1;
  // Raised by serial comparison from here on, so it starts at the peer's ISN.
  d->_highest_peer_seq = syn->_isn;
  d->_state = UDT_STATE_ANSWERING;
  d->_syn_retry = 0;
  d->_made_by_syn = 1;
  d->_last_recv_time = now_ms();
  if (int rc = arm(on_syn_timeout, -1, UDT_SYN_INTERVAL_MS, d, &d->_timer_id)) return rc;
  send_syn(d, 1);
  return 0;
}

// Takes the buffer over in every case, failures included. Its first UDT_DATA_HEADER_LEN bytes are
// room for the header, and len counts them. One send may be open at a time, and the next is
// accepted after the send callback.
int udt_device_send(udt_device* d, char* buffer, uint32_t len) {
  if (!buffer) return -1;
  if (!d || d->_state != UDT_STATE_CONNECTED || len <= UDT_DATA_HEADER_LEN || d->_pending_send_len != 0) {
    kx_free(buffer);
    return -1;
  }
  // The pieces are gathered here first, so running out of memory halfway leaves nothing of the
  // message queued.
  udt_packet_list pieces{};
  // A message that fits one datagram travels in the caller's own buffer, without a copy.
  if (len <= UDT_MTU) {
    udt_send_buffer* p = nullptr;
    if (new_packet(buffer, len, &p) != 0) {
      kx_free(buffer);
      return -1;
    }
    list_push(&pieces, p);
  } else {
    // Each piece has its own header room and up to UDT_MSS bytes of data: two and a half times
    // UDT_MSS makes two full pieces and a half one.
    for (uint32_t at = UDT_DATA_HEADER_LEN; at < len; at += UDT_MSS) {
      const uint32_t n = std::min(UDT_MSS, len - at);
      char* piece = nullptr;
      udt_send_buffer* p = nullptr;
      if (kx_malloc(UDT_DATA_HEADER_LEN + n, &piece) != 0 || new_packet(piece, UDT_DATA_HEADER_LEN + n, &p) != 0) {
        kx_free(piece);
        release_list(&pieces);
        kx_free(buffer);
        return -1;
      }
      std::memcpy(piece + UDT_DATA_HEADER_LEN, buffer + at, n);
      list_push(&pieces, p);
    }
    kx_free(buffer);
  }
  // Set before the queue runs, because the notice below is posted only for an open send.
  d->_pending_send_len = len;
  while (udt_send_buffer* p = list_pop(&pieces)) list_push(&d->_waiting, p);
  udt_update_waiting_send_queue(d);
  udt_notify_ptl_send_callback(d);
  return 0;
}

// Opens the one read, which completes when all n bytes are there. Data already held are copied
// now, but the owner still hears of them through a posted notice.
int udt_device_recv(udt_device* d, uint32_t mode, char* buffer, uint32_t n) {
  if (!d || d->_state != UDT_STATE_CONNECTED || n == 0 || mode > UDT_RECV_DISCARD) return -1;
  if (d->_recv_wanted != 0 || d->_recv_notice_id != 0) return -1;
  d->_recv_mode = mode;
  d->_recv_buffer = buffer;
  d->_recv_wanted = n;
  d->_recv_done = 0;
  udt_update_recv_buffer_set(d);
  return 0;
}

// Closes at once and frees the device, without a callback to the owner. Unsent and unacknowledged
// packets are dropped, while those posted to the socket live on through their own hold.
int udt_device_close(udt_device* d) {
  if (!d) return -1;
  // Taken before the state is overwritten. The peer is told if a connection was ever begun towards
  // a known address.
  const bool reachable = d->_state != UDT_STATE_IDLE && d->_remote_ip != 0;
  d->_state = UDT_STATE_CLOSED;
  if (S().up) udt_remove_device(d);
  forget_message(&d->_timer_id);
  forget_message(&d->_send_notice_id);
  forget_message(&d->_recv_notice_id);
  kx_free(d->_cca);
  kx_free(d->_rtt);
  d->_cca = nullptr;
  d->_rtt = nullptr;
  release_list(&d->_waiting);
  release_list(&d->_sent);
  // Frees the records but leaves the nodes in place, so the walk stays valid; set_clear then drops
  // the nodes.
  for (t_set_node* n = set_begin(&d->_recv_set); n != set_end(&d->_recv_set); n = successor(&d->_recv_set, n)) {
    free_recv_record(static_cast<udt_recv_buffer*>(n->_data));
  }
  set_clear(&d->_recv_set);
  // Needs the device's ports and address, so it comes before the slip goes back.
  if (reachable) send_port_cmd(d, RESET);
  mpool_free_slip(S().device_pool, d);
  return 0;
}

int udt_device_notify_punch_hole_success(udt_device* device, uint32_t ip, uint16_t port) {
  // A second success, or one that comes after the peer's own request was accepted, changes
  // nothing.
  if (!device || device->_state != UDT_STATE_IDLE) return 0;
  return udt_active_connect(device, ip, port);
}

// ---- datagram handlers ------------------------------------------------------------------

int udt_handle_syn_cmd(char* datagram, uint32_t len, uint32_t ip, uint16_t port, int* kept) {
  if (kept) *kept = 0;
  udt_syn_cmd syn{};
  if (!S().up || udt_extract_syn_cmd(datagram, len, &syn) != 0) return -1;
  if (ptl_local_is_in_nat()) {
    // A request ends our punches for its caller; an answer completes our punch hole.
    if (syn._answer == 0) ptl_remove_passive_punch_hole_data(&syn);
    if (syn._answer == 1) ptl_remove_active_punch_hole_data(&syn, ip, port);
  }
  const udt_conn_key key{syn._dst_port, syn._src_port, syn._peer_hash};
  udt_device* d = udt_find_device(&key);
  if (!d) {
    // An answer nobody asked for is ignored; only a request may create a device.
    if (syn._answer != 0) return 0;
    if (!half_open_room(ip)) {
      ++S().counters._syn_dropped;
      return 0;
    }
    return S().accept ? S().accept(&syn, ip, port) : -1;
  }
  if (!from_remote(d, ip, port)) return 0;
  switch (d->_state) {
    case UDT_STATE_IDLE:
      return 0;
    case UDT_STATE_ANSWERING:
      d->_last_recv_time = now_ms();
      // The request came again, so our answer may be lost. The device stays unconfirmed until an
      // acknowledgement or data show that the peer has our sequence.
      if (syn._answer == 0) send_syn(d, 1);
      return 0;
    case UDT_STATE_REQUESTING: {
      d->_last_recv_time = now_ms();
      // An answer must acknowledge our own request.
      if (syn._answer != 1 || syn._ack != d->_isn + 1) return 0;
      d->_peer_window = syn._window;
      d->_next_expected_seq = syn._isn + 1;
      d->_highest_peer_seq = syn._isn;
      if (make_connection(d) != 0) return udt_notify_connect_result(d, -1);
      // Sent before the owner is told, since the owner may close the device in that callback. It
      // also completes the peer's side.
      udt_send_ack_answer(d);
      return udt_notify_connect_result(d, 0);
    }
    case UDT_STATE_CONNECTED:
      d->_last_recv_time = now_ms();
      // The answer came again: our acknowledgement was lost on its way.
      if (syn._answer == 1) udt_send_ack_answer(d);
      return 0;
    default:
      d->_last_recv_time = now_ms();
      return 0;
  }
}

int udt_handle_advance_data_cmd(char* datagram, uint32_t len, uint32_t ip, uint16_t port, int* kept) {
  int dummy = 0;
  if (!kept) kept = &dummy;
  *kept = 0;
  udt_advanced_data_cmd c{};
  if (!S().up || udt_extract_advanced_data_cmd(datagram, len, &c) != 0) return -1;
  udt_device* d = find_for(c._src_port, c._dst_port, c._peer_hash, ip, port);
  if (!d) return 0;
  // Data acknowledging our SYN answer stand in for a lost acknowledgement.
  bool made = false;
  // _isn + 1 proves that the peer has seen our SYN, which uses up one sequence number.
  if (d->_state == UDT_STATE_ANSWERING && c._ack == d->_isn + 1) {
    if (make_connection(d) != 0) return udt_notify_connect_result(d, -1);
    made = true;
  }
  // The first data are taken in before the owner hears of the connection, because the device may
  // be gone after that callback.
  udt_handle_data_package(d, c, datagram, kept);
  return made ? udt_notify_connect_result(d, 0) : 0;
}

int udt_handle_advance_ack_cmd(char* datagram, uint32_t len, uint32_t ip, uint16_t port, int* kept) {
  if (kept) *kept = 0;
  udt_advanced_ack_cmd c{};
  if (!S().up || udt_extract_advanced_ack_cmd(datagram, len, &c) != 0) return -1;
  udt_device* d = find_for(c._src_port, c._dst_port, c._peer_hash, ip, port);
  if (!d) return 0;
  bool made = false;
  if (d->_state == UDT_STATE_ANSWERING) {
    if (c._ack != d->_isn + 1) return 0;
    if (make_connection(d) != 0) return udt_notify_connect_result(d, -1);
    made = true;
  }
  // The bit count comes from the datagram, so it is held to the bitmap that really came: a count
  // of 100 with 4 bytes is read as 32.
  udt_handle_ack_answer(d, c._next_send_seq, c._ack, c._window, true, c._highest_seen, c._next_packet, c._bitmap,
                        std::min<uint64_t>(c._bit_count, uint64_t(c._bitmap_len) * 8), true);
  return made ? udt_notify_connect_result(d, 0) : 0;
}

int udt_handle_reset_cmd(char* datagram, uint32_t len, uint32_t ip, uint16_t port, int* kept) {
  if (kept) *kept = 0;
  udt_port_cmd c{};
  if (!S().up || udt_extract_reset_cmd(datagram, len, &c) != 0) return -1;
  udt_device* d = find_for(c._src_port, c._dst_port, c._peer_hash, ip, port);
  if (!d || d->_state == UDT_STATE_CLOSED) return 0;
  const uint32_t was = d->_state;
  // Nothing more is to be acknowledged. The device is only marked closed; the owner, told below,
  // still has to close it.
  d->_delayed_ack = 0;
  d->_state = UDT_STATE_CLOSED;
  // The owner learns of the reset as a failed read, with the bytes that an open read had received
  // so far.
  if (was == UDT_STATE_CONNECTED) return ptl_udt_recv_callback(UDT_ERR_RESET, d->_recv_mode, d->_owner, d->_recv_done);
  if (was == UDT_STATE_REQUESTING || was == UDT_STATE_ANSWERING) {
    forget_message(&d->_timer_id);
    return ptl_connect_callback(UDT_ERR_RESET, d->_owner);
  }
  return 0;
}

int udt_handle_nat_keepalive_cmd(char* datagram, uint32_t len, uint32_t ip, uint16_t port, int* kept) {
  if (kept) *kept = 0;
  udt_port_cmd c{};
  if (!S().up || udt_extract_keepalive_cmd(datagram, len, &c) != 0) return -1;
  udt_device* d = find_for(c._src_port, c._dst_port, c._peer_hash, ip, port);
  if (d && d->_state == UDT_STATE_CONNECTED) d->_last_recv_time = now_ms();
  return 0;
}

int udt_set_udp_buffer_low(int32_t low) {
  S().buffers_low = low ? 1 : 0;
  return 0;
}

// ---- round trip and congestion -----------------------------------------------------------

void rtt_init(udt_rtt* rtt) { *rtt = udt_rtt{0, 3000, 3000, kBackoffStart, 0, 0}; }

// The smoothed RTT is not seeded by the first sample: it climbs from 0.
void rtt_update(udt_rtt* rtt, uint32_t sample) {
  // A round trip below the clock's resolution counts as 1 ms.
  const int64_t r = sample == 0 ? 1 : int64_t(sample);
  if (!rtt->_sampled) {
    rtt->_sampled = 1;
    rtt->_rto = uint32_t(std::max<int64_t>(r, kRtoFloor));
    rtt->_rttvar = uint32_t(r);
    return;
  }
  // Gains of 1/8 for the mean and 1/4 for the deviation. Two samples of 100 ms: the first sets the
  // timeout to 100 and the deviation to 100; the second gives a mean of 12, a deviation of 100 and
  // a timeout of 12 + 4 * 100 = 412.
  const int64_t prev = rtt->_srtt;
  const int64_t srtt = prev + (r - prev) / 8;
  const int64_t dev = r > prev ? r - prev : prev - r;
  const int64_t var = int64_t(rtt->_rttvar) + (dev - int64_t(rtt->_rttvar)) / 4;
  rtt->_srtt = uint32_t(srtt);
  rtt->_rttvar = uint32_t(var);
  rtt->_rto = uint32_t(std::clamp<int64_t>(srtt + 4 * var, kRtoFloor, kRtoCeiling));
}

void rtt_handle_retransmit(udt_rtt* rtt) {
  if (++rtt->_rounds >= kBackoffFromRound) rtt->_backoff = std::min(rtt->_backoff * 2, kBackoffCeiling);
}

// Called for an acknowledged packet that was sent once: the path works again, so the backoff
// starts over.
void rtt_reset_rounds(udt_rtt* rtt) {
  rtt->_rounds = 0;
  rtt->_backoff = kBackoffStart;
}

uint32_t rtt_get(const udt_rtt* rtt) { return rtt->_srtt; }
// The fallback without a state equals the timeout that rtt_init sets.
uint32_t rtt_get_retransmit_timeout(const udt_rtt* rtt) { return rtt ? rtt->_rto : 3000; }

void udt_init_slow_start_cca(udt_cca* cca, uint32_t mss) {
  *cca = udt_cca{mss, mss, 320 * mss, 16 * mss, mss, 320 * mss};
}

// Runs once per acknowledged packet. Below the threshold each adds a full packet, which doubles
// the window every round trip; above it a window's worth of them adds about one. With 1000-byte
// packets and a window of 10000 the step is 100.
void udt_cca_on_ack(udt_cca* cca) {
  if (cca->_cwnd < cca->_ssthresh) {
    cca->_cwnd += cca->_mss;
  } else {
    cca->_cwnd += uint32_t(uint64_t(cca->_mss) * cca->_mss / cca->_cwnd);
  }
  cca->_cwnd = std::min(cca->_cwnd, cca->_cwnd_ceiling);
}

void udt_handle_package_lost(udt_cca* cca, int timeout) {
  // With a window of 100000 and the floors out of reach, the threshold becomes 87500. A timeout
  // cuts the window to 75000, below the threshold, so it climbs quickly again; a fast resend sets
  // it to 87500.
  cca->_ssthresh = std::max(uint32_t(uint64_t(cca->_cwnd) * 7 / 8), cca->_ssthresh_floor);
  if (timeout) {
    cca->_cwnd = std::max(uint32_t(uint64_t(cca->_cwnd) * 3 / 4), cca->_cwnd_floor);
  } else {
    cca->_cwnd = cca->_ssthresh;
  }
}

// Rounded down to whole packets: 10700 with 1000-byte packets gives 10000. The remainder stays in
// _cwnd, so that the small steps add up.
uint32_t udt_get_cur_congestion_window(const udt_cca* cca) { return cca->_cwnd / cca->_mss * cca->_mss; }

// Null restores the default accept function.
void udt_set_passive_accept_func(udt_passive_accept_func accept) {
  S().accept = accept ? accept : ptl_accept_udt_passvie_connect;
}

// Null sends through the real socket again. While a function is set, packets and control datagrams
// all go to it.
void udt_set_sendto_func(udt_sendto_func send) { S().sendto = send; }

udt_counters udt_get_counters() { return S().counters; }
