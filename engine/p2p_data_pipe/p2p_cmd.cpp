/*
 * Converts between peer command records and their wire bytes, and between byte offsets and data
 * units. A builder stamps the header with the exact body length, opens a writer on a buffer from
 * the transfer layer, writes the fields in wire order and lets finish() check the count. A parser
 * clears its record, lets open_command() confine the reader to one command, then reads the fields
 * that the sender's version includes. Parsed block lists and data are pointers into the caller's
 * buffer, so that buffer must outlive their use. No state is kept here between calls.
 */
#include "engine/p2p_data_pipe/p2p_cmd.h"

#include <cstring>

#include "engine/p2p_transfer_layer/ptl_device.h"
#include "runtime/common/bytebuffer.h"

namespace {

// A command buffer with a write cursor after the front room.
struct writer : kx_lt_writer {
  char* buffer = nullptr;
  uint32_t size = 0;

  // total is the command's own size. The writer starts at the offset the transfer layer returns
  // and may write exactly total bytes, while size describes the whole buffer, front room included,
  // and is what finish() reports.
  int open(ptl_device* handle, uint32_t total) {
    size = total;
    uint32_t offset = 0;
    if (int e = ptl_malloc_cmd_buffer(&buffer, &size, &offset, handle)) return e;
    cur = buffer + offset;
    left = int32_t(total);
    return 0;
  }
  void header(const p2p_cmd_header& h) { u32(h._version); u32(h._length); u8(h._type); }
  // Hands the buffer over, or frees it when a write failed or room is left.
  int finish(char** out, uint32_t* len) {
    // Leftover room means the length announced in the header disagrees with the fields written, so
    // the command is dropped rather than sent misframed. On failure the caller's out and len stay
    // untouched and there is nothing for it to free.
    if (!rc && left != 0) rc = -1;
    if (rc) {
      ptl_free_cmd_buffer(buffer);
      return rc;
    }
    *out = buffer;
    *len = size;
    return 0;
  }
};

struct reader : kx_lt_reader {
  using kx_lt_reader::kx_lt_reader;
  // n may come from the wire, so it is checked against the destination's capacity before copying.
  // An earlier error is kept and stops the copy.
  void bytes(void* p, uint32_t capacity, uint32_t n) {
    if (!rc) rc = n > capacity ? P2P_ERR_MALFORMED_CMD : kx_get_bytes(&cur, &left, p, int32_t(n));
  }
  void header(p2p_cmd_header* h) { h->_version = u32(); h->_length = u32(); h->_type = u8(); }
};

// Overwrites whatever header the caller left in the record. Since the version is always this
// peer's own 62, builders must write every optional field that the parsers expect at that version.
void set_header(p2p_cmd_header* h, uint8_t type, uint32_t length) {
  h->_version = P2P_PROTOCOL_VERSION;
  h->_length = length;
  h->_type = type;
}

// Reads the header and limits the reader to this one command.
int open_command(reader& r, p2p_cmd_header* header) {
  r.header(header);
  if (r.rc) return P2P_ERR_MALFORMED_CMD;
  // The length counts the type byte, which header() has already consumed, so 0 is impossible and
  // the body is one byte less.
  if (header->_length < 1) return P2P_ERR_MALFORMED_CMD;
  // The 64-bit type keeps a huge announced length from turning negative and slipping past the
  // comparison with left.
  int64_t body = int64_t(header->_length) - 1;
  if (body > r.left) return P2P_ERR_MALFORMED_CMD;
  // Later reads now stop at this command's end even if the buffer holds more bytes after it.
  r.left = int32_t(body);
  return 0;
}

// A read beyond the command is a malformed command.
int close_command(const reader& r) { return r.rc ? P2P_ERR_MALFORMED_CMD : 0; }

// Keeps up to 255 bytes of an extension and steps over the rest.
void read_extension(reader& r, uint32_t* len, uint32_t* kept, char* ext) {
  *len = r.u32();
  if (r.rc) return;
  *kept = *len < P2P_MAX_EXTENSION_KEPT ? *len : P2P_MAX_EXTENSION_KEPT;
  // An announced length of 300 keeps 255 bytes and skips 45, while *len still says 300.
  r.bytes(ext, P2P_MAX_EXTENSION_KEPT, *kept);
  r.skip(*len - *kept);
  // A truncated extension must not leave a count that claims valid bytes in ext.
  if (r.rc) *kept = 0;
}

int build_empty(ptl_device* handle, p2p_empty_cmd* cmd, uint8_t type, char** buffer, uint32_t* len) {
  if (!cmd || !buffer || !len) return -1;
  set_header(&cmd->_header, type, 1);
  writer w;
  if (int rc = w.open(handle, P2P_CMD_HEADER_LEN)) return rc;
  w.header(cmd->_header);
  return w.finish(buffer, len);
}

// Tests against the remaining headroom before adding, because the sum itself could wrap to a small
// value.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

int build_handshake_cmd(ptl_device* handle, handshake_cmd* cmd, char** buffer, uint32_t* len) {
  if (!cmd || !buffer || !len) return -1;
  // Both lengths must fit the record's arrays. The builder uses _ext_len, not _ext_kept, so a
  // parsed record whose extension was cut to 255 bytes is refused here.
  if (cmd->_addr_len > P2P_MAX_ADDR_LEN || cmd->_ext_len > P2P_MAX_EXTENSION_KEPT) return -1;
  cmd->_gcid_len = P2P_GCID_LEN;
  cmd->_peerid_len = P2P_PEERID_LEN;
  // 117 is the type byte plus 116 bytes of fixed fields. Adding or resizing a field means changing
  // this number too, or finish() fails.
  set_header(&cmd->_header, HANDSHAKE, 117 + cmd->_addr_len + cmd->_ext_len);
  writer w;
  // The header's length leaves out the version and length fields themselves, 4 bytes each, hence
  // the 8.
  if (int rc = w.open(handle, cmd->_header._length + 8)) return rc;
  w.header(cmd->_header);
  w.u32(cmd->_connection_id);
  w.u8(cmd->_fixed1);
  w.u32(cmd->_gcid_len);
  w.bytes(cmd->_gcid, P2P_GCID_LEN);
  w.u64(cmd->_file_size);
  w.u8(cmd->_fixed2);
  w.u32(cmd->_peerid_len);
  w.bytes(cmd->_peerid, P2P_PEERID_LEN);
  w.u32(cmd->_addr_len);
  w.bytes(cmd->_addr, cmd->_addr_len);
  w.u32(cmd->_tcp_port);
  w.u32(cmd->_product_id);
  w.u64(cmd->_reserved1);
  w.u64(cmd->_reserved2);
  w.u8(cmd->_public_flag);
  for (uint32_t v : cmd->_reserved3) w.u32(v);
  w.u32(cmd->_capability);
  w.u32(cmd->_fixed3);
  w.u8(cmd->_reserved4);
  w.u32(cmd->_ext_len);
  w.bytes(cmd->_ext, cmd->_ext_len);
  return w.finish(buffer, len);
}

int build_handshake_resp_cmd(ptl_device* handle, handshake_resp_cmd* cmd, char** buffer, uint32_t* len) {
  if (!cmd || !buffer || !len) return -1;
  if (cmd->_ext_len > P2P_MAX_EXTENSION_KEPT) return -1;
  cmd->_peerid_len = P2P_PEERID_LEN;
  // 72 is the type byte plus 71 bytes of fixed fields.
  set_header(&cmd->_header, HANDSHAKE_RESP, 72 + cmd->_ext_len);
  writer w;
  if (int rc = w.open(handle, cmd->_header._length + 8)) return rc;
  w.header(cmd->_header);
  w.u8(cmd->_result);
  w.u32(cmd->_peerid_len);
  w.bytes(cmd->_peerid, P2P_PEERID_LEN);
  w.u32(cmd->_product_id);
  w.u64(cmd->_reserved1);
  w.u64(cmd->_reserved2);
  w.u8(cmd->_public_flag);
  for (uint32_t v : cmd->_reserved3) w.u32(v);
  w.u32(cmd->_capability);
  w.u32(cmd->_fixed3);
  w.u8(cmd->_reserved4);
  w.u32(cmd->_ext_len);
  w.bytes(cmd->_ext, cmd->_ext_len);
  return w.finish(buffer, len);
}

int build_interested_cmd(ptl_device* handle, interested_cmd* cmd, char** buffer, uint32_t* len) {
  if (!cmd || !buffer || !len) return -1;
  set_header(&cmd->_header, INTERESTED, 10);
  writer w;
  if (int rc = w.open(handle, 18)) return rc;
  w.header(cmd->_header);
  w.u8(cmd->_fixed1);
  w.u32(cmd->_fixed2);
  w.u32(cmd->_fixed3);
  return w.finish(buffer, len);
}

int build_interested_resp_cmd(ptl_device* handle, interested_resp_cmd* cmd, char** buffer, uint32_t* len) {
  if (!cmd || !buffer || !len) return -1;
  // This peer serves no data: the block list is always empty.
  cmd->_block_count = 0;
  set_header(&cmd->_header, INTERESTED_RESP, 6);
  writer w;
  if (int rc = w.open(handle, 14)) return rc;
  w.header(cmd->_header);
  w.u8(cmd->_fixed);
  w.u32(cmd->_block_count);
  return w.finish(buffer, len);
}

int build_request_cmd(ptl_device* handle, request_cmd* cmd, char** buffer, uint32_t* len) {
  if (!cmd || !buffer || !len) return -1;
  // 48 is the type byte plus 47 bytes of fields; with the 8 uncounted header bytes the command
  // takes 56.
  set_header(&cmd->_header, REQUEST, 48);
  writer w;
  if (int rc = w.open(handle, 56)) return rc;
  w.header(cmd->_header);
  w.u8(cmd->_fixed1);
  w.u64(cmd->_start);
  w.u64(cmd->_length);
  w.u32(cmd->_fixed2);
  w.u8(cmd->_fixed3);
  for (uint32_t v : cmd->_reserved) w.u32(v);
  w.u8(cmd->_reserved2);
  return w.finish(buffer, len);
}

int build_keepalive_cmd(ptl_device* h, p2p_empty_cmd* c, char** b, uint32_t* l) { return build_empty(h, c, KEEPALIVE, b, l); }
int build_cancel_cmd(ptl_device* h, p2p_empty_cmd* c, char** b, uint32_t* l) { return build_empty(h, c, CANCEL, b, l); }
int build_cancel_resp_cmd(ptl_device* h, p2p_empty_cmd* c, char** b, uint32_t* l) { return build_empty(h, c, CANCEL_RESP, b, l); }
int build_fin_resp_cmd(ptl_device* h, p2p_empty_cmd* c, char** b, uint32_t* l) { return build_empty(h, c, FIN_RESP, b, l); }

// Leaves the header zeroed for build_request_cmd() to fill. For unit 2 of a 40000-byte file, start
// is 32768 and length is the remaining 7232. A unit beyond the end gets length 0.
void p2p_fill_request_cmd(request_cmd* cmd, uint32_t unit_index, uint64_t file_size) {
  std::memset(cmd, 0, sizeof *cmd);
  cmd->_fixed1 = 1;
  // Widened before multiplying, since unit 262144 already starts at 4 GiB, which 32 bits cannot
  // hold.
  cmd->_start = uint64_t(unit_index) * P2P_UNIT_SIZE;
  uint64_t rest = file_size > cmd->_start ? file_size - cmd->_start : 0;
  cmd->_length = rest < P2P_UNIT_SIZE ? rest : P2P_UNIT_SIZE;
  cmd->_fixed2 = 8192;
  cmd->_fixed3 = 5;
}

uint8_t p2p_public_address_flag(uint32_t ip) {
  const auto* o = reinterpret_cast<const uint8_t*>(&ip);  // network order: first octet first
  if (o[0] == 10) return 0;
  // The mask keeps the top four bits of the second octet, so 16 to 31 match and 32 does not.
  if (o[0] == 172 && (o[1] & 0xF0) == 16) return 0;
  if (o[0] == 192 && o[1] == 168) return 0;
  return 1;
}

// Reads only the 9 header bytes and does not compare the announced length with len, so it works
// before the body has arrived. It returns the reader's own error, unlike the full parsers, which
// report a malformed command.
int extract_p2p_cmd_header(const char* buffer, uint32_t len, p2p_cmd_header* header) {
  if (!buffer || !header) return -1;
  *header = {};
  reader r(buffer, len);
  r.header(header);
  return r.rc;
}

int extract_handshake_cmd(const char* buffer, uint32_t len, handshake_cmd* cmd) {
  if (!buffer || !cmd) return -1;
  std::memset(cmd, 0, sizeof *cmd);
  reader r(buffer, len);
  if (int rc = open_command(r, &cmd->_header)) return rc;
  const uint32_t v = cmd->_header._version;
  cmd->_connection_id = r.u32();
  cmd->_fixed1 = r.u8();
  cmd->_gcid_len = r.u32();
  // The record holds a fixed-size array, so any other length is rejected instead of being adapted.
  if (!r.rc && cmd->_gcid_len != P2P_GCID_LEN) return P2P_ERR_MALFORMED_CMD;
  r.bytes(cmd->_gcid, P2P_GCID_LEN, P2P_GCID_LEN);
  cmd->_file_size = r.u64();
  cmd->_fixed2 = r.u8();
  cmd->_peerid_len = r.u32();
  if (!r.rc && cmd->_peerid_len != P2P_PEERID_LEN) return P2P_ERR_MALFORMED_CMD;
  r.bytes(cmd->_peerid, P2P_PEERID_LEN, P2P_PEERID_LEN);
  cmd->_addr_len = r.u32();
  if (!r.rc && cmd->_addr_len > P2P_MAX_ADDR_LEN) return P2P_ERR_MALFORMED_CMD;
  r.bytes(cmd->_addr, P2P_MAX_ADDR_LEN, cmd->_addr_len);
  cmd->_tcp_port = r.u32();
  cmd->_product_id = r.u32();
  // Fields were appended as versions grew, so the checks must stay in ascending order. A version
  // 57 sender supplies _reserved3 but no capability, which stays 0 from the memset.
  if (v >= 52) {
    cmd->_reserved1 = r.u64();
    cmd->_reserved2 = r.u64();
    cmd->_public_flag = r.u8();
  }
  if (v >= 55)
    for (uint32_t& x : cmd->_reserved3) x = r.u32();
  if (v >= 58) cmd->_capability = r.u32();
  if (v >= 59) cmd->_fixed3 = r.u32();
  if (v >= 61) {
    cmd->_reserved4 = r.u8();
    read_extension(r, &cmd->_ext_len, &cmd->_ext_kept, cmd->_ext);
  }
  return close_command(r);
}

int extract_handshake_resp_cmd(const char* buffer, uint32_t len, handshake_resp_cmd* cmd) {
  if (!buffer || !cmd) return -1;
  std::memset(cmd, 0, sizeof *cmd);
  reader r(buffer, len);
  if (int rc = open_command(r, &cmd->_header)) return rc;
  const uint32_t v = cmd->_header._version;
  cmd->_result = r.u8();
  // A refusal may end right after the result byte. Parsing still succeeds with the other fields
  // zero, and handshake_resp_result() turns the refusal into an error.
  if (r.rc || cmd->_result != 0) return close_command(r);
  cmd->_peerid_len = r.u32();
  if (!r.rc && cmd->_peerid_len != P2P_PEERID_LEN) return P2P_ERR_MALFORMED_CMD;
  r.bytes(cmd->_peerid, P2P_PEERID_LEN, P2P_PEERID_LEN);
  cmd->_product_id = r.u32();
  if (v >= 52) {
    cmd->_reserved1 = r.u64();
    cmd->_reserved2 = r.u64();
    cmd->_public_flag = r.u8();
  }
  if (v >= 55)
    for (uint32_t& x : cmd->_reserved3) x = r.u32();
  if (v >= 58) cmd->_capability = r.u32();
  if (v >= 59) cmd->_fixed3 = r.u32();
  // The tail starts at version 60 here but at 61 in HANDSHAKE, so the two parsers cannot share one
  // threshold.
  if (v >= 60) {
    cmd->_reserved4 = r.u8();
    read_extension(r, &cmd->_ext_len, &cmd->_ext_kept, cmd->_ext);
  }
  return close_command(r);
}

int extract_interested_resp_cmd(const char* buffer, uint32_t len, interested_resp_cmd* cmd) {
  if (!buffer || !cmd) return -1;
  std::memset(cmd, 0, sizeof *cmd);
  reader r(buffer, len);
  if (int rc = open_command(r, &cmd->_header)) return rc;
  cmd->_fixed = r.u8();
  cmd->_block_count = r.u32();
  if (r.rc) return P2P_ERR_MALFORMED_CMD;
  if (cmd->_block_count != 0) {
    // Every block takes at least its descriptor byte.
    if (cmd->_block_count > uint32_t(r.left)) return P2P_ERR_MALFORMED_CMD;
    // The blocks are not decoded here. The caller passes these two fields to
    // extract_interested_resp_block(), once per block.
    cmd->_cursor = r.cur;
    cmd->_remaining = r.left;
  }
  return 0;
}

int extract_request_resp_cmd(const char* buffer, uint32_t len, request_resp_cmd* cmd) {
  if (!buffer || !cmd) return -1;
  std::memset(cmd, 0, sizeof *cmd);
  reader r(buffer, len);
  if (int rc = open_command(r, &cmd->_header)) return rc;
  const uint32_t v = cmd->_header._version;
  cmd->_result = r.u8();
  if (r.rc || cmd->_result != 0) return close_command(r);
  if (v >= 54) {
    cmd->_start = r.u64();
    cmd->_data_len = r.u32();
  } else {
    // Before version 54 no data length is sent, so it is what follows the type and result bytes: a
    // header length of 16386 means 16384 bytes of data.
    cmd->_data_len = cmd->_header._length >= 2 ? cmd->_header._length - 2 : 0;
  }
  if (r.rc) return P2P_ERR_MALFORMED_CMD;
  // If the announced data exceeds the command, _data stays null and the parse still returns 0, so
  // callers must check the pointer.
  if (cmd->_data_len <= uint32_t(r.left)) {
    cmd->_data = r.cur;
    r.skip(cmd->_data_len);
    // From version 58, 25 more bytes must follow the data; a command without them is malformed.
    if (v >= 58) r.skip(25);
  }
  return close_command(r);
}

int extract_cancel_resp_cmd(const char* buffer, uint32_t len, p2p_empty_cmd* cmd) {
  if (!buffer || !cmd) return -1;
  *cmd = {};
  reader r(buffer, len);
  return open_command(r, &cmd->_header);
}

int handshake_resp_result(const handshake_resp_cmd* cmd) {
  if (cmd->_result == 0) return 0;
  // This 106 is a result value, unrelated to the REQUEST type with the same number.
  return cmd->_result == 106 ? P2P_ERR_HANDSHAKE_BUSY : P2P_ERR_HANDSHAKE_REFUSED;
}

int request_resp_result(const request_resp_cmd* cmd) {
  if (cmd->_result != 0) return P2P_ERR_REQUEST_REFUSED;
  if (cmd->_data_len == 0 || cmd->_data_len > P2P_MAX_DATA_LEN) return -1;
  return 0;
}

// Advances *cursor and *remaining only on success, so a failed call leaves the caller's position
// as it was. The bytes 32 00 40 00 80 00 (hex) give a 2-byte start of 16384 and a 3-byte length of
// 32768.
int extract_interested_resp_block(const char** cursor, int32_t* remaining, uint64_t* start, uint64_t* length) {
  if (!cursor || !*cursor || !remaining || !start || !length) return -1;
  reader r(*cursor, uint32_t(*remaining < 0 ? 0 : *remaining));
  uint8_t descriptor = r.u8();
  uint64_t values[2] = {0, 0};
  // A width can be 0, which yields the value 0, or as much as 15. Bytes past the eighth are still
  // consumed to keep the cursor aligned, but shifting them in would exceed 64 bits.
  const uint32_t widths[2] = {uint32_t(descriptor & 0x0F), uint32_t(descriptor >> 4)};
  for (int k = 0; k < 2 && !r.rc; ++k) {
    for (uint32_t i = 0; i < widths[k]; ++i) {
      uint8_t b = r.u8();
      if (i < 8) values[k] |= uint64_t(b) << (8 * i);  // bytes after the eighth do not count
    }
  }
  if (r.rc) return r.rc;
  *start = values[0];
  *length = values[1];
  *cursor = r.cur;
  *remaining = r.left;
  return 0;
}

// Counts only units the block covers completely. In a 40000-byte file, start 100 and length 39900
// give index 1 and count 2: unit 0 lacks its first bytes, and the short unit 2 is complete.
void interested_resp_block_to_range(uint64_t start, uint64_t length, uint64_t file_size, kx_range* range) {
  range->_index = 0;
  range->_num = 0;
  if (start >= file_size) return;
  const uint64_t first = start / P2P_UNIT_SIZE + (start % P2P_UNIT_SIZE != 0);
  // A huge length saturates and is then cut to the file size, where a wrapped sum would give an
  // end before the start.
  uint64_t end = sat_add(start, length);
  if (end > file_size) end = file_size;
  uint64_t end_unit = end / P2P_UNIT_SIZE;
  if (end == file_size && end % P2P_UNIT_SIZE != 0) ++end_unit;  // the last, shorter unit counts
  if (first > UINT32_MAX) return;
  range->_index = uint32_t(first);
  // A block lying inside one unit, such as start 100 and length 1000, covers none whole: _index is
  // 1 and _num stays 0.
  if (end_unit > first) {
    uint64_t n = end_unit - first;
    range->_num = n > UINT32_MAX ? UINT32_MAX : uint32_t(n);
  }
}
