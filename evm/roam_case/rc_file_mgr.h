#pragma once
// The cloud client's two small tables: the GCID -> local file references
// (kept in "roam_case_file_ref.txt" in the system path) and the upload tasks.
#include <cstdint>

int init_rc_file_mgr();
int uninit_rc_file_mgr();
int rc_load_ref_from_file();
int rc_save_ref_to_file();
int rc_clear_file_map();
int rc_add_file_to_map(const uint8_t* gcid, const char* local_path);
// The local path, or nullptr when the GCID is absent or its path empty.
const char* rc_get_file_from_map(const uint8_t* gcid);
// Order of the map: the 20 bytes as signed characters.
int rc_gcid_comp(const uint8_t* a, const uint8_t* b);
uint32_t rc_file_map_size();

struct rc_upload_task_info {
  uint32_t task_id;
  uint32_t state;  // 1 running, 3 done, 4 failed
  uint64_t total_size;
  uint64_t uploaded_size;
  uint32_t speed;
  uint32_t pieces;
  uint32_t error_code;
};

constexpr int RC_ERR_NO_UPLOAD_TASK = 102433;

int init_rc_upload_task();
int uninit_rc_upload_task();
int rc_get_upload_task_info(uint32_t task_id, rc_upload_task_info* info);
int rc_destroy_upload_task(uint32_t task_id);
int rc_up_task_dispatcher();
int rc_task_id_comp(uint32_t a, uint32_t b);

// Test-only: nothing in the system creates uploads. Adds a running task
// with `total` bytes and returns its id.
uint32_t rc_test_add_upload_task(uint64_t total, int fd);
// Test-only: adds a piece transfer (HTTP request id `http_id`) started at
// `start_ms`, and sets what it has sent and whether it finished.
int rc_test_add_upload_piece(uint32_t task_id, uint32_t http_id, uint32_t start_ms);
int rc_test_set_upload_piece(uint32_t task_id, uint32_t http_id, uint64_t sent, uint32_t finished,
                             uint32_t result);
int rc_test_set_uploaded(uint32_t task_id, uint64_t uploaded, uint32_t update_now);
