#pragma once
// The file half of a task's data manager: names and URLs, size and block
// layout, content ids (cid, block ids, gcid), the received, written and
// verified ranges, the data receiver, and the config record that lets an
// unfinished download resume. Engine thread only.
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "engine/build/ev_codes.h"
#include "engine/data_manager/data_buffer.h"
#include "engine/data_manager/file_manager.h"
#include "runtime/common/list.h"
#include "runtime/common/range.h"
#include "runtime/common/sha1.h"

constexpr uint32_t CID_SIZE = 20;
constexpr uint32_t FI_MIN_BLOCK_SIZE = 262144;
constexpr uint32_t FI_MAX_BLOCK_SIZE = 2097152;
constexpr uint32_t FI_REPORT_PARA_NUM = 17;

struct file_info;

// Registered by the data manager.
struct file_info_callbacks {
  void (*_file_create)(file_info* info, void* user_data, int32_t result);
  void (*_file_close)(file_info* info, void* user_data, int32_t result);
  void (*_block_checked)(file_info* info, void* user_data, const kx_range* units, int32_t passed);
  void (*_file_result)(file_info* info, void* user_data, int32_t result);
  // No-disk mode: appends the streaming buffers' nodes (range_data_buffer*,
  // still theirs) that overlap the range.
  int (*_buffers_from_cache)(file_info* info, void* user_data, const kx_range* range, tagLIST* out);
  void* _user_data;
};

// Block ids, from the hub or computed here, and the checked bitmap: bit j
// of byte j / 8 with value 1 << (j mod 8) means block j is verified.
struct bcid_info {
  uint32_t _level;
  uint32_t _bcid_num;
  uint8_t* _bcid_buffer;  // _bcid_num x 20 bytes
  uint8_t* _bcid_checked;  // (_bcid_num + 7) / 8 bytes
};

// A block hashed as its bytes go to the file, in order from its start, so
// that its check needs no read-back once it is wholly written, or one of
// the bytes after a gap only.
struct fi_write_hash {
  uint32_t _in_use;
  uint32_t _block;
  uint32_t _hashed;    // bytes from the block's start
  uint32_t _complete;  // _digest holds the block's SHA-1
  uint64_t _last_fed;  // order of the last feed, to reuse the stalest entry
  sha1_ctx _ctx;
  uint8_t _digest[20];
};
// Several pipes fill a file at several places at once.
constexpr uint32_t FI_WRITE_HASHES = 8;

// A block hashed as its units arrive in order from its start, for the
// check of the block once it is whole in memory, which then waits only for
// the last unit's share. The buffers fed, in order: the digest stands for
// the block only if the check takes exactly those.
struct fi_arrival_hash {
  fi_write_hash _hash;
  std::vector<std::pair<const char*, uint32_t>> _fed;
};
constexpr uint32_t FI_ARRIVAL_HASHES = 8;

struct file_info {
  char _file_name[256];   // current name; ends in ".vd" while unfinished
  char _path[256];        // directory, with its trailing separator
  char _user_file_name[256];
  uint32_t _has_postfix;  // the name carries ".vd"
  int _cfg_file;          // open config record, -1 when closed
  uint64_t _file_size;    // 0 while unknown
  uint32_t _block_size;
  uint32_t _unit_num_per_block;
  uint32_t _cid_is_valid;
  uint8_t _cid[CID_SIZE];
  uint32_t _gcid_is_valid;
  uint8_t _gcid[CID_SIZE];
  uint32_t _bcid_is_valid;  // the table came from the hub
  bcid_info _bcid_info;
  uint32_t _bitmap_restored;
  uint32_t _cfg_had_bitmap;
  char _origin_url[512];
  char _ref_url[512];
  kx_range_list _done_check_range_list;
  kx_range_list _writed_range_list;
  data_receiver _data_receiver;
  tagLIST _flush_buffer_list;   // nodes taken while the data file did not exist
  tagLIST _block_caculator;     // block numbers waiting for a check from the file
  sha1_ctx _hash_ctx;
  range_data_buffer* _read_node;
  uint32_t _block_left;
  int32_t _block_in_check;
  fm_handle* _file_handle;
  file_info_callbacks _callbacks;
  kx_range_list _no_need_check_range_list;
  uint32_t _media_state;  // 1 not yet known, 2 media file, 3 not
  uint32_t _is_closing;
  uint32_t _no_disk;
  std::array<uint64_t, FI_REPORT_PARA_NUM> _report_para;
  uint32_t _write_mode;
  uint32_t _complete_in_block_mode;
  int32_t _close_flush_result;  // the flush before the close; the close callback gets it when it failed
  // Record saves after writes: at most one a second, the data file flushed
  // first (clock ms of the last save; a flush on its way).
  uint64_t _last_save_ms;
  uint32_t _save_pending;
  uint32_t _save_timer;  // message id of a deferred save, 0 when none
  // The written ranges when the last flush was asked for: what its record
  // may name.
  kx_range_list _flushed_range_list;
  std::array<fi_write_hash, FI_WRITE_HASHES> _write_hash;
  uint64_t _write_hash_feeds;
  std::array<fi_arrival_hash, FI_ARRIVAL_HASHES> _arrival_hash;
  uint64_t _arrival_feeds;
};

int init_file_info(file_info* info);
int unit_file_info(file_info* info);
int file_info_register_callbacks(file_info* info, const file_info_callbacks* callbacks);

// Names.
int file_info_set_user_name(file_info* info, const char* name, const char* directory);
int file_info_set_final_file_name(file_info* info, const char* name);
int file_info_set_vd_flag(file_info* info, uint32_t flag);
int file_info_set_origin_url(file_info* info, const char* url, const char* ref_url);
int file_info_get_origin_url(file_info* info, char** url);
int file_info_get_origin_ref_url(file_info* info, char** url);
int file_info_get_file_path(file_info* info, char** path);
int file_info_get_file_name(file_info* info, char** name);
int file_info_get_user_file_name(file_info* info, char** name);
int file_info_set_write_mode(file_info* info, uint32_t mode);
int file_info_vod_set_no_disk_mode(file_info* info);
int file_is_media_file(const char* name);

// Size, layout and ids.
uint32_t compute_block_size(uint64_t file_size);
int file_info_set_filesize(file_info* info, uint64_t size);
uint64_t file_info_get_filesize(file_info* info);
uint32_t file_info_get_blocksize(file_info* info);
int file_info_filesize_is_valid(file_info* info);
// The units of block `block`, the last one cut at the file end.
int to_range(file_info* info, uint32_t block, kx_range* out);
// The blocks that the units touch: {first block, count}.
int range_to_block_range(file_info* info, const kx_range* units, kx_range* blocks);
int compute_3part_range_list(uint64_t file_size, kx_range_list* out);
int file_info_set_cid(file_info* info, const uint8_t cid[CID_SIZE]);
int file_info_set_gcid(file_info* info, const uint8_t gcid[CID_SIZE]);
int file_info_invalid_cid(file_info* info);
int file_info_invalid_gcid(file_info* info);
int file_info_invalid_bcid(file_info* info);
int file_info_get_shub_cid(file_info* info, uint8_t cid[CID_SIZE]);
int file_info_get_shub_gcid(file_info* info, uint8_t gcid[CID_SIZE]);
int file_info_cid_is_valid(file_info* info);
int file_info_gcid_is_valid(file_info* info);
// The cid of a file on disk: 1 and the cid, or 0 with *error 6194 or 6195.
int get_file_3_part_cid(const char* path, uint64_t file_size, uint8_t cid[CID_SIZE], int* error);
// 1 and the gcid when every block is verified, else 0.
int get_file_gcid(file_info* info, uint8_t gcid[CID_SIZE]);
int file_info_check_cid(file_info* info, int* error);
int file_info_check_gcid(file_info* info);
// The hub's block ids: accepted only when the block size is a non-zero
// multiple of 16384, the count is ceil(size / block size) and the size below
// 2^32 units; 1624 otherwise (the task goes on without hub ids).
int file_info_set_hub_return_info(file_info* info, uint64_t size, uint32_t block_size, uint32_t level,
                                  const uint8_t* bcids, uint32_t bcid_num);
int file_info_bcid_valid(file_info* info);
// Every block is to be checked again: the checked bits and the checked
// ranges go together (a block whose bit stayed set would never be checked,
// nor counted as checked, and the file would never complete).
int file_info_forget_checks(file_info* info);
uint32_t file_info_get_bcid_num(file_info* info);
uint8_t* file_info_get_bcid_buffer(file_info* info);
int file_info_is_all_checked(file_info* info);
int file_info_block_is_checked(file_info* info, uint32_t block);
int file_info_set_block_checked(file_info* info, uint32_t block);

// Progress.
int file_info_range_is_recv(file_info* info, const kx_range* range);
int file_info_range_is_write(file_info* info, const kx_range* range);
int file_info_range_is_check(file_info* info, const kx_range* range);
uint32_t file_info_get_file_percent(file_info* info);
int file_info_ia_all_received(file_info* info);
uint64_t file_info_get_download_data_size(file_info* info);
uint64_t file_info_get_writed_data_size(file_info* info);
int file_info_add_no_need_check_range(file_info* info, const kx_range* range);
int file_info_get_report_para(file_info* info, uint64_t* para, uint32_t count);

// Starts creating the data file through the file manager (nothing in
// no-disk mode or when it exists); the file-created callback gets the result.
int file_info_try_create_file(file_info* info);

// Received data (the node takes the buffer on success; 1025 leaves it with
// the caller).
int file_info_put_safe_data(file_info* info, const kx_range* range, char* buffer, uint32_t length,
                            uint32_t capacity);
// What goes to the file now; force empties memory. 6165 while the data file
// is still being created (the data waits, callers count it as done).
int file_info_flush_data_to_file(file_info* info, bool force);
int start_check_blocks(file_info* info);
int file_info_has_block_need_check(file_info* info);
int file_info_delete_range(file_info* info, const kx_range* range);
int file_info_delete_buffer_by_range(file_info* info, const kx_range* range);
// Writes what is buffered (files under 10 MiB), saves the record and closes
// the data file; the file-closed callback gets the result.
int file_info_close_tmp_file(file_info* info);
// The name without ".vd" when it carries it, else with ".vd" added. An
// existing file of the new name is never replaced: the next free numbered
// name ("stem_1.ext", ...) is taken and becomes the file's name.
int file_info_change_vd_name(file_info* info);
int file_info_decide_finish_filename(file_info* info, char* name, uint32_t size);
// Mode 0: the data file takes a new size (cancelled writes, reopened);
// completes like a creation.
int file_info_filesize_change(file_info* info, uint64_t size);
int file_info_flush_cached_buffer(file_info* info);
// Forgets everything received, then file_info_asyn_all_recv_data.
int file_info_clear_all_recv_data(file_info* info);
// Written ranges become the received ones; checks start over.
int file_info_asyn_all_recv_data(file_info* info);
int file_info_get_range_data_buffer(file_info* info, const kx_range* range, tagLIST* out);
int file_info_asyn_read_data_buffer(file_info* info, range_data_buffer* node, fm_read_callback callback,
                                    void* user_data);
int file_info_rangelist_is_write(file_info* info, const kx_range_list* ranges);
kx_range_list* file_info_get_recved_range_list(file_info* info);
kx_range_list* file_info_get_checked_range_list(file_info* info);
kx_range_list* file_info_get_cache_range_buffer_list(file_info* info);
int file_info_add_overloap_date(file_info* info, uint64_t bytes);
int file_info_delete_cfg_file(file_info* info);
int file_info_delete_tmp_file(file_info* info);
// Block-check read length in bytes (16384 by default, at least one unit).
void file_info_set_check_read_length(uint32_t length);

// The config record beside the data file ("<name>.cfg").
int file_info_get_cfg_path(file_info* info, char* path, uint32_t size);
// Opens the record for reading into the config record handle (saves never
// write through it: they replace the file whole).
int file_info_open_cfg_file(file_info* info, const char* path);
int file_info_close_cfg_file(file_info* info);
int file_info_save_to_cfg_file(file_info* info);
// The same with `written` saved as the written ranges.
int file_info_save_cfg_with_ranges(file_info* info, const kx_range_list* written);
// Loads the record at `path` into a freshly initialised file info; 6159
// when it cannot be used (the caller keeps it aside).
int file_info_load_from_cfg_file(file_info* info, const char* path);
// Parses a record held in memory (the loader's first part; no data file).
int file_info_parse_cfg(file_info* info, const uint8_t* data, uint32_t length, uint32_t* consumed);
