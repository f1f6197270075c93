/*
 * Translates between command structs and the packed byte form sent to peers and servers. The
 * ptl_build and udt_build functions allocate a buffer of the exact packet size and hand it to the
 * caller, the udt_write functions fill memory the caller already has, and the extract functions
 * parse received bytes into a zeroed struct. Both directions move field by field through a cursor
 * whose rc keeps the first failure, so errors are looked at once near the end rather than after
 * each field. The order of the calls is the wire layout, so reordering or resizing a field changes
 * the protocol.
 */
#include "engine/p2p_transfer_layer/ptl_cmd.h"

#include <cstring>

#include "runtime/common/bytebuffer.h"
#include "runtime/common/mempool.h"

namespace {

// After open the buffer belongs to the writer until finish hands it over or frees it. After borrow
// it stays the caller's, so finish must not be used: on an error it would free memory the writer
// does not own.
struct writer : kx_lt_writer {
  char* buffer = nullptr;
  uint32_t size = 0;

  // A buffer of its own (owned), or the caller's (borrowed).
  int open(uint32_t n) {
    // The allocator's 0x0FFFFFFF is reported as -1, other errors pass through unchanged. Builders
    // return straight away on failure, since there is no buffer to free yet.
    if (int e = kx_malloc(n, &buffer)) return e == 0x0FFFFFFF ? -1 : e;
    size = n;
    cur = buffer;
    left = int32_t(n);
    return 0;
  }
  void borrow(char* b, uint32_t n) {
    buffer = b;
    size = n;
    cur = b;
    left = int32_t(n);
  }
  // Copies the four bytes as they lie in memory instead of going through u32, so the address keeps
  // the byte order the caller stored it in.
  void ip(uint32_t v) { if (!rc) rc = kx_set_bytes(&cur, &left, &v, 4); }
  // Takes 20 bytes on the wire: a four-byte length, then the 16 id bytes. A null id sets rc, which
  // makes finish drop the whole packet.
  void id(const char* peerid) {
    u32(PTL_PEERID_LEN);
    if (!rc) rc = peerid ? kx_set_bytes(&cur, &left, peerid, int32_t(PTL_PEERID_LEN)) : -1;
  }
  void head(uint8_t type) { u32(PTL_PROTOCOL_VERSION); u8(type); }
  // Bytes left over count as an error, so the size given to open must equal the sum of the fields
  // written. On failure the buffer is freed and out and len are left untouched.
  int finish(char** out, uint32_t* len) {
    if (!rc && left != 0) rc = -1;
    if (rc) {
      kx_free(buffer);
      return rc;
    }
    *out = buffer;
    *len = size;
    return 0;
  }
};

struct reader : kx_lt_reader {
  using kx_lt_reader::kx_lt_reader;
  uint32_t ip() { uint32_t v = 0; if (!rc) rc = kx_get_bytes(&cur, &left, &v, 4); return v; }
  // A peer id whose length is not 16 is malformed.
  void id(char* out) {
    uint32_t n = u32();
    if (!rc && n != PTL_PEERID_LEN) rc = -1;
    if (!rc) rc = kx_get_bytes(&cur, &left, out, int32_t(PTL_PEERID_LEN));
  }
  void head(ptl_cmd_head* h) { h->_version = u32(); h->_type = u8(); }
  // Folds any read error into -1. Unread bytes are not an error here, so a longer packet still
  // parses; extractors that need an exact length compare left themselves.
  int result() const { return rc ? -1 : 0; }
};

// Zeroes the struct before reading, so optional fields a packet lacks come back as 0. Version and
// type are stored but not checked against the struct being filled; choosing the right extractor is
// up to the caller.
template <class T>
reader open_reader(const char* buffer, uint32_t len, T* cmd) {
  std::memset(cmd, 0, sizeof *cmd);
  reader r(buffer, len);
  r.head(&cmd->_head);
  return r;
}

int extract_port_cmd(const char* buffer, uint32_t len, udt_port_cmd* cmd) {
  if (!buffer || !cmd) return -1;
  reader r = open_reader(buffer, len, cmd);
  cmd->_src_port = r.u16();
  cmd->_dst_port = r.u16();
  cmd->_peer_hash = r.u32();
  return r.result();
}

}  // namespace

// 25 bytes: version 4, type 1, id 20.
int ptl_build_get_peersn_cmd(const char* peerid, char** buffer, uint32_t* len) {
  writer w;
  if (int rc = w.open(25)) return rc;
  w.head(GET_PEERSN);
  w.id(peerid);
  return w.finish(buffer, len);
}

int ptl_build_get_mysn_cmd(const char* own_peerid, uint32_t flag, const char* lost_sn_peerid, char** buffer,
                           uint32_t* len) {
  writer w;
  // Flag 1 appends a second id: 25 + 4 = 29 bytes without it, 49 with it. The test here and the
  // one before the last id must stay the same, or finish rejects the packet.
  if (int rc = w.open(flag == 1 ? 49 : 29)) return rc;
  w.head(GET_MYSN);
  w.id(own_peerid);
  w.u32(flag);
  if (flag == 1) w.id(lost_sn_peerid);
  return w.finish(buffer, len);
}

int ptl_build_ping_sn_cmd(const char* own_peerid, char** buffer, uint32_t* len) {
  writer w;
  // 25 bytes of head and id, then 4 + 2 + 4 + 4 bytes sent as zero, make 39.
  if (int rc = w.open(39)) return rc;
  w.head(PING_SN);
  w.id(own_peerid);
  w.u32(0);
  w.u16(0);
  w.u32(0);
  w.u32(0);
  return w.finish(buffer, len);
}

int ptl_build_punch_hole_cmd(const char* own_peerid, uint16_t src_port, uint16_t dst_port, char** buffer,
                             uint32_t* len) {
  writer w;
  if (int rc = w.open(29)) return rc;
  w.head(PUNCH_HOLE);
  w.id(own_peerid);
  w.u16(src_port);
  w.u16(dst_port);
  return w.finish(buffer, len);
}

int ptl_build_icallsomeone_cmd(const char* own_peerid, const char* peerid, uint16_t virtual_port, char** buffer,
                               uint32_t* len) {
  writer w;
  // Head 5, two ids 40, port 2 and 14 zero bytes make 61.
  if (int rc = w.open(61)) return rc;
  w.head(ICALLSOMEONE);
  w.id(own_peerid);
  w.id(peerid);
  w.u16(virtual_port);
  w.u32(0);
  w.u16(0);
  w.u32(0);
  w.u32(0);
  return w.finish(buffer, len);
}

int ptl_build_broker2_req_cmd(uint32_t seq, uint32_t ip, uint16_t tcp_port, const char* peerid, char** buffer,
                              uint32_t* len) {
  writer w;
  if (int rc = w.open(35)) return rc;
  w.head(BROKER2_REQ);
  w.u32(seq);
  w.ip(ip);
  w.u16(tcp_port);
  w.id(peerid);
  return w.finish(buffer, len);
}

int ptl_build_udp_broker_req_cmd(uint32_t seq, uint32_t ip, uint16_t udp_port, const char* peerid,
                                 const char* own_peerid, char** buffer, uint32_t* len) {
  writer w;
  if (int rc = w.open(55)) return rc;
  w.head(UDP_BROKER_REQ);
  w.u32(seq);
  w.ip(ip);
  w.u16(udp_port);
  w.id(peerid);
  w.id(own_peerid);
  return w.finish(buffer, len);
}

// 64-bit FNV-1a over four 32-bit values, each fed low byte first by shifting, so the result does
// not depend on the host's byte order. A seq of 0x01020304 goes in as 04 03 02 01. The type is
// hashed as four bytes although the packet carries it as one, and the 13 must match the length the
// builder writes.
uint64_t ptl_transfer_layer_control_check(uint32_t seq) {
  const uint32_t fields[] = {PTL_PROTOCOL_VERSION, 13, TRANSFER_LAYER_CONTROL, seq};
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint32_t f : fields) {
    for (int i = 0; i < 4; ++i) {
      h ^= (f >> (8 * i)) & 0xff;
      h *= 0x100000001b3ull;
    }
  }
  return h;
}

int ptl_build_transfer_layer_control_cmd(uint32_t seq, uint64_t check, char** buffer, uint32_t* len) {
  writer w;
  if (int rc = w.open(21)) return rc;
  w.u32(PTL_PROTOCOL_VERSION);
  // The length counts what follows it: type 1 + seq 4 + check 8 = 13, while the whole packet is
  // 21. It sits between version and type, which is why head is not used.
  w.u32(13);
  w.u8(TRANSFER_LAYER_CONTROL);
  w.u32(seq);
  w.u64(check);
  return w.finish(buffer, len);
}

int ptl_build_transfer_layer_control_resp_cmd(uint32_t result, char** buffer, uint32_t* len) {
  writer w;
  if (int rc = w.open(13)) return rc;
  w.u32(PTL_PROTOCOL_VERSION);
  // Type 1 + result 4 = 5, again without the eight bytes of version and length.
  w.u32(5);
  w.u8(TRANSFER_LAYER_CONTROL_RESP);
  w.u32(result);
  return w.finish(buffer, len);
}

int udt_build_syn_cmd(const udt_syn_cmd* syn, char** buffer, uint32_t* len) {
  if (!syn) return -1;
  writer w;
  if (int rc = w.open(33)) return rc;
  w.head(SYN);
  w.u32(syn->_answer);
  w.u16(syn->_src_port);
  w.u16(syn->_dst_port);
  w.u32(syn->_peer_hash);
  w.u32(syn->_isn);
  w.u32(syn->_ack);
  w.u32(syn->_window);
  w.u32(0);
  return w.finish(buffer, len);
}

// The layout takes 13 bytes; a larger buffer is accepted and its remainder left alone. The caller
// chooses the type, as several commands share this form.
int udt_write_port_cmd(uint8_t type, const udt_port_cmd* cmd, char* buffer, uint32_t len) {
  if (!cmd || !buffer || len < 13) return -1;
  writer w;
  w.borrow(buffer, len);
  w.head(type);
  w.u16(cmd->_src_port);
  w.u16(cmd->_dst_port);
  w.u32(cmd->_peer_hash);
  return w.rc;
}

int udt_write_advanced_ack_cmd(const udt_advanced_ack_cmd* cmd, char* buffer, uint32_t len) {
  if (!cmd || !buffer) return -1;
  // Rounds up to whole bytes: 9 bits give 1 + 1 = 2, 8 bits give 1. The 64-bit type also keeps the
  // 37 + bitmap sum below from wrapping.
  const uint64_t bitmap = uint64_t(cmd->_bit_count) / 8 + (cmd->_bit_count % 8 != 0);
  // 37 is the fixed part, so 9 bits need a buffer of at least 39 bytes. The caller's _bitmap_len
  // must agree with its bit count, because the receiver derives the length from the count alone.
  if (bitmap != cmd->_bitmap_len || 37 + bitmap > len) return -1;
  writer w;
  w.borrow(buffer, len);
  w.head(ADVANCED_ACK);
  w.u16(cmd->_src_port);
  w.u16(cmd->_dst_port);
  w.u32(cmd->_peer_hash);
  w.u32(cmd->_window);
  w.u32(cmd->_next_send_seq);
  w.u32(cmd->_ack);
  w.u32(cmd->_highest_seen);
  w.u32(cmd->_next_packet);
  w.u32(cmd->_bit_count);
  if (!w.rc && cmd->_bitmap_len) w.rc = kx_set_bytes(&w.cur, &w.left, cmd->_bitmap, int32_t(cmd->_bitmap_len));
  return w.rc;
}

int udt_write_advanced_data_header(const udt_advanced_data_cmd* cmd, char* buffer, uint32_t len) {
  if (!cmd || !buffer || len < UDT_DATA_HEADER_LEN) return -1;
  writer w;
  // Only the header's length is borrowed, even from a larger buffer, so the writer cannot run into
  // payload placed behind it. _data_len is announced here but no payload is copied.
  w.borrow(buffer, UDT_DATA_HEADER_LEN);
  w.head(ADVANCED_DATA);
  w.u16(cmd->_src_port);
  w.u16(cmd->_dst_port);
  w.u32(cmd->_peer_hash);
  w.u32(cmd->_seq);
  w.u32(cmd->_ack);
  w.u32(cmd->_window);
  w.u32(cmd->_data_len);
  w.u32(cmd->_packet);
  return w.rc;
}

int ptl_extract_get_peersn_resp_cmd(const char* buffer, uint32_t len, ptl_get_peersn_resp_cmd* cmd) {
  if (!buffer || !cmd) return -1;
  reader r = open_reader(buffer, len, cmd);
  cmd->_result = r.u8();
  cmd->_unknown = r.u32();
  r.id(cmd->_sn_peerid);
  cmd->_sn_ip = r.ip();
  cmd->_sn_port = r.u16();
  // Failure up to this point means the main fields are unusable. Later failures concern only the
  // version-dependent tail and get their own code, so a caller can still use the server's id,
  // address and port. Version 50 ends here, 51 adds an id, 52 a further number.
  if (r.rc) return -1;
  if (cmd->_head._version >= 51) r.id(cmd->_peerid);
  if (cmd->_head._version >= 52) cmd->_unknown2 = r.u32();
  return r.rc ? PTL_ERR_MALFORMED_TAIL : 0;
}

int ptl_extract_get_mysn_resp_cmd(const char* buffer, uint32_t len, ptl_get_mysn_resp_cmd* cmd) {
  if (!buffer || !cmd) return -1;
  reader r = open_reader(buffer, len, cmd);
  cmd->_result = r.u8();
  cmd->_unknown = r.u16();
  cmd->_sn_count = r.u32();
  // Just the first entry is read: a count of 3 still yields one server, with the rest left unread.
  // A count of 0 succeeds with the server fields zero, so check _sn_count before using them.
  if (!r.rc && cmd->_sn_count != 0) {
    r.id(cmd->_sn_peerid);
    cmd->_sn_ip = r.ip();
    cmd->_sn_port = r.u16();
  }
  return r.result();
}

int ptl_extract_ping_sn_resp_cmd(const char* buffer, uint32_t len, ptl_ping_sn_resp_cmd* cmd) {
  if (!buffer || !cmd) return -1;
  reader r = open_reader(buffer, len, cmd);
  r.id(cmd->_sn_peerid);
  return r.result();
}

int ptl_extract_icallsomeone_resp_cmd(const char* buffer, uint32_t len, ptl_icallsomeone_resp_cmd* cmd) {
  if (!buffer || !cmd) return -1;
  reader r = open_reader(buffer, len, cmd);
  r.id(cmd->_sn_peerid);
  r.id(cmd->_peerid);
  cmd->_reachable = r.u8();
  // With _reachable 0 the call succeeds and the address and ports stay zero. _port3 is read from
  // version 59 on; for 58 it stays zero.
  if (!r.rc && cmd->_reachable != 0) {
    cmd->_ip = r.ip();
    cmd->_port = r.u16();
    cmd->_virtual_port = r.u16();
    cmd->_unknown = r.u32();
    cmd->_port2 = r.u16();
    if (cmd->_head._version >= 59) cmd->_port3 = r.u16();
  }
  return r.result();
}

int ptl_extract_someonecallyou_cmd(const char* buffer, uint32_t len, ptl_someonecallyou_cmd* cmd) {
  if (!buffer || !cmd) return -1;
  reader r = open_reader(buffer, len, cmd);
  r.id(cmd->_peerid);
  cmd->_ip = r.ip();
  cmd->_port = r.u16();
  cmd->_virtual_port = r.u16();
  cmd->_unknown = r.u32();
  cmd->_port2 = r.u16();
  cmd->_port3 = r.u16();
  // The tail is recognised by leftover bytes, not by version. Once there is one it needs 3 bytes,
  // so 1 or 2 extra bytes make the whole command fail.
  if (!r.rc && r.left > 0) {
    cmd->_unknown2 = r.u16();
    cmd->_unknown3 = r.u8();
  }
  return r.result();
}

int ptl_extract_punch_hole_cmd(const char* buffer, uint32_t len, ptl_punch_hole_cmd* cmd) {
  if (!buffer || !cmd) return -1;
  reader r = open_reader(buffer, len, cmd);
  r.id(cmd->_peerid);
  cmd->_src_port = r.u16();
  cmd->_dst_port = r.u16();
  return r.result();
}

int ptl_extract_sn2nn_logout_cmd(const char* buffer, uint32_t len, ptl_sn2nn_logout_cmd* cmd) {
  if (!buffer || !cmd) return -1;
  reader r = open_reader(buffer, len, cmd);
  r.id(cmd->_sn_peerid);
  return r.result();
}

int ptl_extract_broker2_cmd(const char* buffer, uint32_t len, ptl_broker2_cmd* cmd) {
  if (!buffer || !cmd) return -1;
  reader r = open_reader(buffer, len, cmd);
  cmd->_seq = r.u32();
  cmd->_ip = r.ip();
  cmd->_tcp_port = r.u16();
  return r.result();
}

int ptl_extract_udp_broker_cmd(const char* buffer, uint32_t len, ptl_udp_broker_cmd* cmd) {
  if (!buffer || !cmd) return -1;
  reader r = open_reader(buffer, len, cmd);
  cmd->_seq = r.u32();
  cmd->_ip = r.ip();
  cmd->_udp_port = r.u16();
  r.id(cmd->_peerid);
  return r.result();
}

int ptl_extract_transfer_layer_control_cmd(const char* buffer, uint32_t len,
                                           ptl_transfer_layer_control_cmd* cmd) {
  if (!buffer || !cmd) return -1;
  // Cannot go through open_reader, which expects the type right after the version; here the length
  // comes between. _length and _check are returned as received, for the caller to compare.
  std::memset(cmd, 0, sizeof *cmd);
  reader r(buffer, len);
  cmd->_head._version = r.u32();
  cmd->_length = r.u32();
  cmd->_head._type = r.u8();
  cmd->_seq = r.u32();
  cmd->_check = r.u64();
  return r.result();
}

int ptl_extract_transfer_layer_control_resp_cmd(const char* buffer, uint32_t len,
                                                ptl_transfer_layer_control_resp_cmd* cmd) {
  if (!buffer || !cmd) return -1;
  std::memset(cmd, 0, sizeof *cmd);
  reader r(buffer, len);
  cmd->_head._version = r.u32();
  cmd->_length = r.u32();
  cmd->_head._type = r.u8();
  cmd->_result = r.u32();
  return r.result();
}

int udt_extract_syn_cmd(const char* buffer, uint32_t len, udt_syn_cmd* cmd) {
  if (!buffer || !cmd) return -1;
  reader r = open_reader(buffer, len, cmd);
  cmd->_answer = r.u32();
  cmd->_src_port = r.u16();
  cmd->_dst_port = r.u16();
  cmd->_peer_hash = r.u32();
  cmd->_isn = r.u32();
  cmd->_ack = r.u32();
  cmd->_window = r.u32();
  // The required fields end at byte 29. The 33 bytes from udt_build_syn_cmd leave four, of which
  // two are read; a single stray byte is ignored rather than rejected.
  if (!r.rc && r.left >= 2) cmd->_unknown = r.u16();
  return r.result();
}

int udt_extract_reset_cmd(const char* buffer, uint32_t len, udt_port_cmd* cmd) {
  return extract_port_cmd(buffer, len, cmd);
}

int udt_extract_keepalive_cmd(const char* buffer, uint32_t len, udt_port_cmd* cmd) {
  return extract_port_cmd(buffer, len, cmd);
}

int udt_extract_advanced_ack_cmd(const char* buffer, uint32_t len, udt_advanced_ack_cmd* cmd) {
  if (!buffer || !cmd) return -1;
  reader r = open_reader(buffer, len, cmd);
  cmd->_src_port = r.u16();
  cmd->_dst_port = r.u16();
  cmd->_peer_hash = r.u32();
  cmd->_window = r.u32();
  cmd->_next_send_seq = r.u32();
  cmd->_ack = r.u32();
  cmd->_highest_seen = r.u32();
  cmd->_next_packet = r.u32();
  cmd->_bit_count = r.u32();
  if (r.rc) return -1;
  // ceil(n / 8) in 64 bits: (n + 7) / 8 wraps to 0 for the largest counts.
  const uint64_t bitmap = uint64_t(cmd->_bit_count) / 8 + (cmd->_bit_count % 8 != 0);
  // The bitmap must fill the rest of the packet exactly. With 9 bits, two bytes must remain; one
  // or three are refused.
  if (bitmap != uint64_t(r.left)) return -1;
  cmd->_bitmap_len = uint32_t(bitmap);
  // Points into the caller's buffer, so it is valid only as long as that buffer is. A bit count of
  // 0 gives null.
  cmd->_bitmap = bitmap ? reinterpret_cast<const uint8_t*>(r.cur) : nullptr;
  return 0;
}

int udt_extract_advanced_data_cmd(const char* buffer, uint32_t len, udt_advanced_data_cmd* cmd) {
  if (!buffer || !cmd) return -1;
  reader r = open_reader(buffer, len, cmd);
  cmd->_src_port = r.u16();
  cmd->_dst_port = r.u16();
  cmd->_peer_hash = r.u32();
  cmd->_seq = r.u32();
  cmd->_ack = r.u32();
  cmd->_window = r.u32();
  cmd->_data_len = r.u32();
  cmd->_packet = r.u32();
  // The announced length must equal the bytes that remain, so both truncated and padded packets
  // are refused. An empty payload passes when nothing remains.
  if (r.rc || uint64_t(cmd->_data_len) != uint64_t(r.left)) return -1;
  // Not a copy: the payload has to be used or copied before the receive buffer is reused or freed.
  cmd->_data = r.cur;
  return 0;
}
