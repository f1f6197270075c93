#pragma once
// The account service's binary protocol: an 18-byte little-endian header, then
// the i16 command and its fields. A text field is an i32 byte count and that
// many bytes. Requests are built into the caller's buffer; replies are parsed
// into the protocol object's session, every text bounded by its field.
#include <atomic>
#include <cstdint>

#include "evm/download_manager/mini_task.h"
#include "member/src/member_impl.h"

constexpr int32_t MEMBER_HEADER_SIZE = 18;
constexpr int32_t MEMBER_BUFFER_SIZE = 16384;
constexpr int32_t MEMBER_HEADER_MAGIC = 100;
constexpr int MEMBER_SERVER_LIST_SIZE = 17;  // entry 0 stands for the configured host
constexpr int MEMBER_PORTAL_MAX = 16;

// Commands.
constexpr int16_t MEMBER_CMD_LOGIN = 1;
constexpr int16_t MEMBER_CMD_USER_INFO = 3;
constexpr int16_t MEMBER_CMD_LOGOUT = 9;
constexpr int16_t MEMBER_CMD_PING = 17;
constexpr int16_t MEMBER_CMD_LOGIN_VIP = 19;
constexpr int16_t MEMBER_CMD_PORTAL = 23;
// Service kinds of the portal command.
constexpr int32_t MEMBER_PORTAL_ACCOUNT = 3;
constexpr int32_t MEMBER_PORTAL_VIP = 4;

struct member_server_addr {
  uint32_t ip;  // network byte order, 0 when empty
  uint16_t port;
};

struct member_text64 {
  char text[64];
  uint32_t length;
};
struct member_text32 {
  char text[32];
  uint32_t length;
};

struct member_session {
  // login reply
  uint64_t user_id;
  char user_name[64];
  uint32_t user_name_length;
  uint64_t user_number;
  uint8_t name_flag;
  char session_id[64];
  uint32_t session_id_length;
  char avatar_url[128];
  uint32_t avatar_url_length;
  // user-info reply
  char nickname[64];
  uint32_t nickname_length;
  int32_t points;
  uint8_t level;
  int32_t extra_value;
  uint8_t info_byte1;
  member_text32 info_text1, info_text2, info_text3;
  uint8_t info_byte2, info_byte3;
  int32_t info_int1, info_int2;
  member_text64 info_text4;
  // VIP login reply
  uint8_t vip_flag;
  int32_t vip_field;
  uint16_t vip_grade;
  int32_t vip_int1, vip_int2;
  member_text64 vip_text1;
  member_text32 vip_text2;
  uint8_t vip_byte1, vip_byte2;
  int32_t vip_int3;
  // init and avatar
  char storage_dir[512];
  uint32_t storage_dir_length;
  char avatar_file[64];
  uint32_t avatar_file_length;
  uint32_t avatar_size;
};

// What a ping reply carries besides its result.
struct member_ping_reply {
  uint8_t result;
  uint64_t value;
  uint8_t flag;
  member_text32 text;
  uint8_t status;  // 0 fine, 1 logged in elsewhere, 2 session gone
};

struct member_host {
  char text[128];
  uint32_t length;
};

// The protocol object (one instance, g_member).
struct member_protocal_obj {
  member_host main_host;
  uint16_t main_port;
  member_host portal_host;
  uint16_t portal_port;
  uint32_t server_count;
  uint32_t server_index;
  member_server_addr server_list[MEMBER_SERVER_LIST_SIZE];
  member_host vip_host;
  uint16_t vip_port;
  member_host vip_portal_host;
  uint16_t vip_portal_port;
  uint32_t vip_server_count;
  uint32_t vip_server_index;
  member_server_addr vip_server_list[MEMBER_SERVER_LIST_SIZE];
  uint32_t time_out;
  // The account service's RSA public modulus, 32 hexadecimal digits and a NUL
  // (the setting "member.rsa_modulus").
  char rsa_modulus[33];
  member_login_record login_record;
  member_session session;
  // The login under way: its number (raised when one starts and when it ends,
  // so that a late reply of an earlier login is dropped) and which of the VIP
  // and user-info replies have completed it.
  uint32_t login_serial;
  uint8_t login_active;
  uint8_t vip_done;
  uint8_t info_done;
};

extern member_protocal_obj g_member;

struct member_cmd_header {
  int32_t magic;
  int32_t seq;
  int32_t length;
  int32_t reserved1;
  int16_t reserved2;
};

// Builders write a whole command (header and body) at the start of `buffer`
// and its size to *length. They return 0; 1624 for an empty text field or a
// missing argument; 1424 when the buffer is too small. A command that fails
// takes no sequence number.

// Writes the header of a body of `body_length` bytes, taking the next
// sequence number.
int member_build_cmd_common_header(char* buffer, int32_t size, int32_t body_length);
// Reads the 18 header bytes (not checked); 1424 when fewer remain.
int member_parse_cmd_common_header(const char** cursor, int32_t* remaining, member_cmd_header* out);

// Login: the user name, the login type and the two password fields made from
// the record's first digest with the object's RSA modulus.
int member_build_cmd_login(const member_protocal_obj* object, const char* version, char* buffer, int32_t size,
                           int32_t* length);
// User info (3), logout (9) and ping (17): the session key and the version.
int member_build_cmd_query_user_info(const member_session_key* key, const char* version, char* buffer,
                                     int32_t size, int32_t* length);
int member_build_cmd_logout(const member_session_key* key, const char* version, char* buffer, int32_t size,
                            int32_t* length);
int member_build_cmd_ping(const member_session_key* key, const char* version, char* buffer, int32_t size,
                          int32_t* length);
int member_build_cmd_login_vip(uint64_t user_id, const char* version, char* buffer, int32_t size,
                               int32_t* length);
// Portal (23): the service's host name, list entry 0 (dotted address and
// port) and the service kind.
int member_build_cmd_query_portal(const member_host* service_host, const member_server_addr* entry0,
                                  int32_t kind, const char* version, char* buffer, int32_t size,
                                  int32_t* length);

// Reply parsers: 0 with the server's result in *result (fields stored only
// when it is 0); 1424 when the reply is too short for its fields, a text is
// longer than its field or a count exceeds what is left; 1624 for missing
// arguments. A failed parse leaves the session as it was.
int member_parse_login_resp(const char* reply, int32_t length, member_session* session, uint8_t* result);
int member_parse_user_info_resp(const char* reply, int32_t length, member_session* session, uint8_t* result);
int member_parse_ping_resp(const char* reply, int32_t length, member_ping_reply* out);
int member_parse_login_vip_resp(const char* reply, int32_t length, member_session* session, int16_t* result);
// Portal reply into list entries 1 to k, k = min(n, 16), written to *count
// (0 for an empty list, which the caller must treat as a failure). 1924 for
// an address that does not parse. The list is left as it was on failure.
int member_parse_portal_resp(const char* reply, int32_t length, member_server_addr* list, uint32_t* count);

namespace member_detail {
// The next sequence number a header will take; tests reset it to reproduce
// the numbering of a fresh process.
uint32_t peek_seq();
void set_seq_for_test(uint32_t next);
}  // namespace member_detail

// ---- requests, transport and server selection ----

constexpr uint32_t MEMBER_TIME_OUT = 30;      // seconds, every request but the VIP login
constexpr uint32_t MEMBER_VIP_TIME_OUT = 8;   // the VIP login
constexpr int32_t MEMBER_EVENT_TRANSFER = 2279;  // a transfer's completion, on the hidden window

// Codes of the client itself.
constexpr int MEMBER_NO_SERVER = -103;    // no server left, or a portal could not be reached
constexpr int MEMBER_START_FAILED = -105; // a request could not be started
constexpr int MEMBER_NOT_ALLOWED = -106;
constexpr int MEMBER_KICKED = -107;
constexpr int MEMBER_TIMED_OUT = -108;

// The task manager's calls that the account client makes. Tests replace them
// with a loopback transport and settings of their own; null restores the task
// manager's.
struct member_evm_calls {
  int32_t (*post_mini_file_to_url)(evm_mini_http_param* param);
  int32_t (*get_mini_file_from_url)(evm_mini_http_param* param);
  const char* (*get_peerid)();
  int32_t (*settings_get_str_item)(const char* key, char* value);
  int32_t (*settings_get_int_item)(const char* key, int32_t* value);
};
const member_evm_calls& member_evm();
void member_set_evm_calls_for_test(const member_evm_calls* calls);

// Built-in hosts: reserved names that never resolve, so that nothing is
// contacted until the settings name the services.
constexpr const char* MEMBER_DEFAULT_MAIN_HOST = "account.invalid";
constexpr const char* MEMBER_DEFAULT_PORTAL_HOST = "account-portal.invalid";
constexpr const char* MEMBER_DEFAULT_VIP_HOST = "account-vip.invalid";

// Reply handlers: (object, transfer result, reply, reply length), on the UI
// thread. The reply belongs to the transport, which frees it afterwards.
typedef void (*member_reply_handler)(member_protocal_obj* object, int32_t result, char* reply, int32_t length);

// Clears the object, reads the hosts, ports and RSA modulus from the settings,
// copies the storage directory (a '/' appended) and creates it. 1624 without
// object or directory, a directory length below 2 or a directory too long for
// its field; the directory's creation failure.
int member_protocal_impl_init(member_protocal_obj* object, const char* directory, uint32_t directory_length,
                              uint32_t time_out);

// Senders: 0 when the transfer started; 1624 without object; -103 with no
// server left; the builder's failure; -105 when the transfer did not start.
int member_protocal_impl_login(member_protocal_obj* object);
int member_protocal_impl_query_user_info(member_protocal_obj* object);
int member_protocal_impl_login_vip(member_protocal_obj* object);
int member_protocal_impl_query_portal(member_protocal_obj* object);
int member_protocal_impl_query_portal_vip(member_protocal_obj* object);
int member_protocal_impl_ping(member_protocal_obj* object, const member_session_key* key);
int member_protocal_impl_logout(member_protocal_obj* object, const member_session_key* key);
// The avatar into "<user id>.jpg.tmp" in the storage directory, from an http
// URL only; 1624 for another scheme or no URL.
int member_protocal_impl_query_icon(member_protocal_obj* object);

void member_protocal_impl_login_callback(member_protocal_obj* object, int32_t result, char* reply, int32_t length);
void member_protocal_impl_query_user_info_callback(member_protocal_obj* object, int32_t result, char* reply,
                                                   int32_t length);
void member_protocal_impl_login_vip_callback(member_protocal_obj* object, int32_t result, char* reply,
                                             int32_t length);
void member_protocal_impl_query_portal_callback(member_protocal_obj* object, int32_t result, char* reply,
                                                int32_t length);
void member_protocal_impl_query_portal_vip_callback(member_protocal_obj* object, int32_t result, char* reply,
                                                    int32_t length);
void member_protocal_impl_ping_callback(member_protocal_obj* object, int32_t result, char* reply, int32_t length);
void member_protocal_impl_logout_callback(member_protocal_obj* object, int32_t result, char* reply, int32_t length);
void member_protocal_impl_query_icon_callback(member_protocal_obj* object, int32_t result, char* reply,
                                              int32_t length);

// The user id in signed decimal and ".jpg", zero-terminated; its length, or
// -1 when it does not fit.
int member_get_icon_file_name(const member_session* session, char* out, int size);

// One POST of `body` (copied: each request owns its body until its reply has
// been handled) to "http://host:port" or to a list entry's address. 0, or the
// transfer layer's failure.
int member_send_cmd_by_host(const char* host, uint16_t port, uint32_t time_out, const char* body,
                            int32_t body_length, member_protocal_obj* object, member_reply_handler handler);
int member_send_cmd_by_ip(const member_server_addr* entry, uint32_t time_out, const char* body, int32_t body_length,
                          member_protocal_obj* object, member_reply_handler handler);
// Task manager's thread: posts the completion as event 2279 to the hidden window.
int32_t member_send_cmd_common_callback(uintptr_t user_data, int32_t result, void* reply, uint32_t received,
                                        const evm_http_header* header, uint32_t sent);
// UI thread: runs the reply handler of a completed transfer.
struct WIDGET;
int member_send_cmd_common_callback_change_handler(WIDGET* window, int event_id, void* param, int* stop);
