#pragma once
// Records of the account client layer that the protocol layer reads: what a
// login sends, and the key that every ping and the logout carry.
#include <cstdint>

struct member_login_record {
  char user_name[64];  // UTF-8, at most 63 bytes kept
  uint32_t user_name_length;
  uint32_t reserved;    // always 0, sent as a byte
  uint32_t login_type;  // sent as a byte
  char password_digest[68];  // at most 64 bytes kept
  uint32_t digest_length;
  char peer_id[16];
  uint32_t peer_id_length;  // 16
};

struct member_session_key {
  uint64_t user_id;
  char session_id[64];
  uint32_t session_id_length;
};

struct WIDGET;

// The account client layer's own steps.
int member_login_impl(const char* user_name, uint32_t user_name_length, const char* digest, uint32_t digest_length);
// Event 275 on the hidden window: the ping tick.
int member_handle_timeout(WIDGET* window, int event_id, void* param, int* stop);
void member_handle_error(int code);
void member_start_timer(int period_ms);
void member_stop_timer();

namespace member_detail {
uint32_t state();
uint32_t unanswered_pings();
}  // namespace member_detail
