/*
 * Builds the requests for the resource hubs and takes their answers apart. A binary query is sized
 * to the byte beforehand, written by make_packet behind its HTTP header in one heap buffer, and
 * encrypted from byte 12 on; the CDN manager query is a plain HTTP GET. On the way back
 * aes_decrypt has to run first, because the extract functions read plain bytes and do not decrypt.
 * The sequence counters live in the engine state and move on only after a build that succeeded.
 * Parsed server URLs and block ids point into the answer's buffer, which must outlive them.
 */
#include "engine/res_query/hub_cmd.h"

#include <cstdio>
#include <cstring>

#include "engine/task_manager/engine_state.h"
#include "runtime/common/aes.h"
#include "runtime/common/bytebuffer.h"
#include "runtime/common/identity.h"
#include "runtime/common/md5.h"
#include "runtime/common/mempool.h"

namespace {

ev_hub_cmd_state& S() { return ev_g().hub_cmd; }

// Field writer over the cursor functions; remembers the first failure.
struct Writer {
  // Cursor and room left advance together. After a failure the later writes do nothing, so a
  // builder can list its fields without checks and make_packet tests rc once at the end.
  char* p;
  int32_t left;
  int rc = 0;
  void u8(uint32_t v) {
    if (rc == 0) rc = kx_set_int8(&p, &left, v);
  }
  void u16(uint32_t v) {
    if (rc == 0) rc = kx_set_int16_to_lt(&p, &left, v);
  }
  void u32(uint32_t v) {
    if (rc == 0) rc = kx_set_int32_to_lt(&p, &left, v);
  }
  void u64(uint64_t v) {
    if (rc == 0) rc = kx_set_int64_to_lt(&p, &left, v);
  }
  // A length of zero writes nothing and never looks at data, which is how an absent cid with a
  // null pointer gets through str().
  void raw(const void* data, uint32_t n) {
    if (rc == 0 && n > 0) rc = kx_set_bytes(&p, &left, data, int32_t(n));
  }
  void str(const void* data, uint32_t n) {
    u32(n);
    raw(data, n);
  }
};

// Field reader; every read is checked against the bytes left.
struct Reader {
  Reader(const char* at, int32_t n) : p(const_cast<char*>(at)), left(n) {}
  char* p;  // the cursor functions take non-const cursors; nothing is written
  int32_t left;
  bool ok = true;
  // Once ok is false the reads return 0 and take() returns null, so several fields can be read
  // before one check. A value used as a count or a length still needs that check first.
  uint8_t u8() {
    uint8_t v = 0;
    if (ok && kx_get_int8(&p, &left, &v) != 0) ok = false;
    return v;
  }
  uint16_t u16() {
    uint16_t v = 0;
    if (ok && kx_get_int16_from_lt(&p, &left, &v) != 0) ok = false;
    return v;
  }
  uint32_t u32() {
    uint32_t v = 0;
    if (ok && kx_get_int32_from_lt(&p, &left, &v) != 0) ok = false;
    return v;
  }
  uint64_t u64() {
    uint64_t v = 0;
    if (ok && kx_get_int64_from_lt(&p, &left, &v) != 0) ok = false;
    return v;
  }
  // n bytes in place; null when they are not all there.
  const char* take(uint32_t n) {
    // The length is compared before the cursor moves, so a hostile or damaged length cannot carry
    // p past the end. Zero bytes from a good reader give a non-null pointer.
    if (!ok || n > uint32_t(left)) {
      ok = false;
      return nullptr;
    }
    const char* at = p;
    p += n;
    left -= int32_t(n);
    return at;
  }
  void skip(uint32_t n) { take(n); }
  void header(hub_cmd_header* h) {
    h->_version = u32();
    h->_seq = u32();
    h->_cmd_len = u32();
  }
};

// The engine's peer id (16 characters) and the local address given.
int peer_info(char* peerid, uint32_t* local_ip, uint32_t given_ip) {
  get_peerid(peerid, int(HUB_PEERID_LEN + 1));  // a fallback id still has 16 characters
  // The builders count exactly 16 id characters into the body, so an id of another length stops
  // the build here.
  if (std::strlen(peerid) != HUB_PEERID_LEN) return -1;
  *local_ip = given_ip;
  return 0;
}

void write_header(Writer& w, const hub_cmd_header& h) {
  w.u32(h._version);
  w.u32(h._seq);
  w.u32(h._cmd_len);
}

// The builders fetch the partner id too, to count its length into the body. Both calls must yield
// the same length, or make_packet rejects the packet.
void write_partner_and_product(Writer& w) {
  char partner[16] = {};
  get_partner_id(partner, int(sizeof partner));
  w.str(partner, uint32_t(std::strlen(partner)));
  w.u32(get_product_flag());
}

// Must agree with the padding in aes_encrypt, since Content-Length is fixed before encryption. A
// body of 60 becomes 64, and a body of 64 becomes 80: a full block is added when nothing is
// missing.
uint32_t padded(uint32_t body) { return body + (16 - body % 16); }

// Allocates the HTTP header and the packet of `body` bytes (plus 16 spare
// for the padding) and lets `fill` write the packet; then encrypts it.
template <class Fill>
int make_packet(const hub_setting& hub, uint32_t body, char** buffer, uint32_t* len, Fill fill) {
  // On success the caller owns *buffer, which comes from kx_malloc; on failure *buffer and *len
  // are left as they were.
  char head[512];
  uint32_t head_len = sizeof head;
  const uint32_t packet_len = HUB_CMD_HEADER_LEN + body;
  if (int rc = build_http_header(head, &head_len, HUB_CMD_HEADER_LEN + padded(body), hub)) return rc;
  // Padding adds 1 to 16 bytes, so 16 spare bytes are enough for aes_encrypt to grow the packet in
  // place.
  const uint32_t total = head_len + packet_len + 16;
  char* out = nullptr;
  if (int rc = kx_malloc(total, reinterpret_cast<void**>(&out))) return rc;
  std::memcpy(out, head, head_len);
  Writer w{out + head_len, int32_t(packet_len)};
  fill(w);
  // The fields must fill the packet exactly. Bytes left over mean that the body sum in a builder
  // and its list of writes disagree, so a field added to one has to be added to the other.
  if (w.rc != 0 || w.left != 0) {
    kx_free(out);
    return w.rc != 0 ? w.rc : -1;
  }
  uint32_t enc_len = packet_len;
  if (int rc = aes_encrypt(out + head_len, &enc_len)) {
    kx_free(out);
    return rc;
  }
  *buffer = out;
  *len = head_len + enc_len;
  return 0;
}

}  // namespace

// The number the next successful build for this hub will carry; asking does not advance it. An
// unknown kind gives 0.
uint32_t hub_cmd_next_seq(int kind) {
  switch (kind) {
    case HUB_SHUB:
      return S().seq_shub;
    case HUB_PHUB:
      return S().seq_phub;
    case HUB_TRACKER:
      return S().seq_tracker;
    case HUB_CDN_MANAGER:
      return S().seq_cdn_manager;
    default:
      return 0;
  }
}

uint32_t get_p2p_capability() { return 105; }

namespace {

// The key is the MD5 of the first 8 bytes, version and sequence, which stay readable in the
// packet. The length field behind them is left out, so aes_encrypt may rewrite it without changing
// the key.
void packet_key(const char* packet, aes_ctx* ctx) {
  md5_ctx md5;
  uint8_t key[16];
  md5_initialize(&md5);
  md5_update(&md5, packet, 8);
  md5_finish(&md5, key);
  aes_init(ctx, 16, key);
}

}  // namespace

int aes_encrypt(char* packet, uint32_t* len) {
  // The buffer needs up to 16 writable bytes beyond *len for the padding.
  if (!packet || !len || *len < HUB_CMD_HEADER_LEN) return -1;
  const uint32_t body = *len - HUB_CMD_HEADER_LEN;
  const uint32_t pad = 16 - body % 16;
  std::memset(packet + *len, int(pad), pad);
  const uint32_t enc = body + pad;
  // The length field at bytes 8 to 11 held the plain body length; it now takes the padded one, so
  // 60 turns into 64.
  char* p = packet + 8;
  int32_t left = 4;
  kx_set_int32_to_lt(&p, &left, enc);
  aes_ctx ctx;
  packet_key(packet, &ctx);
  // Each block is enciphered in place and by itself; the 12 header bytes stay plain.
  for (uint32_t at = HUB_CMD_HEADER_LEN; at < HUB_CMD_HEADER_LEN + enc; at += 16) {
    auto* block = reinterpret_cast<uint8_t*>(packet + at);
    aes_cipher(&ctx, block, block);
  }
  *len = HUB_CMD_HEADER_LEN + enc;
  return 0;
}

int aes_decrypt(char* packet, uint32_t* len) {
  if (!packet || !len) return RES_QUERY_ERR_MALFORMED;
  // An encrypted packet is 12 header bytes and whole blocks, for example 12 + 64 = 76, and 76 % 16
  // is 12. Other lengths are returned untouched as success.
  if (*len % 16 != 12) return 0;  // plain
  if (*len < HUB_CMD_HEADER_LEN + 16) return RES_QUERY_ERR_MALFORMED;
  aes_ctx ctx;
  packet_key(packet, &ctx);
  for (uint32_t at = HUB_CMD_HEADER_LEN; at < *len; at += 16) {
    auto* block = reinterpret_cast<uint8_t*>(packet + at);
    aes_invcipher(&ctx, block, block);
  }
  // The last byte tells how many padding bytes to drop, from 1 to 16. Only *len shrinks; the
  // length field in the header still counts the padding.
  const uint8_t pad = uint8_t(packet[*len - 1]);
  if (pad < 1 || pad > 16) return RES_QUERY_ERR_MALFORMED;
  *len -= pad;
  return 0;
}

int build_http_header(char* buffer, uint32_t* len, uint32_t content_length, const hub_setting& hub) {
  // *len is the buffer's capacity on entry and the text length, without the terminator, on return.
  if (!buffer || !len || *len == 0) return -1;
  const int n = std::snprintf(buffer, *len,
                              "POST http://%s:%u/ HTTP/1.1\r\nHost: %s:%u\r\nContent-Length: %u\r\n"
                              "Content-Type: application/octet-stream\r\nConnection: Close\r\n"
                              "User-Agent: Mozilla/4.0\r\nAccept: */*\r\n\r\n",
                              hub._host, hub._port, hub._host, hub._port, content_length);
  // snprintf returns the length it wanted, so a result at or above the capacity means the header
  // was cut off.
  if (n < 0 || uint32_t(n) >= *len) return -1;
  *len = uint32_t(n);
  return 0;
}

int build_query_server_res_cmd(const hub_setting& hub, char** buffer, uint32_t* len, query_server_res_cmd* cmd) {
  if (!buffer || !len || !cmd) return -1;
  // The lengths are bounded before they enter the body sum below.
  if (cmd->_url_or_gcid_len >= HUB_URL_MAX || cmd->_origin_url_len >= HUB_URL_MAX ||
      cmd->_refer_url_len >= HUB_URL_MAX)
    return -1;
  char peerid[HUB_PEERID_LEN + 1] = {};
  uint32_t ip = 0;
  if (peer_info(peerid, &ip, cmd->_local_ip) != 0) return -1;
  char partner[16] = {};
  get_partner_id(partner, int(sizeof partner));
  // The cid is optional: without one, only a zero length goes out.
  const uint32_t cid_len = cmd->_cid ? HUB_CID_LEN : 0;
  // 60 is the sum of the fixed fields behind the header, including the 4-byte length in front of
  // each string; the variable parts are added to it.
  const uint32_t body = 60 + cmd->_url_or_gcid_len + cid_len + cmd->_origin_url_len + HUB_PEERID_LEN +
                        cmd->_refer_url_len + uint32_t(std::strlen(partner));
  cmd->_header = {HUB_VERSION_SHUB, S().seq_shub, body};
  const int rc = make_packet(hub, body, buffer, len, [&](Writer& w) {
    write_header(w, cmd->_header);
    w.u32(0);
    w.u16(0);
    w.u16(CMD_QUERY_SERVER_RES);
    w.u8(cmd->_query_type);
    w.str(cmd->_url_or_gcid, cmd->_url_or_gcid_len);
    w.str(cmd->_cid, cid_len);
    w.u64(cmd->_file_size);
    w.str(cmd->_origin_url, cmd->_origin_url_len);
    w.u32(cmd->_wanted);
    w.u8(cmd->_bonus);
    w.str(peerid, HUB_PEERID_LEN);
    // The address is copied as it lies in memory, not converted like the u32 fields; the peer and
    // tracker parsers copy theirs the same way.
    w.raw(&ip, 4);
    w.u8(cmd->_capability);
    w.u32(cmd->_query_seq);
    w.u8(cmd->_reserved);
    w.str(cmd->_refer_url, cmd->_refer_url_len);
    write_partner_and_product(w);
  });
  // A failed build leaves the counter alone, so its number is used again by the next try.
  if (rc == 0) ++S().seq_shub;
  return rc;
}

int build_query_peer_res_cmd(const hub_setting& hub, char** buffer, uint32_t* len, query_peer_res_cmd* cmd) {
  if (!buffer || !len || !cmd || !cmd->_cid || !cmd->_gcid) return -1;
  char peerid[HUB_PEERID_LEN + 1] = {};
  uint32_t ip = 0;
  if (peer_info(peerid, &ip, cmd->_local_ip) != 0) return -1;
  char partner[16] = {};
  get_partner_id(partner, int(sizeof partner));
  // The fixed fields take 62 bytes here; the peer id adds 16, and cid and gcid 20 each.
  const uint32_t body = 62 + HUB_PEERID_LEN + 2 * HUB_CID_LEN + uint32_t(std::strlen(partner));
  cmd->_header = {HUB_VERSION_PHUB, S().seq_phub, body};
  const int rc = make_packet(hub, body, buffer, len, [&](Writer& w) {
    write_header(w, cmd->_header);
    w.u8(CMD_QUERY_PEER_RES);
    w.str(peerid, HUB_PEERID_LEN);
    w.str(cmd->_cid, HUB_CID_LEN);
    w.u64(cmd->_file_size);
    w.str(cmd->_gcid, HUB_CID_LEN);
    w.u32(cmd->_capability);
    w.raw(&ip, 4);
    w.u32(0);
    w.u8(cmd->_bonus);
    w.u8(cmd->_reserved);
    w.u32(0);
    w.u32(0);
    w.u32(get_p2p_capability());
    w.u32(0);
    w.u16(0);
    w.u8(1);
    write_partner_and_product(w);
  });
  if (rc == 0) ++S().seq_phub;
  return rc;
}

int build_query_tracker_res_cmd(const hub_setting& hub, char** buffer, uint32_t* len,
                                query_tracker_res_cmd* cmd) {
  if (!buffer || !len || !cmd || !cmd->_gcid) return -1;
  char peerid[HUB_PEERID_LEN + 1] = {};
  uint32_t ip = 0;
  if (peer_info(peerid, &ip, cmd->_local_ip) != 0) return -1;
  char partner[16] = {};
  get_partner_id(partner, int(sizeof partner));
  // 71 fixed bytes, then the gcid, the peer id and the partner text.
  const uint32_t body = 71 + HUB_CID_LEN + HUB_PEERID_LEN + uint32_t(std::strlen(partner));
  cmd->_header = {HUB_VERSION_PHUB, S().seq_tracker, body};
  const int rc = make_packet(hub, body, buffer, len, [&](Writer& w) {
    write_header(w, cmd->_header);
    w.u8(CMD_QUERY_TRACKER_RES);
    w.u32(cmd->_last_value);
    w.u8(1);
    w.str(cmd->_gcid, HUB_CID_LEN);
    w.u64(cmd->_file_size);
    w.str(peerid, HUB_PEERID_LEN);
    w.raw(&ip, 4);
    w.u16(cmd->_tcp_port);
    w.u8(cmd->_wanted);
    w.u32(0);
    w.u8(0);
    w.u64(0);
    w.u32(cmd->_capability);
    w.u32(0);
    w.u32(0);
    w.u16(0);
    w.u32(get_p2p_capability());
    w.u16(cmd->_udp_port);
    w.u8(1);
    write_partner_and_product(w);
  });
  if (rc == 0) ++S().seq_tracker;
  return rc;
}

int build_query_cdn_manager_info_cmd(const hub_setting& hub, char** buffer, uint32_t* len,
                                     query_cdn_manager_cmd* cmd, uint32_t* seq) {
  if (!buffer || !len || !cmd || !cmd->_gcid) return -1;
  // Two digits for each of 20 bytes and a terminator. Each snprintf overwrites the terminator of
  // the one before.
  char hex[41];
  for (uint32_t i = 0; i < HUB_CID_LEN; ++i) std::snprintf(hex + 2 * i, 3, "%02X", cmd->_gcid[i]);
  char text[512];
  const int n = std::snprintf(text, sizeof text,
                              "%s%s HTTP/1.1\r\nHost: %s:%u\r\nUser-Agent: Mozilla/4.0\r\n"
                              "Connection: Keep-Alive\r\nAccept: */*\r\n\r\n",
                              "GET /getCdnresource_common?ver=2000&gcid=", hex, hub._host, hub._port);
  if (n < 0 || size_t(n) >= sizeof text) return -1;
  char* out = nullptr;
  if (int rc = kx_malloc(uint32_t(n) + 16, reinterpret_cast<void**>(&out))) return rc;
  std::memcpy(out, text, size_t(n));
  *buffer = out;
  *len = uint32_t(n);
  // The GET text carries no sequence number, so the caller gets it here, as it was before the
  // increment.
  if (seq) *seq = S().seq_cdn_manager;
  ++S().seq_cdn_manager;
  return 0;
}

namespace {

// A length-prefixed id of 0 or 20 bytes.
bool read_id(Reader& r, uint32_t* len, uint8_t out[20]) {
  *len = r.u32();
  // The target holds 20 bytes, so a length other than 0 or 20 is refused before the copy.
  if (!r.ok || (*len != 0 && *len != HUB_CID_LEN)) return false;
  if (const char* at = r.take(*len)) std::memcpy(out, at, *len);
  return r.ok;
}

// U4: block information that the data layer can use without dividing by
// zero or addressing more than 2^32 units.
bool block_info_sound(const server_res_resp_cmd& c) {
  if (c._file_size >= (uint64_t{1} << 32) * HUB_UNIT_SIZE) return false;
  // The block size goes unchecked in this case and may be zero.
  if (c._gcid_len == 0 && c._bcid_len == 0) return true;  // no block ids given
  if (c._block_size == 0 || c._block_size % HUB_UNIT_SIZE != 0) return false;
  // Rounded up, so a short last block has an id too: 1000000 bytes in blocks of 262144 make 4
  // blocks and 80 bytes of ids. An empty file needs none.
  const uint64_t blocks = (c._file_size + c._block_size - 1) / c._block_size;
  return uint64_t(c._bcid_len) == blocks * HUB_CID_LEN;
}

bool read_server_record(Reader& r, server_res_record* rec, bool* skip) {
  const uint32_t rec_len = r.u32();
  if (!r.ok || rec_len > uint32_t(r.left)) return false;
  // The record gets a reader of its own, limited to its length, while the outer one jumps to the
  // next record. Extra bytes at a record's end are thus passed over, and a bad inner length cannot
  // reach into its neighbour.
  Reader in{r.p, int32_t(rec_len)};
  r.skip(rec_len);
  rec->_url_len = in.u32();
  if (!in.ok || rec->_url_len >= HUB_URL_MAX) return false;
  rec->_url = in.take(rec->_url_len);
  rec->_ref_len = in.u32();
  if (!in.ok || rec->_ref_len >= HUB_URL_MAX) return false;
  rec->_ref = in.take(rec->_ref_len);
  // These ten reads step over 22 unused bytes to reach the resource type.
  in.u32();
  in.u8();
  in.u32();
  in.u8();
  in.u8();
  in.u8();
  in.u32();
  in.u8();
  in.u32();
  in.u8();
  rec->_res_type = in.u8();
  if (!in.ok) return false;
  *skip = rec->_url_len == 0 ? false : std::memchr(rec->_url, 0, rec->_url_len) != nullptr;
  return true;
}

}  // namespace

int extract_server_res_resp_cmd(const char* buffer, uint32_t len, server_res_resp_cmd* cmd) {
  if (!buffer || !cmd) return RES_QUERY_ERR_MALFORMED;
  *cmd = server_res_resp_cmd{};
  Reader r{buffer, int32_t(len)};
  r.header(&cmd->_header);
  r.u32();
  r.u16();
  cmd->_cmd_type = r.u16();
  cmd->_result = r.u8();
  if (!r.ok) return RES_QUERY_ERR_MALFORMED;
  // Zero marks the short answer here, whereas the peer and tracker answers use a nonzero result
  // for it. It must end exactly after its one or two fields.
  if (cmd->_result == 0) {
    const uint32_t kind = r.u32();
    if (kind == 1) r.u32();
    return r.ok && r.left == 0 ? 0 : RES_QUERY_ERR_MALFORMED;
  }
  cmd->_file_size = r.u64();
  if (!read_id(r, &cmd->_cid_len, cmd->_cid)) return RES_QUERY_ERR_MALFORMED;
  r.u64();
  const uint32_t count = r.u32();
  // Each record holds at least its length field.
  if (!r.ok || count > uint32_t(r.left) / 4) return RES_QUERY_ERR_MALFORMED;
  for (uint32_t i = 0; i < count; ++i) {
    server_res_record rec{};
    bool skip = false;
    if (!read_server_record(r, &rec, &skip)) return RES_QUERY_ERR_MALFORMED;
    // A URL with a zero byte inside drops only its own record; the answer stays valid.
    if (!skip) cmd->_res.push_back(rec);
  }
  r.u8();
  if (!read_id(r, &cmd->_gcid_len, cmd->_gcid)) return RES_QUERY_ERR_MALFORMED;
  cmd->_block_size = r.u32();
  cmd->_gcid_level = r.u32();
  r.u8();
  cmd->_bcid_len = r.u32();
  cmd->_bcid = reinterpret_cast<const uint8_t*>(r.take(cmd->_bcid_len));
  // From here 34 unused bytes are stepped over before the suffix length.
  r.skip(4);
  for (int i = 0; i < 5; ++i) r.u32();
  r.u8();
  r.u32();
  for (int i = 0; i < 5; ++i) r.u8();
  const uint32_t suffix_len = r.u32();
  if (!r.ok || suffix_len > HUB_SUFFIX_MAX) return RES_QUERY_ERR_MALFORMED;
  if (const char* at = r.take(suffix_len)) std::memcpy(cmd->_suffix, at, suffix_len);
  r.u32();
  r.u8();
  cmd->_control_flag = r.u8();
  if (!r.ok) return RES_QUERY_ERR_MALFORMED;
  // Checked last, as it needs file size, block size and both id lengths. On an error cmd may
  // already be partly filled.
  if (!block_info_sound(*cmd)) return RES_QUERY_ERR_MALFORMED;
  return 0;
}

int extract_peer_res_resp_cmd(const char* buffer, uint32_t len, peer_res_resp_cmd* cmd) {
  if (!buffer || !cmd) return RES_QUERY_ERR_MALFORMED;
  *cmd = peer_res_resp_cmd{};
  Reader r{buffer, int32_t(len)};
  r.header(&cmd->_header);
  cmd->_cmd_type = r.u8();
  cmd->_result = r.u8();
  if (!r.ok) return RES_QUERY_ERR_MALFORMED;
  if (cmd->_result != 0) return r.left == 0 ? 0 : RES_QUERY_ERR_MALFORMED;
  if (!read_id(r, &cmd->_cid_len, cmd->_cid)) return RES_QUERY_ERR_MALFORMED;
  cmd->_file_size = r.u64();
  const uint32_t gcid_len = r.u32();
  // Unlike the cid, the gcid may not be empty here.
  if (!r.ok || gcid_len != HUB_CID_LEN) return RES_QUERY_ERR_MALFORMED;
  if (const char* at = r.take(HUB_CID_LEN)) std::memcpy(cmd->_gcid, at, HUB_CID_LEN);
  r.u8();
  const uint32_t count = r.u32();
  if (!r.ok || count > uint32_t(r.left) / 4) return RES_QUERY_ERR_MALFORMED;
  for (uint32_t i = 0; i < count; ++i) {
    // The record length leaves out the n skipped bytes.
    const uint32_t rec_len = r.u32();
    if (!r.ok || rec_len > uint32_t(r.left)) return RES_QUERY_ERR_MALFORMED;
    peer_res_record peer{};
    const uint32_t id_len = r.u32();
    if (!r.ok || id_len != HUB_PEERID_LEN) return RES_QUERY_ERR_MALFORMED;
    if (const char* at = r.take(HUB_PEERID_LEN)) std::memcpy(peer._peerid, at, HUB_PEERID_LEN);
    // These bytes are the ones the record length leaves out, so they do not count towards used.
    r.skip(r.u32());
    if (const char* at = r.take(4)) std::memcpy(&peer._ip, at, 4);
    peer._tcp_port = r.u16();
    // 4 for the id length, 16 for the id, 4 for the skip length, 4 for the address and 2 for the
    // port.
    uint32_t used = 30;
    // A length of 31 is the short form, with one capability byte and no UDP port or level. Other
    // lengths are read as the long form, which needs at least 38.
    if (rec_len >= 30 && rec_len - 30 == 1) {
      peer._capability = r.u8();
      used += 1;
    } else {
      peer._udp_port = r.u16();
      peer._level = r.u8();
      r.u8();
      peer._capability = uint8_t(r.u32());
      used += 8;
      if (rec_len < used) return RES_QUERY_ERR_MALFORMED;  // shorter than its fields
    }
    // used is at most rec_len by now, so the unsigned difference cannot wrap; a record of 40 bytes
    // skips 2.
    r.skip(rec_len - used);
    if (!r.ok) return RES_QUERY_ERR_MALFORMED;
    cmd->_peers.push_back(peer);
  }
  r.u32();
  r.u16();
  return r.ok ? 0 : RES_QUERY_ERR_MALFORMED;
}

int extract_tracker_res_resp_cmd(const char* buffer, uint32_t len, tracker_res_resp_cmd* cmd) {
  if (!buffer || !cmd) return RES_QUERY_ERR_MALFORMED;
  *cmd = tracker_res_resp_cmd{};
  Reader r{buffer, int32_t(len)};
  r.header(&cmd->_header);
  cmd->_cmd_type = r.u8();
  cmd->_result = r.u8();
  if (!r.ok) return RES_QUERY_ERR_MALFORMED;
  if (cmd->_result != 0) return 0;
  const uint32_t count = r.u32();
  // Tracker records have no length field and a fixed size of 34 bytes: 4 + 16 + 4 + 2 + 2 + 1 + 1
  // + 4. Bounding the count by it keeps a false count from driving the loop.
  if (!r.ok || count > uint32_t(r.left) / 34) return RES_QUERY_ERR_MALFORMED;
  for (uint32_t i = 0; i < count; ++i) {
    peer_res_record peer{};
    if (r.u32() != HUB_PEERID_LEN || !r.ok) return RES_QUERY_ERR_MALFORMED;
    if (const char* at = r.take(HUB_PEERID_LEN)) std::memcpy(peer._peerid, at, HUB_PEERID_LEN);
    if (const char* at = r.take(4)) std::memcpy(&peer._ip, at, 4);
    peer._tcp_port = r.u16();
    peer._udp_port = r.u16();
    peer._level = r.u8();
    r.u8();
    // Four bytes are consumed, but only the lowest is kept.
    peer._capability = uint8_t(r.u32());
    if (!r.ok) return RES_QUERY_ERR_MALFORMED;
    cmd->_peers.push_back(peer);
  }
  r.u32();
  cmd->_last_value = r.u32();
  r.u16();
  return r.ok ? 0 : RES_QUERY_ERR_MALFORMED;
}

int extract_enrollsp1_resp_cmd(const char* buffer, uint32_t len, enrollsp1_resp_cmd* cmd) {
  if (!buffer || !cmd) return RES_QUERY_ERR_MALFORMED;
  *cmd = enrollsp1_resp_cmd{};
  Reader r{buffer, int32_t(len)};
  r.header(&cmd->_header);
  r.u32();
  r.u16();
  cmd->_cmd_type = r.u16();
  // Only the header and the command type are read; what follows is ignored.
  return r.ok ? 0 : RES_QUERY_ERR_MALFORMED;
}

int extract_cdn_manager_nodes(const char* text, std::vector<cdn_node>* nodes) {
  // The text must end in a zero byte. A return of 0 leaves the list untouched, while 1 means a
  // script block was found, even if no entry in it was usable.
  if (!text || !nodes) return 0;
  const char* open = std::strstr(text, "<script>");
  if (!open) return 0;
  const char* close = std::strstr(open, "</script>");
  if (!close) return 0;
  nodes->clear();
  const char* at = open + 8;
  for (;;) {
    const char* ip = std::strstr(at, "{ip:\"");
    if (!ip || ip >= close) break;
    ip += 5;
    const char* port = std::strstr(ip, "\",port:");
    if (!port || port >= close) break;
    const char* end = std::strchr(port, '}');
    if (!end || end >= close) break;
    const char* digits = port + 7;
    // Moved on before the checks below, so that an entry passed over by continue is not found
    // again.
    at = end + 1;
    const size_t ip_len = size_t(port - ip);
    const size_t port_len = size_t(end - digits);
    // Entries that are not an address and a port are passed over.
    if (ip_len == 0 || ip_len > 128 || port_len == 0 || port_len > 8) continue;
    uint32_t value = 0;
    bool digits_only = true;
    // At most 8 digits arrive here, so value stays below 100000000 and cannot overflow.
    for (const char* d = digits; d < end; ++d) {
      if (*d < '0' || *d > '9') digits_only = false;
      else value = value * 10 + uint32_t(*d - '0');
    }
    if (!digits_only || value == 0 || value > 65535) continue;
    cdn_node node{};
    std::memcpy(node._ip, ip, ip_len);
    node._port = uint16_t(value);
    nodes->push_back(node);
  }
  return 1;
}
