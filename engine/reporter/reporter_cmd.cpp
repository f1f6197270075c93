// The reports' bytes: hub reports (3009, 3011, 2005) and the common batch
// items (2101, 2107, 5101, 9103), written field by field.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/connect_manager/connect_manager.h"
#include "engine/data_manager/data_manager.h"
#include "engine/download_task/download_task.h"
#include "engine/p2sp_download/p2sp_task.h"
#include "engine/reporter/reporter.h"
#include "engine/reporter/reporter_internal.h"
#include "engine/res_query/hub_cmd.h"
#include "runtime/common/clock.h"
#include "runtime/common/identity.h"
#include "runtime/common/mempool.h"
#include "runtime/common/settings.h"
#include "runtime/common/url.h"
#include "runtime/gz/gzip.h"
#include "runtime/interface/network.h"

namespace reporter_detail {

// Low byte first on any host, because the bytes are made by shifts and not copied from memory:
// 3009 (0x0BC1) goes out as C1 0B. u32 and u64 keep the same order.
void writer::u16(uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void writer::u32(uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void writer::u64(uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void writer::bytes(const void* p, size_t n) {
  const auto* c = static_cast<const uint8_t*>(p);
  b.insert(b.end(), c, c + n);
}
// A string is a u32 byte count and then its bytes, with no terminating zero, so an empty one still
// takes four bytes. The builders' fixed sizes include those four bytes, and the string sizes are
// added separately.
void writer::text(const std::string& s) {
  u32(uint32_t(s.size()));
  bytes(s.data(), s.size());
}

// Reads at most max bytes, so s needs no terminator within that range. Null gives an empty string.
// The cut is by bytes and may split a multi-byte character.
std::string capped(const char* s, size_t max) {
  if (!s) return {};
  return std::string(s, strnlen(s, max));
}

std::string engine_version() {
  char v[64] = {};
  get_version(v, sizeof v);
  return capped(v, 63);
}

std::string partner_id() {
  char p[16] = {};
  get_partner_id(p, sizeof p);
  return capped(p, 8);
}

// On failure the code of get_peerid is passed up and *out stays untouched. On success the id has
// exactly KX_PEERID_LEN characters, whatever bytes they are.
int peer_id(std::string* out) {
  char id[KX_PEERID_LEN + 1] = {};
  const int rc = get_peerid(id, sizeof id);
  if (rc != 0) return rc;
  *out = std::string(id, KX_PEERID_LEN);
  return 0;
}

// Removes "user:password@" from a URL so that credentials do not go out in a referrer. A string
// without "://" comes back unchanged.
std::string strip_user_info(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t host = scheme + 3;
  size_t end = url.find_first_of("/?#", host);
  if (end == std::string::npos) end = url.size();
  const size_t at = url.rfind('@', end);
  if (at == std::string::npos || at < host) return url;
  return url.substr(0, host) + url.substr(at + 1);
}

}  // namespace reporter_detail

using namespace reporter_detail;

namespace {

// What the reports say about a task, gathered once.
struct task_facts {
  std::string peerid;
  bool has_cid = false;
  uint8_t cid[20] = {};
  // The two hashes are kept apart because the failure item sends the shub's own value, while the
  // other reports take gcid, which may be a copy of it.
  bool has_gcid = false;  // computed, else the shub's
  uint8_t gcid[20] = {};
  bool has_shub_gcid = false;
  uint8_t shub_gcid[20] = {};
  bool has_origin = false;
  std::string origin;  // without user info, decoded
  bool origin_has_user = false;
  std::string referrer;
  std::string name;  // final file name
  std::string suffix;
  uint64_t size = 0;
  uint64_t server = 0, peer = 0, cdn = 0;
  int64_t run_s = 0;  // last update minus start
  std::string version;
  std::string partner;
  uint32_t local_ip = 0;  // network order
};

// Fails only when there is no peer id. Other missing facts leave their flag false or their text
// empty, and each builder decides which of them it can do without. Texts handed out by the data
// manager are copied into the facts and not freed here.
int gather(p2sp_task* t, task_facts* f) {
  if (int rc = peer_id(&f->peerid)) return rc;
  data_manager* dm = &t->_data_manager;
  f->has_cid = dm_get_cid(dm, f->cid) == 1;
  f->has_shub_gcid = dm_get_shub_gcid(dm, f->shub_gcid) == 1;
  // A gcid computed from the data wins over the shub's. The shub's is copied in only when there is
  // no computed one, so has_gcid is false only if both are missing.
  if (dm_get_calc_gcid(dm, f->gcid) == 1) {
    f->has_gcid = true;
  } else if (f->has_shub_gcid) {
    std::memcpy(f->gcid, f->shub_gcid, 20);
    f->has_gcid = true;
  }
  char* url = nullptr;
  // A task holding the placeholder URL counts as having no origin, as does one whose URL fails to
  // decode or decodes to nothing. For URL tasks the statistics and insert reports then refuse to
  // build.
  if (dm_get_origin_url(dm, &url) == 1 && url && url[0] && std::strcmp(url, PT_PLACEHOLDER_URL) != 0) {
    char plain[1024] = {};
    if (url_object_to_noauth_decode_string(url, plain, sizeof plain) >= 0) {
      f->origin = capped(plain, 511);
      f->has_origin = !f->origin.empty();
    }
    // Asked of the raw URL, since the decoded text in origin no longer has the user name. The
    // insert report sends this as a flag in place of the credentials.
    f->origin_has_user = kx_is_url_has_user_name(url) == 1;
  }
  char* ref = nullptr;
  if (dm_get_origin_ref_url(dm, &ref) == 1 && ref) f->referrer = capped(strip_user_info(ref).c_str(), 511);
  char* name = nullptr;
  if (dm_get_filnal_file_name(dm, &name) == 1 && name) f->name = name;
  char suffix[16] = {};
  dm_get_file_suffix(dm, suffix);
  f->suffix = capped(suffix, 15);
  f->size = dm_get_file_size(dm);
  uint64_t offline = 0;
  dm_get_dl_bytes(dm, &f->server, &f->peer, &f->cdn, &offline);
  // Both times are made signed before subtracting, so a last update earlier than the start gives a
  // negative run time and not a huge one. Users of run_s must handle zero and below.
  f->run_s = int64_t(t->_last_update_time) - int64_t(t->_start_time);
  f->version = engine_version();
  f->partner = partner_id();
  f->local_ip = kx_get_local_ip();
  return 0;
}

bool url_kind(const p2sp_task* t) { return t->_kind == P2SP_NEW_BY_URL || t->_kind == P2SP_CONTINUE_BY_URL; }

void ip_bytes(writer& w, uint32_t ip) { w.bytes(&ip, 4); }  // network order as held

// Writes 20 bytes. The sequence at offset 4 and the length at offset 8 are placeholders that
// pack_hub_report overwrites, so these positions must not move without changing it too.
void hub_head(writer& w, uint16_t cmd_id) {
  w.u32(REPORTER_HUB_VERSION);
  w.u32(0);  // sequence, set when packed
  w.u32(0);  // length
  w.u32(0);
  w.u16(0);
  w.u16(cmd_id);
}

// Sets sequence and length, encrypts and adds the HTTP header.
int pack_hub_report(writer& w, uint32_t expected_len, int len_error, int device_type, char** packet,
                    uint32_t* len) {
  // The caller adds up the expected size by hand, and a mismatch stops the report before a
  // sequence number is used. A field added to a hub builder therefore needs its size added to that
  // builder's constant as well.
  const uint32_t body = uint32_t(w.b.size()) - HUB_CMD_HEADER_LEN;
  if (body != expected_len) return len_error;
  const uint32_t seq = reporter_get_seq();
  for (int i = 0; i < 4; ++i) {
    w.b[4 + i] = uint8_t(seq >> (8 * i));
    w.b[8 + i] = uint8_t(body >> (8 * i));
  }
  // Encryption works in place and updates enc_len, so the buffer has 16 spare bytes for growth.
  // The length word inside the packet keeps the plain body size, while Content-Length gets the
  // encrypted size.
  std::vector<char> enc(w.b.size() + 16);
  std::memcpy(enc.data(), w.b.data(), w.b.size());
  uint32_t enc_len = uint32_t(w.b.size());
  if (aes_encrypt(enc.data(), &enc_len) != 0) return len_error;
  char head[256];
  uint32_t head_len = sizeof head;
  if (int rc = build_report_http_header(head, &head_len, enc_len, device_type)) return rc;
  char* out = nullptr;
  if (int rc = kx_malloc(head_len + enc_len, &out)) return rc;
  std::memcpy(out, head, head_len);
  std::memcpy(out + head_len, enc.data(), enc_len);
  *packet = out;
  *len = head_len + enc_len;
  return 0;
}

// VOD-style tasks started by cid are reported as kinds 4 and 5. Every other task reports its _kind
// as it is.
uint32_t reported_kind(const p2sp_task* t) {
  uint32_t kind = t->_kind;
  if (t->_vod_style) {
    if (kind == P2SP_NEW_BY_CID) kind = 4;
    if (kind == P2SP_CONTINUE_BY_CID) kind = 5;
  }
  return kind;
}

// The head shared by the common items, after the item length. Returns the
// sum of its string lengths.
size_t common_head(writer& w, uint16_t cmd_id, const p2sp_task* t, const task_facts& f, uint32_t kind,
                   bool with_cid, bool with_gcid, const uint8_t* gcid, bool with_name) {
  // The fixed part of this head is 52 bytes: nine u32 words up to the gcid length, the u64 size,
  // the block size and the name length. The returned sum covers the texts and hashes actually
  // written, so callers can check their total.
  w.u32(cmd_id);
  w.text(f.version);
  w.text(f.partner);
  w.text(f.peerid);
  w.u32(kind);
  // The test uses the kind as reported, not the task's own. A stop report that raises kind 0 to 8
  // therefore carries an empty origin.
  const std::string origin = (kind == 0 || kind == 1) ? f.origin : std::string();
  w.text(origin);
  w.text(f.referrer);
  if (with_cid) {
    w.u32(20);
    w.bytes(f.cid, 20);
  } else {
    w.u32(0);
  }
  if (with_gcid) {
    w.u32(20);
    w.bytes(gcid, 20);
  } else {
    w.u32(0);
  }
  w.u64(f.size);
  w.u32(dm_get_block_size(const_cast<data_manager*>(&t->_data_manager)));
  const std::string name = with_name ? capped(f.name.c_str(), 248) : std::string();
  w.text(name);
  return f.version.size() + f.partner.size() + f.peerid.size() + origin.size() + f.referrer.size() +
         (with_cid ? 20 : 0) + (with_gcid ? 20 : 0) + name.size();
}

// A single-item batch from one item's bytes (without its length).
int package_single(const writer& item, uint32_t expected_len, char** packet, uint32_t* len) {
  // The 12 is the item's own length word plus the two batch words after the batch length, so
  // expected_len equals the length field of an uncompressed batch. For example, a statistics item
  // with 100 bytes of strings is 164 bytes long and is checked against 176.
  if (item.b.size() + 12 != expected_len) return REPORTER_ERR_COMMON_LEN;
  writer items;
  items.u32(uint32_t(item.b.size()));
  items.bytes(item.b.data(), item.b.size());
  return emb_reporter_package_stat_cmd(items.b.data(), uint32_t(items.b.size()), 1, packet, len);
}

uint32_t average_speed(const task_facts& f) {
  // Guards the division as well as negative run times. Otherwise the result is bytes per second
  // over server, peer and cdn together: 3,000,000 bytes in 60 s give 50,000.
  if (f.run_s <= 0) return 0;
  return uint32_t((f.server + f.peer + f.cdn) / uint64_t(f.run_s));
}

}  // namespace

int build_report_http_header(char* buffer, uint32_t* len, uint32_t content_length, int device_type) {
  const reporter_endpoint* e = reporter_endpoint_of(device_type);
  if (!e) return REPORTER_ERR_DEVICE;
  if (!buffer || !len) return -1;
  const int n = std::snprintf(buffer, *len,
                              "POST http://%s:%u/ HTTP/1.1\r\nContent-Length: %u\r\nContent-Type: "
                              "application/octet-stream\r\nConnection: Close\r\n\r\n",
                              e->host, e->port, content_length);
  // snprintf returns the length the full text would have had, so a value at or above the buffer
  // size means a truncated header. That is refused, with *len left as the caller set it.
  if (n < 0 || uint32_t(n) >= *len) return -1;
  *len = uint32_t(n);
  return 0;
}

int emb_reporter_package_stat_cmd(const uint8_t* items, uint32_t items_len, uint32_t item_count, char** packet,
                                  uint32_t* len) {
  std::vector<uint8_t> gz(items_len + 18);
  uint32_t packed = 0;
  // Gzip is used only if encoding succeeds and saves at least one byte. Any other outcome sends
  // the items plain, so a compression failure does not lose the report.
  const bool compressed =
      kx_gz_encode_buffer(items, items_len, gz.data(), uint32_t(gz.size()), &packed) == 0 && packed < items_len;
  writer w;
  w.u32(REPORTER_COMMON_VERSION);
  w.u32(reporter_get_seq());
  if (compressed) {
    // The batch head is five u32 words, 20 bytes. Its length field counts everything after itself,
    // meaning the next two words (8 bytes) and the payload. The last word is 1 for a gzip payload
    // and 0 for a plain one.
    w.u32(packed + 8);
    w.u32(1);
    w.u32(1);
    w.bytes(gz.data(), packed);
  } else {
    w.u32(items_len + 8);
    w.u32(item_count);
    w.u32(0);
    w.bytes(items, items_len);
  }
  char head[256];
  uint32_t head_len = sizeof head;
  if (int rc = build_report_http_header(head, &head_len, uint32_t(w.b.size()), REPORTER_EMB_HUB)) return rc;
  char* out = nullptr;
  if (int rc = kx_malloc(head_len + uint32_t(w.b.size()), &out)) return rc;
  std::memcpy(out, head, head_len);
  std::memcpy(out + head_len, w.b.data(), w.b.size());
  *packet = out;
  *len = head_len + uint32_t(w.b.size());
  return 0;
}

int reporter_build_report_dw_stat_cmd(p2sp_task* t, char** packet, uint32_t* len) {
  task_facts f;
  if (int rc = gather(t, &f)) return rc;
  if (!f.has_cid) return REPORTER_ERR_NO_CID;
  // A URL task must name its origin. Tasks of other kinds pass here and send an empty origin text.
  if (url_kind(t) && !f.has_origin) return REPORTER_ERR_NO_ORIGIN_URL;
  if (!f.has_gcid) return REPORTER_ERR_NO_GCID;
  if (f.name.empty()) return REPORTER_ERR_NO_NAME;
  const std::string origin = url_kind(t) ? f.origin : std::string();
  const std::string name = capped(f.name.c_str(), 247);
  writer w;
  hub_head(w, REPORTER_CMD_DW_STAT);
  w.text(f.peerid);
  w.u32(20);
  w.bytes(f.cid, 20);
  w.text(origin);
  w.text(f.referrer);
  w.u32(url_kind(t) ? 0 : 2);
  w.u64(f.size);
  w.u64(f.server);
  w.u64(f.peer);
  w.u64(f.cdn);
  w.u32(0);
  // A run time of zero or less is sent as 1 here, whereas the common items send 0 for it.
  w.u32(f.run_s > 0 ? uint32_t(f.run_s) : 1);
  w.text(f.suffix);
  w.u8(t->_report_one[0] ? 1 : 0);
  w.u8(t->_report_one[1] ? 1 : 0);
  w.u8(0);
  // Five zeroed records of 18 bytes each. Their 90 bytes are part of the fixed size checked below.
  for (int i = 0; i < 5; ++i) {
    w.u8(0);
    w.u8(0);
    w.u64(0);
    w.u64(0);
  }
  w.u32(0);
  w.u32(get_product_flag());
  w.text(f.version);
  w.text(f.partner);
  w.u64(0);
  w.u64(0);
  w.u32(0);
  w.u32(0);
  ip_bytes(w, f.local_ip);
  w.u32(0);
  w.u32(0);
  w.u32(20);
  w.bytes(f.gcid, 20);
  w.u8(0);
  w.u32(0);
  int only_origin = 0;
  settings_get_int_item("connect_manager.is_only_using_origin_server", &only_origin);
  // One bit for each condition: a task with its size from the shub and a successful phub query,
  // and nothing else, sends 1 + 8 = 9.
  uint32_t flags = 0;
  if (t->_size_from_shub) flags |= 1;
  if (t->_shub_ok) flags |= 2;
  if (only_origin) flags |= 4;
  if (t->_phub_ok) flags |= 8;
  if (t->_tracker_ok) flags |= 16;
  w.u32(flags);
  w.u32(0);
  w.u32(0);
  w.text(name);
  for (int i = 0; i < 4; ++i) w.u64(0);
  w.u32(0);
  // 278 is the 270 bytes of fixed fields written here plus the 8 bytes that hub_head writes after
  // its length word. The two separate 20s are the cid and the gcid.
  const uint32_t expected = uint32_t(278 + f.peerid.size() + 20 + origin.size() + f.referrer.size() +
                                     f.suffix.size() + f.version.size() + f.partner.size() + 20 + name.size());
  return pack_hub_report(w, expected, REPORTER_ERR_STAT_LEN, REPORTER_STAT_HUB, packet, len);
}

int reporter_build_report_dw_fail_cmd(p2sp_task* t, char** packet, uint32_t* len) {
  task_facts f;
  if (int rc = gather(t, &f)) return rc;
  // A failed task may lack much, so only the cid is required. A missing origin goes out as an
  // empty text, and gcid and name are not part of this report.
  if (!f.has_cid) return REPORTER_ERR_NO_CID;
  const std::string origin = url_kind(t) ? f.origin : std::string();
  writer w;
  hub_head(w, REPORTER_CMD_DW_FAIL);
  w.text(f.peerid);
  w.text(origin);
  w.u32(t->_failure_code);
  w.text(f.referrer);
  w.u32(20);
  w.bytes(f.cid, 20);
  w.u64(f.size);
  w.u32(0);
  w.u32(get_product_flag());
  w.text(f.version);
  w.text(f.partner);
  w.u32(0);
  w.u32(0);
  ip_bytes(w, f.local_ip);
  w.u32(0);
  w.u32(0);
  w.u32(t->_report_one[0] ? 1 : 0);
  w.u32(0);
  w.u8(0);
  w.u32(0);
  w.u32(0);
  w.u32(t->_percent);
  const uint32_t expected = uint32_t(93 + f.peerid.size() + origin.size() + f.referrer.size() + 20 +
                                     f.version.size() + f.partner.size());
  return pack_hub_report(w, expected, REPORTER_ERR_FAIL_LEN, REPORTER_STAT_HUB, packet, len);
}

int reporter_build_report_insertsres_cmd(p2sp_task* t, char** packet, uint32_t* len) {
  task_facts f;
  if (int rc = gather(t, &f)) return rc;
  if (url_kind(t) && !f.has_origin) return REPORTER_ERR_NO_ORIGIN_URL;
  if (!f.has_cid) return REPORTER_ERR_NO_CID;
  if (!f.has_gcid) return REPORTER_ERR_NO_GCID;
  uint32_t blocks = 0;
  uint8_t* bcids = nullptr;
  // A block count of zero or a null list is refused like a failed call, so the report carries at
  // least one 20-byte block hash.
  if (dm_get_bcids(&t->_data_manager, &blocks, &bcids) != 1 || blocks == 0 || !bcids) return REPORTER_ERR_NO_BCID;
  const std::string origin = url_kind(t) ? f.origin : std::string();
  writer w;
  hub_head(w, REPORTER_CMD_INSERTSRES);
  w.text(f.peerid);
  w.text(origin);
  w.text(f.referrer);
  w.u32(0);
  w.u64(f.size);
  w.u32(20);
  w.bytes(f.cid, 20);
  w.u32(20);
  w.bytes(f.gcid, 20);
  w.u32(t->_insert_level);
  w.u32(dm_get_block_size(&t->_data_manager));
  // The list is preceded by its size in bytes, not by the number of blocks: 3 blocks give 60.
  w.u32(blocks * 20);
  w.bytes(bcids, size_t(blocks) * 20);
  w.text(f.suffix);
  w.u32(0);
  w.u8(f.origin_has_user ? 1 : 0);
  ip_bytes(w, f.local_ip);
  w.u32(0);
  w.u32(1);
  w.text(f.partner);
  w.u32(get_product_flag());
  w.u8(0);
  const uint32_t expected = uint32_t(82 + f.peerid.size() + origin.size() + f.referrer.size() + 20 + 20 +
                                     size_t(blocks) * 20 + f.suffix.size() + f.partner.size());
  return pack_hub_report(w, expected, REPORTER_ERR_INSERT_LEN, REPORTER_SHUB, packet, len);
}

int emb_reporter_build_common_task_download_stat_cmd(p2sp_task* t, char** packet, uint32_t* len) {
  // Checked before gathering, so a task of another type is turned away without its facts being
  // read.
  if (t->_task_type != 0) return REPORTER_ERR_NOT_P2SP;
  task_facts f;
  if (int rc = gather(t, &f)) return rc;
  if (!f.has_cid) return REPORTER_ERR_NO_CID;
  if (!f.has_gcid) return REPORTER_ERR_NO_GCID;
  if (f.name.empty()) return REPORTER_ERR_NO_NAME;
  writer item;
  const size_t strings =
      common_head(item, REPORTER_CMD_COMMON_DW_STAT, t, f, reported_kind(t), true, true, f.gcid, true);
  const bool timed = f.run_s > 0;
  item.u32(timed ? uint32_t(f.run_s) : 0);
  item.u32(average_speed(f));
  item.u32(0);
  return package_single(item, uint32_t(76 + strings), packet, len);
}

int emb_reporter_build_common_task_download_fail_cmd(p2sp_task* t, char** packet, uint32_t* len) {
  if (t->_task_type != 0) return REPORTER_ERR_NOT_P2SP;
  task_facts f;
  if (int rc = gather(t, &f)) return rc;
  writer item;
  // Cid, gcid and name are all optional here, and a missing one is written with length zero. The
  // gcid is the shub's, even when a computed one exists.
  size_t strings = common_head(item, REPORTER_CMD_COMMON_DW_FAIL, t, f, reported_kind(t), f.has_cid,
                               f.has_shub_gcid, f.shub_gcid, !f.name.empty());
  item.u32(t->_failure_code);
  item.u32(t->_percent);
  // The address is held in network order, so its bytes in memory are already the dotted parts from
  // left to right. The longest text has 15 characters and fits the buffer.
  const auto* ip = reinterpret_cast<const uint8_t*>(&f.local_ip);
  char dotted[20];
  std::snprintf(dotted, sizeof dotted, "%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
  item.text(dotted);
  // common_head has already returned its sum, so the address text must be added here or the length
  // check in package_single fails.
  strings += std::strlen(dotted);
  item.u32(f.run_s > 0 ? uint32_t(f.run_s) : 0);
  item.u32(average_speed(f));
  item.u32(0);
  return package_single(item, uint32_t(88 + strings), packet, len);
}

int emb_reporter_build_common_stop_task_cmd(p2sp_task* t, const uint32_t* vod_stat, char** packet, uint32_t* len) {
  if (t->_task_type != 0) return REPORTER_ERR_NOT_P2SP;
  task_facts f;
  if (int rc = gather(t, &f)) return rc;
  uint32_t words[REPORTER_STOP_TASK_WORDS] = {};
  // Copies all 18 words, so a caller passing vod_stat must supply that many. Null leaves them
  // zero.
  if (vod_stat) std::memcpy(words, vod_stat, sizeof words);
  uint32_t kind = reported_kind(t);
  // Word 17 is not sent itself and shows only in this raised kind. Words 0 to 5 and 6 to 16 go out
  // in two separate groups below.
  if (words[17] != 0) kind += 8;
  writer item;
  const size_t strings = common_head(item, REPORTER_CMD_COMMON_STOP_TASK, t, f, kind, f.has_cid, f.has_gcid,
                                     f.gcid, !f.name.empty());
  item.u32(f.run_s > 0 ? uint32_t(f.run_s) : 0);
  item.u32(average_speed(f));
  uint32_t flags = 0;
  if (words[0] != 0) flags |= 1;
  if (dt_is_no_disk_task(t)) flags |= 2;
  item.u32(flags);
  for (int i = 0; i <= 5; ++i) item.u32(words[i]);
  item.u64(f.server);
  item.u64(f.peer);
  item.u64(f.cdn);
  // 0 stands for any state other than the finished and failed ones tested here, such as a task
  // stopped while still running.
  uint32_t state_class = 0;
  if (t->_state == P2SP_TASK_VOD_COMPLETE || t->_state == P2SP_TASK_SUCCESS) state_class = 1;
  if (t->_state == P2SP_TASK_FAILED) state_class = 2;
  item.u32(state_class);
  item.u32(t->_failure_code);
  item.u32(t->_percent);
  for (int i = 6; i <= 16; ++i) item.u32(words[i]);
  const uint64_t* dm_counters = dm_get_report_para(&t->_data_manager);
  // All 17 counters are written even when there are none to read, because the item's size is fixed
  // apart from its strings.
  for (uint32_t i = 0; i < 17; ++i) item.u64(dm_counters ? dm_counters[i] : 0);
  // The connect manager's counters, in their declared order.
  const cm_report_para* cm = cm_get_report_para(&t->_connect_manager, -1);
  uint32_t cm_words[22] = {};
  static_assert(sizeof(cm_report_para) == sizeof cm_words, "22 counters");
  // The struct is copied as raw words, so its field order is the wire order. The assert catches a
  // changed size but not two swapped fields.
  if (cm) std::memcpy(cm_words, cm, sizeof cm_words);
  for (uint32_t v : cm_words) item.u32(v);
  // The query statistics are u32 words, the three start times first.
  res_query_report_para query{};
  dt_get_res_query_report_para(t, &query);
  static_assert(sizeof query % 4 == 0 && sizeof query <= 72, "query statistics are u32 words");
  // Room for the largest struct the assert allows. A shorter one leaves zeroes at the end, which
  // are still sent.
  uint32_t query_words[18] = {};
  std::memcpy(query_words, &query, sizeof query);
  // Starts at 3 to leave out the start times, so 15 words are sent.
  for (int i = 3; i < 18; ++i) item.u32(query_words[i]);
  item.u32(kx_get_net_type());
  // 468 is the 52-byte common head, 404 bytes of fixed fields from this builder and the 12 that
  // package_single adds.
  return package_single(item, uint32_t(468 + strings), packet, len);
}

int reporter_mobile_network() {
  // With no endpoint set there is nothing to send, which counts as success.
  if (!reporter_endpoint_set(REPORTER_EMB_HUB)) return 0;
  std::string peerid;
  if (int rc = peer_id(&peerid)) return rc;
  writer item;
  item.u32(REPORTER_CMD_MOBILE_NETWORK);
  item.text(engine_version());
  item.text(peerid);
  uint32_t now = 0;
  kx_time(&now);
  item.u32(now);
  item.u32(kx_get_local_ip());
  item.u32(kx_get_net_type());
  item.u64(0);
  item.u64(0);
  // Limits the uncompressed batch: the item, its 4-byte length and the 20-byte batch head. The
  // HTTP header is not counted.
  if (item.b.size() + 4 + 20 > REPORTER_MOBILE_BUFFER) return -1;
  writer items;
  items.u32(uint32_t(item.b.size()));
  items.bytes(item.b.data(), item.b.size());
  auto* cmd = reporter_new_cmd(REPORTER_CMD_MOBILE_NETWORK, nullptr);
  if (!cmd) return EV_ERR_NO_MEMORY;
  if (int rc = emb_reporter_package_stat_cmd(items.b.data(), uint32_t(items.b.size()), 1, &cmd->_packet,
                                             &cmd->_packet_len)) {
    // The command has not been queued yet, so it is still owned here and must be freed before
    // returning.
    reporter_free_cmd(cmd);
    return rc;
  }
  return reporter_commit_cmd(cmd, REPORTER_EMB_HUB);
}
