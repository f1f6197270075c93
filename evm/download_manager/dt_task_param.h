#pragma once
// A new task's full record built from the caller's creation parameter: the
// identifying value and the duplicate test, the directory, the file name
// (given, or from the URL or content id with a digit suffix on a collision),
// the caller's user data item, the type's own fields, a torrent's chosen
// sub-files, and the free-space test. A failure leaves nothing behind.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "evm/build_em/ev_task_manager.h"
#include "evm/download_manager/dt_task_store.h"

struct tp_seed_info;

constexpr int DT_DUPLICATE = 102409;
constexpr int DT_BAD_SEED_PATH = 102440;
constexpr int DT_NO_SIZE = 102441;
constexpr int DT_BAD_VCID = 102442;
constexpr int DT_BAD_FILE_CHOICE = 102445;
constexpr int DT_EMPTY_INDEX_ARRAY = 15364;
constexpr int DT_DISK_FULL = 3173;
constexpr uint64_t DT_DISK_RESERVE_KB = 102400;

// What the builder asks of the task maps and settings.
struct dt_param_context {
  // 1 and the id when a task of the type's map has the value.
  std::function<bool(uint32_t type, const uint8_t* eigenvalue, uint32_t* id)> find_task;
  // Whether a task already has the file name value.
  std::function<bool(uint32_t value)> name_taken;
  std::string download_path = "./";
  uint32_t encoding_mode = 2;
};

// Free space in KB at a path; the test's seam. Null restores statvfs.
void dt_set_free_disk_probe(uint64_t (*probe)(const char* path));
// Free space in KB through the probe.
uint64_t dt_free_disk_kb(const char* path);
// 3173 when the free space is below the size plus 100 MB, in 64 bits.
int dt_check_free_disk(const char* directory, uint64_t size);

// Lower-cases a leading "HTTP", "VELLMAR" or "ED2K".
void em_url_down_case(char* url, uint32_t length);
// The file, or the same name with ".vd" (an unfinished download), exists.
bool is_file_exist(const std::string& directory, const std::string& name);
bool dt_is_final_file_exist(const std::string& directory, const std::string& name);
// Renames the record's file with digit suffixes until no task and no file
// has it; 102416 after the ninth try.
int correct_file_name_if_exist(dt_store_record* record, const dt_param_context& context);

int dt_check_and_sort_bt_file_index(const uint32_t* indexes, uint32_t count, uint32_t file_count,
                                    std::vector<uint16_t>* out);
int dt_get_all_bt_file_index(const tp_seed_info& seed, std::vector<uint16_t>* out);

// The record's URL has "%7C" replaced by "|"; the caller's parameter is left
// as it was.
int dt_init_task_info(const evm_create_task_param* param, const dt_param_context& context, dt_store_record* record,
                      uint32_t* existing_id);
