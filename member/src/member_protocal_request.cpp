// The account client's requests: where each goes, how it travels (small HTTP
// POSTs of the task manager, completions re-posted to the hidden window), the
// server and portal fallbacks, and the avatar download.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "evm/build_em/ev_task_manager.h"
#include "member/src/member_interface.h"
#include "member/src/member_protocal_impl.h"
#include "member/src/member_protocal_interface.h"
#include "member/src/member_utility.h"
#include "runtime/common/utility.h"
#include "runtime/interface/file.h"
#include "toolkit/event/event.h"
#include "toolkit/window/window.h"

namespace {

// Filled by position in the order of member_evm_calls. The first two have the same signature, so
// swapping them would still compile.
const member_evm_calls kTaskManager = {
    evm_post_mini_file_to_url, evm_get_mini_file_from_url, evm_get_peerid,
    evm_settings_get_str_item, evm_settings_get_int_item,
};
const member_evm_calls* g_calls = &kTaskManager;

// One request from its start to the end of its reply handler. The transfer
// layer keeps pointers to the URL, body and reply until it calls back.
struct member_request {
  member_reply_handler handler;
  member_protocal_obj* object;
  uint32_t login_serial;  // 0 for requests outside a login
  char url[160];
  char* body;
  int32_t body_length;
  char* reply;
  int32_t result;
  uint32_t received;
};

// Also the destructor of the completion event, which owns the request once it is created; hence
// the void pointer. Accepts a request that is only partly built.
void free_request(void* param) {
  auto* r = static_cast<member_request*>(param);
  if (!r) return;
  if (r->body) {
    // The login body holds the password digests.
    member_wipe(r->body, size_t(r->body_length));
    std::free(r->body);
  }
  std::free(r->reply);
  delete r;
}

// Tells the steps of a login from ping, logout and the avatar by their handler. A new login step
// has to be listed here, or its replies would carry serial 0 and be handled even after the login
// had ended.
bool in_login(member_reply_handler h) {
  return h == member_protocal_impl_login_callback || h == member_protocal_impl_query_user_info_callback ||
         h == member_protocal_impl_login_vip_callback || h == member_protocal_impl_query_portal_callback ||
         h == member_protocal_impl_query_portal_vip_callback;
}

member_request* new_request(member_protocal_obj* object, member_reply_handler handler) {
  auto* r = new (std::nothrow) member_request{};
  if (!r) return nullptr;
  r->handler = handler;
  r->object = object;
  // The interface raises the serial before it sends, so the first login after init carries 1, not
  // the 0 that marks other requests.
  r->login_serial = object && in_login(handler) ? object->login_serial : 0;
  return r;
}

// Copies the URL and body into a request of their own, so the caller may wipe its buffer as soon
// as this returns. On a failure the request is already freed and no handler will run.
int send_url(const char* url, uint32_t time_out, const char* body, int32_t body_length, member_protocal_obj* object,
             member_reply_handler handler) {
  // Without the hidden window no reply could come back.
  if (!member_get_wnd() || !body || body_length <= 0 || !handler) return -1;
  member_request* r = new_request(object, handler);
  if (!r) return -1;
  std::snprintf(r->url, sizeof r->url, "%s", url);
  r->body = static_cast<char*>(std::malloc(size_t(body_length)));
  r->reply = static_cast<char*>(std::malloc(MEMBER_BUFFER_SIZE));
  if (!r->body || !r->reply) {
    free_request(r);
    return -1;
  }
  std::memcpy(r->body, body, size_t(body_length));
  r->body_length = body_length;

  evm_mini_http_param p{};
  p.url = r->url;
  p.url_length = uint32_t(std::strlen(r->url));
  p.send_data = r->body;
  p.send_length = uint32_t(body_length);
  p.recv_buffer = r->reply;
  p.recv_size = MEMBER_BUFFER_SIZE;
  p.callback = member_send_cmd_common_callback;
  p.user_data = reinterpret_cast<uintptr_t>(r);
  p.timeout_s = time_out;
  // After a 0 the request belongs to the completion callback and may already be finished on the
  // other thread, so r is not touched again. After a failure it is freed here, which relies on the
  // transfer layer not calling back for a post it refused.
  const int rc = g_calls->post_mini_file_to_url(&p);
  if (rc) free_request(r);
  return rc;
}

// Account commands go to the list entry in use, the main host while that is
// entry 0; the VIP login likewise over the VIP list.
int send_to_entry(const member_server_addr* list, uint32_t index, const member_host& host, uint16_t port,
                  uint32_t time_out, const char* body, int32_t length, member_protocal_obj* object,
                  member_reply_handler handler) {
  // Index 2 goes to list[2]; index 0 goes to host and port as long as entry 0 has no address.
  if (index != 0 || list[0].ip != 0)
    return member_send_cmd_by_ip(&list[index], time_out, body, length, object, handler);
  return member_send_cmd_by_host(host.text, port, time_out, body, length, object, handler);
}

// Bodies are built here (UI thread only), copied by the send, then wiped.
char g_scratch[MEMBER_BUFFER_SIZE];

// Clears the scratch buffer on every way out of a sender. The destructor runs after the return
// value has been worked out, so the send has copied the body by then.
struct scratch_wipe {
  ~scratch_wipe() { member_wipe(g_scratch, sizeof g_scratch); }
};

// Sends the first bytes of g_scratch, so the builder must have filled it just before. Whatever the
// transport's failure code, the caller sees -105.
int send_account(member_protocal_obj* o, int32_t length, member_reply_handler handler) {
  const int rc = send_to_entry(o->server_list, o->server_index, o->main_host, o->main_port, o->time_out, g_scratch,
                               length, o, handler);
  return rc ? MEMBER_START_FAILED : 0;
}

// Copies as many bytes as the key's field holds, so that field must not be larger than the
// session's 64 bytes.
member_session_key key_of(const member_session& s) {
  member_session_key key{};
  key.user_id = s.user_id;
  std::memcpy(key.session_id, s.session_id, sizeof key.session_id);
  key.session_id_length = s.session_id_length;
  return key;
}

// Ends the login with a code and no session. The serial goes up, so replies still outstanding are
// dropped: requests sent under 5 then find 6.
void end_login(int code) { member_protocal_interface_login_resp_impl(code, nullptr); }

// After a login or user-info reply that failed or named another server.
void server_fallback(member_protocal_obj* o) {
  // Count 1 with index 0 means that no portal list is in use, so the portal is asked for one. With
  // three portal entries the count is 4 and the index starts at 1: failures move it to 2 and 3,
  // and the next makes it 4, which ends the login with -103.
  if (o->server_count == 1 && o->server_index == 0) {
    if (member_protocal_impl_query_portal(o)) end_login(MEMBER_START_FAILED);
    return;
  }
  if (++o->server_index >= o->server_count) {
    // The list is used up: the next login starts at the main host again.
    o->server_count = 1;
    o->server_index = 0;
    end_login(MEMBER_NO_SERVER);
    return;
  }
  // The whole login is sent again, even when it was the user-info request that failed.
  if (member_protocal_impl_login(o)) end_login(MEMBER_START_FAILED);
}

// The same walk over the VIP list, but only the VIP login is repeated: the account login stands,
// and a user-info reply already taken still counts.
void vip_fallback(member_protocal_obj* o) {
  if (o->vip_server_count == 1 && o->vip_server_index == 0) {
    if (member_protocal_impl_query_portal_vip(o)) end_login(MEMBER_START_FAILED);
    return;
  }
  if (++o->vip_server_index >= o->vip_server_count) {
    o->vip_server_count = 1;
    o->vip_server_index = 0;
    end_login(MEMBER_NO_SERVER);
    return;
  }
  if (member_protocal_impl_login_vip(o)) end_login(MEMBER_START_FAILED);
}

// The login is reported once both the VIP and the user-info replies are in,
// so that the account information is whole whichever came first; the avatar
// is fetched after.
void complete_login(member_protocal_obj* o) {
  // Called after each of the two replies. If the VIP reply comes first, info_done is still 0 and
  // this returns; the user-info reply then finishes the login.
  if (!o->login_active || !o->vip_done || !o->info_done) return;
  member_protocal_interface_login_resp_impl(0, &o->session);
  // A refusal, such as an account without an http avatar URL, goes to the avatar report as -105;
  // the login itself has already been reported as successful.
  if (member_protocal_impl_query_icon(o)) member_protocal_interface_query_icon_resp(MEMBER_START_FAILED, nullptr);
}

// Portal replies: entries 1 to k of the list, then the first of them.
bool take_portal_list(const char* reply, int32_t length, member_server_addr* list, uint32_t* count,
                      uint32_t* index) {
  // A parse failure or an empty list ends the login here, so on false the callers only have to
  // return. For k = 3 the count becomes 4, entry 0 included, and index 1 picks the first portal
  // entry.
  uint32_t k = 0;
  const int rc = member_parse_portal_resp(reply, length, list, &k);
  if (rc) {
    end_login(rc);
    return false;
  }
  if (k == 0) {
    end_login(MEMBER_NO_SERVER);
    return false;
  }
  *count = k + 1;
  *index = 1;
  return true;
}

void read_host(const char* key, const char* fallback, member_host* out) {
  char value[256];
  std::snprintf(value, sizeof value, "%s", fallback);
  // Written again so that the result does not depend on what a failed read left in value.
  if (g_calls->settings_get_str_item(key, value) != 0) std::snprintf(value, sizeof value, "%s", fallback);
  size_t n = strnlen(value, sizeof value);
  // Empty stays empty (the service is not used); too long for its field is
  // not a host we can name.
  if (n >= sizeof out->text) {
    std::snprintf(value, sizeof value, "%s", fallback);
    n = std::strlen(value);
  }
  std::memset(out, 0, sizeof *out);
  std::memcpy(out->text, value, n);
  out->length = uint32_t(n);
}

void read_port(const char* key, uint16_t fallback, uint16_t* out) {
  int32_t value = fallback;
  // The range is checked before the narrowing to 16 bits, which would turn 70000 into 4464. Such a
  // value, like 0 or a failed read, gives the fallback.
  if (g_calls->settings_get_int_item(key, &value) != 0 || value < 1 || value > 65535) value = fallback;
  *out = uint16_t(value);
}

bool is_http_url(const char* url, uint32_t length) {
  // At least one character must follow the scheme, so 8 is the shortest length accepted. An https
  // address differs at the fifth character and is refused.
  return length > 7 && strncasecmp(url, "http://", 7) == 0;
}

std::string dir_of(const member_session& s) { return std::string(s.storage_dir, s.storage_dir_length); }

}  // namespace

const member_evm_calls& member_evm() { return *g_calls; }
// Keeps the pointer, not a copy, so a test's table must live until it is replaced or null is
// passed.
void member_set_evm_calls_for_test(const member_evm_calls* calls) { g_calls = calls ? calls : &kTaskManager; }

// ---- transport ----

int member_send_cmd_by_host(const char* host, uint16_t port, uint32_t time_out, const char* body,
                            int32_t body_length, member_protocal_obj* object, member_reply_handler handler) {
  if (!host) return -1;
  if (!*host) {
    // An empty host setting means the service is not used: the request fails
    // as a transfer would, without leaving the process.
    if (!member_get_wnd() || !handler) return -1;
    member_request* r = new_request(object, handler);
    if (!r) return -1;
    // Completes the request on the spot with result -1, so the failure comes back as an event and
    // the usual fallback runs from there, not inside the sender.
    member_send_cmd_common_callback(reinterpret_cast<uintptr_t>(r), -1, nullptr, 0, nullptr, 0);
    return 0;
  }
  char url[128];
  const int n = std::snprintf(url, sizeof url, "http://%s:%u", host, unsigned(port));
  // A name that does not fit is refused, since a cut one would name another host. The scheme takes
  // 7 characters and a colon with a five-digit port 6, which leaves 114 for the host.
  if (n < 0 || n >= int(sizeof url)) return -1;
  return send_url(url, time_out, body, body_length, object, handler);
}

int member_send_cmd_by_ip(const member_server_addr* entry, uint32_t time_out, const char* body, int32_t body_length,
                          member_protocal_obj* object, member_reply_handler handler) {
  if (!entry) return -1;
  char dotted[16];
  if (kx_inet_ntoa(entry->ip, dotted, sizeof dotted) != 0) return -1;
  return member_send_cmd_by_host(dotted, entry->port, time_out, body, body_length, object, handler);
}

int32_t member_send_cmd_common_callback(uintptr_t user_data, int32_t result, void*, uint32_t received,
                                        const evm_http_header*, uint32_t) {
  // Works on the request alone and leaves the protocol object to the UI thread. After a successful
  // post the event owns the request, which may be gone before this returns.
  auto* r = reinterpret_cast<member_request*>(user_data);
  if (!r) return 0;
  r->result = result;
  r->received = received > uint32_t(MEMBER_BUFFER_SIZE) ? uint32_t(MEMBER_BUFFER_SIZE) : received;
  WINDOW* wnd = member_get_wnd();
  EVENT* e = wnd ? create_event(&wnd->widget, MEMBER_EVENT_TRANSFER, r, free_request) : nullptr;
  if (!e) {
    free_request(r);
    return 0;
  }
  // A refused post leaves the event with us; destroying it frees the request.
  if (post_event(e) != 0) destroy_event(e);
  return 0;
}

int member_send_cmd_common_callback_change_handler(WIDGET*, int, void* param, int*) {
  // The event still owns the request, so nothing is freed here, and a handler must not keep the
  // reply pointer.
  auto* r = static_cast<member_request*>(param);
  if (!r || !r->handler) return 0;
  const member_reply_handler handler = r->handler;
  // Cleared before the call, so the same event delivered again finds nothing to run.
  r->handler = nullptr;
  // A reply of a login that has ended since is dropped.
  if (r->login_serial != 0 && (!r->object || r->login_serial != r->object->login_serial)) return 0;
  handler(r->object, r->result, r->reply, int32_t(r->received));
  return 0;
}

// ---- init ----

int member_protocal_impl_init(member_protocal_obj* o, const char* directory, uint32_t directory_length,
                              uint32_t time_out) {
  if (!o || !directory || directory_length < 2) return 1624;
  // A NUL before directory_length ends the name early. The longest accepted is 510 bytes, which
  // with the slash and the terminator fills the 512-byte field.
  const size_t n = strnlen(directory, directory_length);
  // Room for the '/' and the terminator; a cut path would name another place.
  if (n < 2 || n + 2 > sizeof o->session.storage_dir) return 1624;

  *o = member_protocal_obj{};
  read_host("member.main_server_host", MEMBER_DEFAULT_MAIN_HOST, &o->main_host);
  read_port("member.main_server_port", 80, &o->main_port);
  read_host("member.portal_server_host", MEMBER_DEFAULT_PORTAL_HOST, &o->portal_host);
  read_port("member.portal_server_port", 80, &o->portal_port);
  read_host("member.vip_main_server_host", MEMBER_DEFAULT_VIP_HOST, &o->vip_host);
  read_port("member.vip_main_server_port", 8001, &o->vip_port);
  read_host("member.vip_portal_server_host", MEMBER_DEFAULT_PORTAL_HOST, &o->vip_portal_host);
  read_port("member.vip_portal_server_port", 80, &o->vip_portal_port);
  // The senders need the index to be below the count, so even with no list the count is 1, for the
  // configured host.
  o->server_count = 1;
  o->server_index = 0;
  o->vip_server_count = 1;
  o->vip_server_index = 0;
  o->time_out = time_out;

  // No built-in key: without a well-formed one every login is refused.
  char modulus[256] = "";
  // With exactly 32 characters the 33 bytes copied include the terminator; a failed read or
  // another length leaves the field empty.
  if (g_calls->settings_get_str_item("member.rsa_modulus", modulus) == 0 && strnlen(modulus, sizeof modulus) == 32)
    std::memcpy(o->rsa_modulus, modulus, 33);

  member_session& s = o->session;
  std::memcpy(s.storage_dir, directory, n);
  // The object was zeroed above, so the text stays terminated without writing a NUL: "/a" of
  // length 2 becomes "/a/" of length 3.
  if (s.storage_dir[n - 1] != '/') s.storage_dir[n] = '/';
  s.storage_dir_length = uint32_t(std::strlen(s.storage_dir));
  return kx_ensure_path_exist(s.storage_dir);
}

// ---- senders ----

int member_protocal_impl_login(member_protocal_obj* o) {
  // Leaves the serial alone: the interface raises it for a new login, while the fallbacks call
  // this again within the same one and need its replies accepted.
  if (!o) return 1624;
  if (o->server_index >= o->server_count) return MEMBER_NO_SERVER;
  scratch_wipe wipe;
  int32_t length = 0;
  if (int rc = member_build_cmd_login(o, member_get_version(), g_scratch, sizeof g_scratch, &length)) return rc;
  return send_account(o, length, member_protocal_impl_login_callback);
}

int member_protocal_impl_query_user_info(member_protocal_obj* o) {
  if (!o) return 1624;
  if (o->server_index >= o->server_count) return MEMBER_NO_SERVER;
  scratch_wipe wipe;
  // The user id and session id come from the login reply, so this has to follow one that was
  // parsed with result 0.
  const member_session_key key = key_of(o->session);
  int32_t length = 0;
  if (int rc = member_build_cmd_query_user_info(&key, member_get_version(), g_scratch, sizeof g_scratch, &length))
    return rc;
  return send_account(o, length, member_protocal_impl_query_user_info_callback);
}

int member_protocal_impl_login_vip(member_protocal_obj* o) {
  if (!o) return 1624;
  if (o->vip_server_index >= o->vip_server_count) return MEMBER_NO_SERVER;
  scratch_wipe wipe;
  int32_t length = 0;
  if (int rc = member_build_cmd_login_vip(o->session.user_id, member_get_version(), g_scratch, sizeof g_scratch,
                                          &length))
    return rc;
  const int rc = send_to_entry(o->vip_server_list, o->vip_server_index, o->vip_host, o->vip_port,
                               MEMBER_VIP_TIME_OUT, g_scratch, length, o, member_protocal_impl_login_vip_callback);
  return rc ? MEMBER_START_FAILED : 0;
}

// Portal requests always go to the portal host: the list they fill is not
// where a portal is to be found.
int member_protocal_impl_query_portal(member_protocal_obj* o) {
  if (!o) return 1624;
  scratch_wipe wipe;
  int32_t length = 0;
  // A portal that is not used fails at once, whatever it would be asked.
  if (o->portal_host.length == 0) return member_send_cmd_by_host("", 0, 0, nullptr, 0, o, member_protocal_impl_query_portal_callback) ? MEMBER_START_FAILED : 0;
  // A portal reply is stored from entry 1 on, so it does not change the entry 0 sent here.
  if (int rc = member_build_cmd_query_portal(&o->main_host, &o->server_list[0], MEMBER_PORTAL_ACCOUNT,
                                             member_get_version(), g_scratch, sizeof g_scratch, &length))
    return rc;
  const int rc = member_send_cmd_by_host(o->portal_host.text, o->portal_port, o->time_out, g_scratch, length, o,
                                         member_protocal_impl_query_portal_callback);
  return rc ? MEMBER_START_FAILED : 0;
}

int member_protocal_impl_query_portal_vip(member_protocal_obj* o) {
  if (!o) return 1624;
  scratch_wipe wipe;
  int32_t length = 0;
  // A portal that is not used fails at once, whatever it would be asked.
  if (o->vip_portal_host.length == 0) return member_send_cmd_by_host("", 0, 0, nullptr, 0, o, member_protocal_impl_query_portal_vip_callback) ? MEMBER_START_FAILED : 0;
  if (int rc = member_build_cmd_query_portal(&o->vip_host, &o->vip_server_list[0], MEMBER_PORTAL_VIP,
                                             member_get_version(), g_scratch, sizeof g_scratch, &length))
    return rc;
  const int rc = member_send_cmd_by_host(o->vip_portal_host.text, o->vip_portal_port, o->time_out, g_scratch, length,
                                         o, member_protocal_impl_query_portal_vip_callback);
  return rc ? MEMBER_START_FAILED : 0;
}

int member_protocal_impl_ping(member_protocal_obj* o, const member_session_key* key) {
  // Goes to the server the last login settled on, with the caller's key instead of the one in the
  // session.
  if (!o || !key) return 1624;
  if (o->server_index >= o->server_count) return MEMBER_NO_SERVER;
  scratch_wipe wipe;
  int32_t length = 0;
  if (int rc = member_build_cmd_ping(key, member_get_version(), g_scratch, sizeof g_scratch, &length)) return rc;
  return send_account(o, length, member_protocal_impl_ping_callback);
}

int member_protocal_impl_logout(member_protocal_obj* o, const member_session_key* key) {
  if (!o || !key) return 1624;
  if (o->server_index >= o->server_count) return MEMBER_NO_SERVER;
  scratch_wipe wipe;
  int32_t length = 0;
  if (int rc = member_build_cmd_logout(key, member_get_version(), g_scratch, sizeof g_scratch, &length)) return rc;
  return send_account(o, length, member_protocal_impl_logout_callback);
}

int member_get_icon_file_name(const member_session* s, char* out, int size) {
  if (!s || !out || size <= 0) return -1;
  // The id is unsigned in the session but printed as signed: 18446744073709551615 gives "-1.jpg".
  // snprintf returns the length it needed, so n >= size means that the name was cut.
  const int n = std::snprintf(out, size_t(size), "%lld.jpg", static_cast<long long>(s->user_id));
  return n > 0 && n < size ? n : -1;
}

int member_protocal_impl_query_icon(member_protocal_obj* o) {
  if (!o) return 1624;
  const member_session& s = o->session;
  // Only a plain http URL: the picture is fetched from where the server says.
  if (!is_http_url(s.avatar_url, s.avatar_url_length) || s.storage_dir_length > 255) return 1624;
  char name[64];
  const int n = member_get_icon_file_name(&s, name, sizeof name);
  // Room for ".tmp" and its terminator. The longest name, a 20-character id with ".jpg", has 24
  // characters and becomes 28.
  if (n < 0 || n + 4 >= int(sizeof name)) return 1624;
  std::memcpy(name + n, ".tmp", 5);
  if (!member_get_wnd()) return MEMBER_START_FAILED;

  member_request* r = new_request(o, member_protocal_impl_query_icon_callback);
  if (!r) return MEMBER_START_FAILED;
  std::memcpy(r->url, s.avatar_url, s.avatar_url_length);
  evm_mini_http_param p{};
  p.url = r->url;
  p.url_length = s.avatar_url_length;
  // The download goes to the ".tmp" name and gets its final one only in the callback, so a broken
  // transfer does not replace an earlier picture.
  p.to_file = 1;
  std::memcpy(p.dir, s.storage_dir, s.storage_dir_length);
  p.dir_length = s.storage_dir_length;
  std::memcpy(p.name, name, size_t(n) + 4);
  p.name_length = uint32_t(n) + 4;
  p.callback = member_send_cmd_common_callback;
  p.user_data = reinterpret_cast<uintptr_t>(r);
  if (g_calls->get_mini_file_from_url(&p) != 0) {
    free_request(r);
    return MEMBER_START_FAILED;
  }
  return 0;
}

// ---- reply handlers ----

void member_protocal_impl_login_callback(member_protocal_obj* o, int32_t result, char* reply, int32_t length) {
  // Only a failed transfer and results 6 and 8 move on to another server. A malformed reply or
  // another result, such as 2, ends the login with that code.
  if (result != 0) {
    server_fallback(o);
    return;
  }
  uint8_t res = 0;
  if (int rc = member_parse_login_resp(reply, length, &o->session, &res)) {
    end_login(rc);
    return;
  }
  if (res == 6 || res == 8) {
    server_fallback(o);
    return;
  }
  if (res != 0) {
    end_login(res);
    return;
  }
  // Cleared again because this may be a repeat after a fallback, with a flag left over from the
  // earlier server.
  o->vip_done = 0;
  o->info_done = 0;
  // The parse above has stored the user id and session id that these two need. If the VIP login
  // goes out but the user-info request does not, end_login raises the serial and the VIP reply is
  // dropped.
  if (member_protocal_impl_login_vip(o) != 0 || member_protocal_impl_query_user_info(o) != 0)
    end_login(MEMBER_START_FAILED);
}

void member_protocal_impl_query_user_info_callback(member_protocal_obj* o, int32_t result, char* reply,
                                                   int32_t length) {
  if (result != 0) {
    server_fallback(o);
    return;
  }
  uint8_t res = 0;
  if (int rc = member_parse_user_info_resp(reply, length, &o->session, &res)) {
    end_login(rc);
    return;
  }
  // The next server is sent the login first, and its reply fills the session afresh before user
  // info is asked for again.
  if (res == 6 || res == 8) {
    server_fallback(o);
    return;
  }
  if (res != 0) {
    end_login(res);
    return;
  }
  o->info_done = 1;
  complete_login(o);
}

void member_protocal_impl_login_vip_callback(member_protocal_obj* o, int32_t result, char* reply, int32_t length) {
  // Here only a failed transfer moves on to another server; a result other than 0, 6 and 8
  // included, ends the whole login.
  if (result != 0) {
    vip_fallback(o);
    return;
  }
  int16_t res = 0;
  if (int rc = member_parse_login_vip_resp(reply, length, &o->session, &res)) {
    end_login(rc);
    return;
  }
  if (res != 0) {
    end_login(res);
    return;
  }
  o->vip_done = 1;
  complete_login(o);
}

void member_protocal_impl_query_portal_callback(member_protocal_obj* o, int32_t result, char* reply, int32_t length) {
  if (result != 0) {
    end_login(MEMBER_NO_SERVER);
    return;
  }
  // The login now goes to entry 1. If that fails too, server_fallback walks the rest of the list
  // without asking the portal again.
  if (!take_portal_list(reply, length, o->server_list, &o->server_count, &o->server_index)) return;
  if (member_protocal_impl_login(o)) end_login(MEMBER_START_FAILED);
}

void member_protocal_impl_query_portal_vip_callback(member_protocal_obj* o, int32_t result, char* reply,
                                                    int32_t length) {
  if (result != 0) {
    end_login(MEMBER_NO_SERVER);
    return;
  }
  if (!take_portal_list(reply, length, o->vip_server_list, &o->vip_server_count, &o->vip_server_index)) return;
  if (member_protocal_impl_login_vip(o)) end_login(MEMBER_START_FAILED);
}

void member_protocal_impl_ping_callback(member_protocal_obj*, int32_t result, char* reply, int32_t length) {
  // A ping does not switch servers: a failed transfer is reported as -103, whatever the
  // transport's own code was.
  if (result != 0) {
    member_protocal_interface_ping_resp(MEMBER_NO_SERVER, nullptr);
    return;
  }
  member_ping_reply p{};
  if (int rc = member_parse_ping_resp(reply, length, &p)) {
    member_protocal_interface_ping_resp(rc, nullptr);
    return;
  }
  // The reply lives on this stack frame, so the receiver must copy what it wants to keep.
  member_protocal_interface_ping_resp(p.result, &p);
}

void member_protocal_impl_logout_callback(member_protocal_obj*, int32_t, char*, int32_t) {
  // Reported whatever the transfer brought; a failed logout is neither retried nor told apart.
  member_protocal_interface_logout_resp();
}

void member_protocal_impl_query_icon_callback(member_protocal_obj* o, int32_t result, char*, int32_t length) {
  member_session& s = o->session;
  char name[64];
  const int n = member_get_icon_file_name(&s, name, sizeof name);
  const std::string dir = dir_of(s);
  const std::string tmp = dir + name + ".tmp";
  // The ".tmp" file is deleted so that no partial download stays behind. Transfer and rename
  // failures are both reported as -103.
  if (result != 0 || n < 0) {
    kx_delete_file(tmp.c_str());
    member_protocal_interface_query_icon_resp(MEMBER_NO_SERVER, nullptr);
    return;
  }
  // rename replaces an older picture in one step.
  const std::string final_path = dir + name;
  if (std::rename(tmp.c_str(), final_path.c_str()) != 0) {
    kx_delete_file(tmp.c_str());
    member_protocal_interface_query_icon_resp(MEMBER_NO_SERVER, nullptr);
    return;
  }
  // Set only after the rename, so avatar_file names a picture already in place. The clearing
  // removes the rest of a longer earlier name.
  std::memset(s.avatar_file, 0, sizeof s.avatar_file);
  std::memcpy(s.avatar_file, name, size_t(n));
  s.avatar_file_length = uint32_t(n);
  s.avatar_size = uint32_t(length);
  member_protocal_interface_query_icon_resp(0, &s);
}
