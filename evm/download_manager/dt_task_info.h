#pragma once
// A download task's 72-byte information part, its flags and states, task ids
// and their ordering, and the identifying values ("eigenvalues") by which
// duplicate tasks are found. The information part is byte for byte the fixed
// part of a task store record, so it is encoded field by field.
#include <cstdint>

constexpr uint32_t DT_INFO_SIZE = 72;
constexpr uint32_t DT_EIGENVALUE_SIZE = 20;
constexpr uint32_t DT_SUB_FILE_SIZE = 24;
constexpr uint32_t DT_MAX_TASK_ID = 0x3FFFFFFF;
constexpr uint32_t DT_VOD_ID_BASE = 0x80000000u;

// Flags (u16 at offset 4).
constexpr uint16_t DT_FLAG_TYPE = 0x000F;
constexpr uint16_t DT_FLAG_STATE = 0x00F0;
constexpr uint16_t DT_FLAG_REMOVED = 0x0100;
constexpr uint16_t DT_FLAG_NAME_FINAL = 0x0200;
constexpr uint16_t DT_FLAG_NO_DISK = 0x0400;
constexpr uint16_t DT_FLAG_VCID = 0x0800;
constexpr uint16_t DT_FLAG_REFERRER = 0x1000;
constexpr uint16_t DT_FLAG_USER_DATA = 0x2000;
constexpr uint16_t DT_FLAG_FULL_INFO = 0x4000;
constexpr uint16_t DT_FLAG_NAME_FROM_ENGINE = 0x8000;

enum dt_task_type : uint32_t {
  DT_TYPE_URL = 0,
  DT_TYPE_BT = 1,
  DT_TYPE_VCID = 2,
  DT_TYPE_MIRELO = 3,
  DT_TYPE_ED2K = 4,
  DT_TYPE_FILE = 5,
  DT_TYPE_LAN = 6,
};

enum dt_task_state : uint32_t {
  DT_STATE_WAITING = 0,
  DT_STATE_RUNNING = 1,
  DT_STATE_PAUSED = 2,
  DT_STATE_SUCCESS = 3,
  DT_STATE_FAILED = 4,
  DT_STATE_REMOVED = 5,
};

// Changed bits of a task: what must be written back to the store.
constexpr uint32_t DT_CHANGE_STATE = 0x01;
constexpr uint32_t DT_CHANGE_NAME = 0x02;
constexpr uint32_t DT_CHANGE_FILE_SIZE = 0x04;
constexpr uint32_t DT_CHANGE_DOWNLOADED = 0x08;
constexpr uint32_t DT_CHANGE_START_TIME = 0x10;
constexpr uint32_t DT_CHANGE_FINISH_TIME = 0x20;
constexpr uint32_t DT_CHANGE_FAILED_CODE = 0x40;
constexpr uint32_t DT_CHANGE_REMOVED = 0x80;

constexpr int DT_ID_PRESENT = 1274;
constexpr int DT_ID_ABSENT = 1324;
constexpr int DT_FILE_MISSING = 6162;
constexpr int DT_CACHE_FULL = 102412;
constexpr int DT_NAME_TAKEN = 102416;
constexpr int DT_NO_TASK_ID = 102434;
constexpr int DT_BAD_TYPE = 102435;
constexpr int DT_BAD_URL = 102439;
constexpr int DT_BAD_EIGENVALUE = 102448;

struct dt_task_info {
  uint32_t id = 0;
  uint16_t flags = 0;
  uint8_t directory_length = 0;
  uint8_t name_length = 0;
  uint16_t url_length = 0;       // type 1: number of chosen sub-files
  uint16_t referrer_length = 0;  // type 1: seed path length
  uint32_t user_data_length = 0;
  uint8_t eigenvalue[DT_EIGENVALUE_SIZE] = {};
  uint64_t file_size = 0;
  uint64_t downloaded_size = 0;
  uint32_t start_time = 0;
  uint32_t finish_time = 0;
  uint32_t failed_code = 0;
  uint32_t bt_file_count = 0;
  uint32_t file_name_eigenvalue = 0;
};

struct dt_bt_sub_file {
  uint16_t index = 0;
  uint16_t status = 0;
  uint64_t file_size = 0;
  uint64_t downloaded_size = 0;
  uint32_t failed_code = 0;
};

void dt_encode_task_info(const dt_task_info& info, uint8_t out[DT_INFO_SIZE]);
void dt_decode_task_info(const uint8_t in[DT_INFO_SIZE], dt_task_info* info);
void dt_encode_sub_file(const dt_bt_sub_file& file, uint8_t out[DT_SUB_FILE_SIZE]);
void dt_decode_sub_file(const uint8_t in[DT_SUB_FILE_SIZE], dt_bt_sub_file* file);

uint32_t dt_info_type(const dt_task_info& info);
// 5 whenever the removed bit is set, else bits 4-7.
uint32_t dt_info_state(const dt_task_info& info);
// State 5 sets only the removed bit, so clearing it brings back the old state.
void dt_info_set_state(dt_task_info* info, uint32_t state);

// Ascending order of the ids' low 31 bits: a streaming id sorts by its counter.
int dt_id_comp(uint32_t a, uint32_t b);

// The id counter: the last id given out, 1..0x3FFFFFFF.
struct dt_id_counter {
  uint32_t counter = 0;
};
// `max_id` is the largest id in the task map with its top two bits cleared.
uint32_t dt_create_task_id(dt_id_counter* counter, uint32_t max_id);
uint32_t dt_create_vod_task_id(dt_id_counter* counter, uint32_t max_id);
// Gives back the last id after a failed creation; 102434 when there is none.
int dt_decrease_task_id(dt_id_counter* counter);

// ELF hash with the bytes taken as signed, as the identifying values use it.
uint32_t dt_elf_hash(const char* text, uint32_t length);

int dt_get_url_eigenvalue(const char* url, uint32_t length, uint8_t out[DT_EIGENVALUE_SIZE]);
int dt_get_cid_eigenvalue(const char* text, uint8_t out[DT_EIGENVALUE_SIZE]);
// Replaces every "%7C" by "|" in place and returns the new length.
uint32_t dt_replace_url_bars(char* url, uint32_t length);
// Type 5: the file must exist.
int dt_get_file_eigenvalue(const char* directory, const char* name, uint8_t out[DT_EIGENVALUE_SIZE]);
int dt_generate_file_name_eigenvalue(const char* directory, uint32_t directory_length, const char* name,
                                     uint32_t name_length, uint32_t* out);

// 1 when the first differing byte of b is below a's, -1 when above, 0 equal;
// a null operand compares as -1.
int dt_eigenvalue_comp(const uint8_t* a, const uint8_t* b);
// Ordered with `<`: a plain difference is no ordering over the full range.
int dt_file_name_eigenvalue_comp(uint32_t a, uint32_t b);
