#pragma once
// The account service's binary protocol: an 18-byte little-endian header, then
// the i16 command and its fields. A text field is an i32 byte count and that
// many bytes. Requests are built into the caller's buffer; replies are parsed
// into the protocol object's session, every text bounded by its field.
#include <atomic>
#include <cstdint>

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
