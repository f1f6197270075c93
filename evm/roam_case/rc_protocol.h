#pragma once
// The cloud-storage service's documents: the request builders, the body
// coding (gzip, then AES-128 per 16-byte block under the MD5 of the session
// key text) and the reply parsers.
#include <cstdint>

#include "evm/roam_case/rc_action.h"

// The client's base record, handed to the request builders.
struct rc_base {
  uint64_t user_id;
  char session_id[64];
  char device[64];
  char peer_id[20];
  char device_name[64];
};

constexpr int RC_ERR_STATE = 106497;
constexpr int RC_ERR_NOT_IN_LIST = 106498;
constexpr int RC_ERR_PATH_TOO_LONG = 106499;
constexpr int RC_ERR_IS_DIR = 106500;
constexpr int RC_ERR_BAD_REPLY = 106502;
constexpr int RC_ERR_NO_STATUS = 106503;
constexpr int RC_ERR_EMPTY_ATTR = 106504;
constexpr int RC_ERR_GZIP = 106509;
constexpr int RC_ERR_GUNZIP = 106510;
constexpr int RC_ERR_GUNZIP_FILE = 106511;
constexpr int RC_ERR_ESCAPE = 106512;
constexpr int RC_ERR_ENCRYPT = 106517;
constexpr int RC_ERR_DECRYPT = 106518;

// Largest plain list file kept after gunzip.
constexpr uint64_t RC_LIST_FILE_MAX = 16u << 20;

int rc_build_req_logout(const rc_base* base, rc_action* action);
int rc_build_req_account(const rc_base* base, rc_action* action);
int rc_build_req_query(const rc_base* base, rc_action* action);

// Escapes the five XML characters in place in a 512-byte buffer; 106512 when
// the result would reach 511 bytes.
int rc_xml_entity_ref_replace(char* text);

// The 16-byte key of a cookie header line "Cookie: sessionid=<key text>";
// -1 when the line has no key text.
int rc_key_from_cookie(const char* cookie, uint8_t key[16]);
// Body coding in place: buffer holds `*length` bytes and has `capacity`.
int rc_encode_buffer(char* buffer, uint32_t* length, uint32_t capacity);
int rc_encrypt_buffer(const char* cookie, char* buffer, uint32_t* length, uint32_t capacity);
int rc_decrypt_buffer(const char* cookie, char* buffer, uint32_t* length);
int rc_decode_buffer(char* buffer, uint32_t* length, uint32_t capacity);
// The coding of the action's body after printing, by its gzip and encrypt flags.
int rc_code_request(rc_action* action);

// The file kind of an "icon" attribute.
uint32_t rc_get_file_props_from_icon(const char* icon);

// Reply parsers: decode the body into the action's receive buffer, then read
// it. A decoding failure is returned; parse errors go into action->result.
int rc_parse_resp_login_xml(const char* recv, uint32_t length, rc_action* action);
int rc_parse_resp_logout_xml(const char* recv, uint32_t length, rc_action* action);
int rc_parse_resp_account_xml(const char* recv, uint32_t length, rc_action* action);
int rc_parse_resp_remove_xml(const char* recv, uint32_t length, rc_action* action);
int rc_parse_resp_move_xml(const char* recv, uint32_t length, rc_action* action);
int rc_parse_resp_copy_xml(const char* recv, uint32_t length, rc_action* action);
int rc_parse_resp_makedir_xml(const char* recv, uint32_t length, rc_action* action);
int rc_parse_resp_add_xml(const char* recv, uint32_t length, rc_action* action);
int rc_parse_resp_query_xml(const char* recv, uint32_t length, rc_action* action);
int rc_parse_resp_stat_xml(const char* recv, uint32_t length, rc_action* action);
int rc_parse_resp_playvod_xml(const char* recv, uint32_t length, rc_action* action);
// The listing reply in a file: decrypted and gunzipped in place through a
// temporary file in `temp_dir`, then read. Items go to action->list.items
// (freed with rc_free_action).
int rc_parse_resp_list_xml_file(const char* path, const char* temp_dir, rc_action* action);
int rc_decrypt_file(const char* cookie, const char* path, const char* temp_path);
int rc_uncompress_file(const char* path, const char* temp_path);
