/*
 * Builds the binary commands of the account service and decodes its replies, without sending or
 * receiving anything. A build function writes the body behind room left for the header; finish
 * then measures it and adds the header, which takes the next number from the shared sequence
 * counter. A parse function opens the reply past header and command, reads the fields in wire
 * order into locals and hands them to the caller only if the reads succeeded. Return code 0 means
 * the bytes were well formed; the server's own verdict, where there is one, comes separately.
 */
#include "member/src/member_protocal_impl.h"

#include <cstring>

#include "member/src/member_utility.h"
#include "runtime/common/bytebuffer.h"
#include "runtime/common/errcode.h"
#include "runtime/common/utility.h"

member_protocal_obj g_member;

namespace {

// Process-wide, across both services; the first command takes 1.
std::atomic<uint32_t> s_seq{1};

using kx::BUFFER_TOO_SMALL;
using kx::INVALID_ARGUMENT;

// ---- writing ----

struct writer : kx_lt_writer {
  writer(char* buffer, int32_t size) {
    cur = buffer;
    left = size;
  }
  void i8(uint32_t v) { u8(v); }
  void i16(uint32_t v) { u16(v); }
  void i32(uint32_t v) { u32(v); }
  void i64(uint64_t v) { u64(v); }
  // A text field; its bytes must be at most `width` (the record's field).
  void text(const char* data, uint32_t length, uint32_t width) {
    if (rc) return;
    if (length > width) {
      rc = INVALID_ARGUMENT;
      return;
    }
    // Texts travel as a 32-bit count and the bytes, with no terminator: "abc" takes 7 bytes.
    i32(length);
    // The cursor call refuses an empty text, which no field may carry.
    if (rc == 0) rc = kx_set_bytes(&cur, &left, data, int32_t(length));
  }
  void text(const char* data) { text(data, data ? uint32_t(std::strlen(data)) : 0, MEMBER_BUFFER_SIZE); }
};

// The body goes after the header's room; the header is written last so that a
// command that fails takes no sequence number.
int finish(char* buffer, int32_t size, const writer& w, int32_t* length) {
  if (w.rc) return kx::pass_up(w.rc);
  const int32_t body = int32_t(w.cur - buffer) - MEMBER_HEADER_SIZE;
  if (int rc = member_build_cmd_common_header(buffer, size, body)) return rc;
  *length = MEMBER_HEADER_SIZE + body;
  return 0;
}

// Guarantees that size - MEMBER_HEADER_SIZE is not negative when the builders pass it to writer.
// Zero room for the body passes.
bool body_room(const char* buffer, int32_t size, const int32_t* length) {
  return buffer && length && size >= MEMBER_HEADER_SIZE;
}

// Shared by user info, ping and logout, whose bodies differ only in the command number. A wiped
// key has session length 0, and since an empty text is refused, no command is built from it.
int build_session_cmd(int16_t command, const member_session_key* key, const char* version, char* buffer,
                      int32_t size, int32_t* length) {
  if (!key || !version || !body_room(buffer, size, length)) return INVALID_ARGUMENT;
  writer w(buffer + MEMBER_HEADER_SIZE, size - MEMBER_HEADER_SIZE);
  w.i16(uint16_t(command));
  w.i64(key->user_id);
  w.text(key->session_id, key->session_id_length, sizeof key->session_id);
  w.i8(4);
  w.text(version);
  return finish(buffer, size, w, length);
}

// ---- reading ----

struct reader : kx_lt_reader {
  // A negative length reads nothing.
  reader(const char* buffer, int32_t length) : kx_lt_reader(buffer, length < 0 ? 0u : uint32_t(length)) {}

  template <class T>
  void get(T* out) {
    // After a failure later get and text calls do nothing and leave *out as it was, so the parsers
    // can read a whole reply and check rc once.
    if (rc) return;
    uint64_t v;
    if constexpr (sizeof(T) == 1) {
      v = u8();
    } else if constexpr (sizeof(T) == 2) {
      v = u16();
    } else if constexpr (sizeof(T) == 4) {
      v = u32();
    } else {
      v = u64();
    }
    // The cast restores the sign: 0xFFFFFFFF read into an int32_t is -1, which text and the portal
    // count then refuse.
    if (rc == 0) *out = T(v);
  }
  // A text of at most `width` bytes into a zero-filled field; a longer or
  // negative count is a malformed reply.
  void text(char* field, uint32_t* field_length, int32_t width) {
    if (rc) return;
    std::memset(field, 0, size_t(width));
    *field_length = 0;
    int32_t n = 0;
    get(&n);
    if (rc) return;
    // A count equal to width is accepted, so a full field has no terminator and the length must be
    // used with it.
    if (n < 0 || n > width) {
      rc = BUFFER_TOO_SMALL;
      return;
    }
    rc = kx_get_bytes(&cur, &left, field, width, n);
    if (rc == 0) *field_length = uint32_t(n);
  }
  template <size_t N>
  void text(char (&field)[N], uint32_t* field_length) {
    text(field, field_length, int32_t(N));
  }
  void text(member_text64& t) { text(t.text, &t.length); }
  void text(member_text32& t) { text(t.text, &t.length); }
  // A negative count is as malformed as one past the end.
  void skip(int32_t n) { kx_lt_reader::skip(n < 0 ? UINT32_MAX : uint32_t(n)); }
};

// Header and command of a reply, neither checked.
reader open_reply(const char* reply, int32_t length) {
  // Failure to read the header or command travels in the returned reader's rc, so each parser's
  // first check covers it too.
  reader r(reply, length);
  member_cmd_header header;
  const char* cursor = r.cur;
  r.rc = member_parse_cmd_common_header(&cursor, &r.left, &header);
  r.cur = const_cast<char*>(cursor);
  int16_t command = 0;
  r.get(&command);
  return r;
}

}  // namespace

namespace member_detail {
uint32_t peek_seq() { return s_seq.load(); }
void set_seq_for_test(uint32_t next) { s_seq.store(next); }
}  // namespace member_detail

int member_build_cmd_common_header(char* buffer, int32_t size, int32_t body_length) {
  // Both checks come before fetch_add, so a refused call uses up no sequence number.
  if (!buffer || body_length < 0) return INVALID_ARGUMENT;
  if (size < MEMBER_HEADER_SIZE) return BUFFER_TOO_SMALL;
  writer w(buffer, size);
  w.i32(MEMBER_HEADER_MAGIC);
  w.i32(s_seq.fetch_add(1));
  // Counts what follows the length field: 4 + 2 bytes of zero fields plus the body, so a 40-byte
  // body gives 46.
  w.i32(uint32_t(6 + body_length));
  w.i32(0);
  w.i16(0);
  return w.rc;
}

int member_parse_cmd_common_header(const char** cursor, int32_t* remaining, member_cmd_header* out) {
  if (!cursor || !remaining || !out) return INVALID_ARGUMENT;
  if (*remaining < MEMBER_HEADER_SIZE) return BUFFER_TOO_SMALL;
  reader r(*cursor, *remaining);
  r.get(&out->magic);
  r.get(&out->seq);
  r.get(&out->length);
  r.get(&out->reserved1);
  r.get(&out->reserved2);
  *cursor = r.cur;
  *remaining = r.left;
  return r.rc;
}

int member_build_cmd_login(const member_protocal_obj* object, const char* version, char* buffer, int32_t size,
                           int32_t* length) {
  if (!object || !version || !body_room(buffer, size, length)) return INVALID_ARGUMENT;
  const member_login_record& rec = object->login_record;
  // The record has to hold a digest; one whose digest was cleared has length 0 and is refused.
  if (rec.digest_length == 0 || rec.digest_length > 64 || rec.user_name_length > 63 ||
      rec.peer_id_length > sizeof rec.peer_id)
    return INVALID_ARGUMENT;

  char second[33];
  char encrypted[65];
  int rc = member_double_md5(second, rec.password_digest, int(rec.digest_length));
  // Each step runs only if the one before succeeded, so every outcome reaches the wipes below.
  if (rc == 0) rc = member_rsa(encrypted, second, object->rsa_modulus);
  if (rc == 0) {
    writer w(buffer + MEMBER_HEADER_SIZE, size - MEMBER_HEADER_SIZE);
    w.i16(uint16_t(MEMBER_CMD_LOGIN));
    w.text(rec.user_name, rec.user_name_length, 63);
    w.i8(0);
    w.i32(0);
    w.i8(rec.login_type);
    w.text(version);
    w.text(encrypted, 64, 64);
    w.text(rec.peer_id, rec.peer_id_length, sizeof rec.peer_id);
    w.text(second, 32, 32);
    rc = finish(buffer, size, w, length);
  }
  member_wipe(second, sizeof second);
  member_wipe(encrypted, sizeof encrypted);
  return rc;
}

int member_build_cmd_query_user_info(const member_session_key* key, const char* version, char* buffer,
                                     int32_t size, int32_t* length) {
  return build_session_cmd(MEMBER_CMD_USER_INFO, key, version, buffer, size, length);
}

int member_build_cmd_logout(const member_session_key* key, const char* version, char* buffer, int32_t size,
                            int32_t* length) {
  return build_session_cmd(MEMBER_CMD_LOGOUT, key, version, buffer, size, length);
}

int member_build_cmd_ping(const member_session_key* key, const char* version, char* buffer, int32_t size,
                          int32_t* length) {
  return build_session_cmd(MEMBER_CMD_PING, key, version, buffer, size, length);
}

int member_build_cmd_login_vip(uint64_t user_id, const char* version, char* buffer, int32_t size,
                               int32_t* length) {
  if (!version || !body_room(buffer, size, length)) return INVALID_ARGUMENT;
  writer w(buffer + MEMBER_HEADER_SIZE, size - MEMBER_HEADER_SIZE);
  w.i16(uint16_t(MEMBER_CMD_LOGIN_VIP));
  w.i64(user_id);
  w.i8(4);
  w.text(version);
  return finish(buffer, size, w, length);
}

int member_build_cmd_query_portal(const member_host* service_host, const member_server_addr* entry0,
                                  int32_t kind, const char* version, char* buffer, int32_t size,
                                  int32_t* length) {
  if (!service_host || !entry0 || !version || !body_room(buffer, size, length)) return INVALID_ARGUMENT;
  // The longest dotted form is 15 characters, so 16 bytes hold it with its terminator.
  char dotted[16];
  if (kx_inet_ntoa(entry0->ip, dotted, sizeof dotted) != 0) return INVALID_ARGUMENT;
  writer w(buffer + MEMBER_HEADER_SIZE, size - MEMBER_HEADER_SIZE);
  w.i16(uint16_t(MEMBER_CMD_PORTAL));
  w.i8(4);
  w.text(version);
  w.text(service_host->text, service_host->length, sizeof service_host->text);
  w.text(dotted);
  w.i16(entry0->port);
  w.i32(uint32_t(kind));
  return finish(buffer, size, w, length);
}

int member_parse_login_resp(const char* reply, int32_t length, member_session* session, uint8_t* result) {
  if (!reply || !session || !result) return INVALID_ARGUMENT;
  reader r = open_reply(reply, length);
  uint8_t res = 0;
  r.get(&res);
  if (r.rc) return kx::pass_up(r.rc);
  // A refusal by the server is a well-formed reply: the call returns 0, the session stays
  // unchanged and nothing after the result is read. Callers have to look at both values.
  if (res != 0) {
    *result = res;
    return 0;
  }
  // Fills a copy that starts from the current session, so a truncated reply changes nothing and
  // fields from other replies, such as the nickname, survive.
  member_session s = *session;
  r.get(&s.user_id);
  r.text(s.user_name, &s.user_name_length);
  r.get(&s.user_number);
  r.get(&s.name_flag);
  r.text(s.session_id, &s.session_id_length);
  int32_t skipped = 0;
  // Passes over a counted block: a count of 5 skips 5 bytes, a negative or overlong one fails.
  r.get(&skipped);
  r.skip(skipped);
  r.text(s.avatar_url, &s.avatar_url_length);
  if (r.rc) return kx::pass_up(r.rc);
  *session = s;
  *result = 0;
  return 0;
}

int member_parse_user_info_resp(const char* reply, int32_t length, member_session* session, uint8_t* result) {
  if (!reply || !session || !result) return INVALID_ARGUMENT;
  reader r = open_reply(reply, length);
  uint8_t res = 0;
  r.get(&res);
  if (r.rc) return kx::pass_up(r.rc);
  if (res != 0) {
    *result = res;
    return 0;
  }
  member_session s = *session;
  r.text(s.nickname, &s.nickname_length);
  r.get(&s.points);
  r.get(&s.level);
  r.get(&s.extra_value);
  r.get(&s.info_byte1);
  r.text(s.info_text1);
  r.text(s.info_text2);
  r.text(s.info_text3);
  r.get(&s.info_byte2);
  r.get(&s.info_byte3);
  r.get(&s.info_int1);
  r.get(&s.info_int2);
  r.text(s.info_text4);
  if (r.rc) return kx::pass_up(r.rc);
  *session = s;
  *result = 0;
  return 0;
}

int member_parse_ping_resp(const char* reply, int32_t length, member_ping_reply* out) {
  if (!reply || !out) return INVALID_ARGUMENT;
  reader r = open_reply(reply, length);
  member_ping_reply p{};
  r.get(&p.result);
  // Further fields are read only after a result of 0. Otherwise the call still succeeds, with just
  // result set and the rest of the record zero.
  if (r.rc == 0 && p.result == 0) {
    r.get(&p.value);
    r.get(&p.flag);
    r.text(p.text);
    r.get(&p.status);
  }
  if (r.rc) return kx::pass_up(r.rc);
  *out = p;
  return 0;
}

int member_parse_login_vip_resp(const char* reply, int32_t length, member_session* session, int16_t* result) {
  if (!reply || !session || !result) return INVALID_ARGUMENT;
  reader r = open_reply(reply, length);
  // The result is 16 bits wide here, while login and user info use one byte; reading the wrong
  // width would shift every later field.
  int16_t res = 0;
  r.get(&res);
  if (r.rc) return kx::pass_up(r.rc);
  if (res != 0) {
    *result = res;
    return 0;
  }
  member_session s = *session;
  r.get(&s.vip_flag);
  r.get(&s.vip_field);
  r.get(&s.vip_grade);
  r.get(&s.vip_int1);
  r.get(&s.vip_int2);
  r.text(s.vip_text1);
  r.text(s.vip_text2);
  r.get(&s.vip_byte1);
  r.get(&s.vip_byte2);
  r.get(&s.vip_int3);
  if (r.rc) return kx::pass_up(r.rc);
  *session = s;
  *result = 0;
  return 0;
}

int member_parse_portal_resp(const char* reply, int32_t length, member_server_addr* list, uint32_t* count) {
  if (!reply || !list || !count) return INVALID_ARGUMENT;
  reader r = open_reply(reply, length);
  int32_t n = 0;
  r.get(&n);
  // Every entry takes at least a count, one byte and a port.
  if (r.rc == 0 && (n < 0 || (n > 0 && r.left / 7 < (n < MEMBER_PORTAL_MAX ? n : MEMBER_PORTAL_MAX))))
    r.rc = BUFFER_TOO_SMALL;
  // Entries beyond MEMBER_PORTAL_MAX are ignored, not an error. The room check above uses the same
  // cap at 4 + 1 + 2 = 7 bytes each, so three entries need at least 21 bytes left.
  const int k = n < MEMBER_PORTAL_MAX ? n : MEMBER_PORTAL_MAX;
  // Collected aside so that a bad address or short reply midway leaves the caller's list
  // untouched.
  member_server_addr got[MEMBER_PORTAL_MAX] = {};
  for (int i = 0; i < k && r.rc == 0; ++i) {
    char dotted[32];
    uint32_t dotted_length = 0;
    // A width of 31 leaves the last byte of dotted free for the terminator added below.
    r.text(dotted, &dotted_length, 31);
    uint16_t port = 0;
    r.get(&port);
    if (r.rc) break;
    dotted[dotted_length] = '\0';
    if (kx_inet_aton(dotted, &got[i].ip) != 0) r.rc = KX_INET_ATON_FAILED;
    got[i].port = port;
  }
  if (r.rc) return kx::pass_up(r.rc);
  // Entry 0 stays as the caller had it; k entries go to 1..k, so list needs room for
  // MEMBER_PORTAL_MAX + 1 records. A count of 0 writes none.
  for (int i = 0; i < k; ++i) list[1 + i] = got[i];
  *count = uint32_t(k);
  return 0;
}
