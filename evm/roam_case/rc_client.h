#pragma once
// The cloud-storage client: its session state, the request actions posted
// through the engine's HTTP client and the 100 ms dispatch that finishes them.
// Manager thread, except the HTTP events (engine thread).
#include <cstdint>

#include "evm/roam_case/rc_action.h"
#include "evm/roam_case/rc_protocol.h"

constexpr int RC_ERR_NO_HOST = 102439;

// Callback records.
struct rc_session_resp {
  void* user_data;
  uint32_t result;
  uint32_t total_kb;  // account replies only
  uint32_t used_kb;
};
struct rc_file_resp {
  void* user_data;
  uint32_t result;
  char local_path[512];
  char remote_path[512];
};
struct rc_playvod_resp {
  void* user_data;
  uint32_t result;
  char url[512];
  uint32_t video_time, remain_time, trans_state, bit_rate, frame_rate;
};
typedef void (*rc_record_callback)(const void* record);
typedef void (*rc_result_callback)(void* user_data, uint32_t result);

int rc_init_mgr();
int rc_uninit_mgr();
int rc_clean();

void rc_set_rc_state(uint32_t state);
uint32_t rc_get_rc_state();
void rc_set_user_id(uint64_t user_id);
void rc_set_session_id(const char* text);
void rc_set_jump_key(const char* text);
void rc_set_login_time_stamp(uint32_t seconds);
void rc_set_user_space(uint32_t total_kb, uint32_t used_kb);
void rc_set_cookie(const char* text);
void rc_set_ref_page(const char* text);
void rc_get_user_space(uint32_t* total_kb, uint32_t* used_kb);
const rc_base* rc_get_base();
// The cookie header line "Cookie: sessionid=<key text>" into RC_COOKIE_LINE bytes.
int rc_get_aes_key(char* out);

int rc_logout();
int rc_account(void* user_data, rc_record_callback callback, uint32_t open_tree);
int rc_query(const char* remote_path, const char* local_path, const char* transaction_id, void* user_data,
             rc_record_callback callback);

// Posts an action made by a caller (its body built and coded); on success the
// action is in the list and watched, on failure the caller frees it.
int rc_post_action(rc_action* action);
int rc_post_req(rc_action* action, uint32_t* request_id);
int rc_add_action_to_list(rc_action* action);
int rc_remove_action_from_list(rc_action* action);
int rc_check_action_in_list(rc_action* action);
rc_action* rc_get_action_by_remote_path(const char* path);
rc_action* rc_get_first_action(const char* dir_path, const char* name);
int rc_clear_action_list();
uint32_t rc_action_count();
// The dispatch timer's message id (0 when it is not running).
uint32_t rc_dispatch_timer_id();
// Actions the client is done with whose buffers the engine still holds.
uint32_t rc_held_action_count();
int rc_handle_action_list();
