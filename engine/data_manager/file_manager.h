#pragma once
// Asynchronous input and output of a task's data file on the frame's file
// reactor. Per file one read and one write run at a time, in order, with
// three tries each. Write mode 0 writes every byte at its own offset and
// merges neighbouring writes; mode 1 writes block pieces into slots in
// arrival order and keeps a block index that the config record saves.
// Writes are not flushed one by one: fm_file_flush queues a flush behind
// the writes already queued. Engine (frame) thread only.
#include <cstdint>

#include "engine/build/ev_codes.h"
#include "engine/data_manager/data_buffer.h"
#include "runtime/common/list.h"

constexpr uint32_t FM_MAX_NAME = 248;
constexpr uint32_t FM_MAX_DIR = 256;

struct fm_handle;

// The nodes one write call handed over. Its callback fires once, when the
// last write completes; the callee may read the nodes then, and the file
// manager frees the record and whatever nodes are still in it afterwards.
// Written buffers are back in the pool by then (their pointers are null).
struct fm_write_list;
typedef void (*fm_write_callback)(fm_handle* handle, void* user_data, fm_write_list* list, int32_t result);
struct fm_write_list {
  tagLIST _buffer_list;  // range_data_buffer*
  fm_write_callback _callback;
  void* _user_data;
};

// Open, resize, flush and close completions.
typedef void (*fm_result_callback)(fm_handle* handle, void* user_data, int32_t result);
typedef void (*fm_read_callback)(fm_handle* handle, void* user_data, range_data_buffer* node, int32_t result,
                                 uint32_t data_length);

struct fm_block_index_item {
  uint32_t _block_no;
  uint32_t _in_use;
};

// Slot k of a mode-1 data file starts at k x block size.
struct fm_block_index {
  uint32_t _slot_count;
  uint32_t _used_slots;
  uint32_t _reserved[2];
  fm_block_index_item* _items;
};

int init_file_manager_module();
int uninit_file_manager_module();

// Makes a handle and posts the open (created when missing) of dir + name;
// mode 0 grows the file to `size`. The callback gets the open's result.
int fm_create_file_struct(const char* name, const char* dir, uint64_t size, void* user_data,
                          fm_result_callback callback, fm_handle** out, uint32_t write_mode);
int fm_init_file_info(fm_handle* handle, uint64_t size, uint32_t block_size);
// Mode 0: queued requests are cancelled and the file reopened at the new
// size (a smaller size deletes and re-creates it).
int fm_change_file_size(fm_handle* handle, uint64_t size, void* user_data, fm_result_callback callback);
// Moves the nodes out of `nodes` into a write list.
int fm_file_write_buffer_list(fm_handle* handle, tagLIST* nodes, fm_write_callback callback, void* user_data);
int fm_file_asyn_read_buffer(fm_handle* handle, range_data_buffer* node, fm_read_callback callback,
                             void* user_data);
// Reads on the calling thread through a descriptor of its own.
int fm_file_syn_read_buffer(fm_handle* handle, range_data_buffer* node);
int fm_file_flush(fm_handle* handle, fm_result_callback callback, void* user_data);
// The same, but the writes queued after it run while it does (the caller
// knows what was written before it).
int fm_file_flush_beside_writes(fm_handle* handle, fm_result_callback callback, void* user_data);
// The handle is freed after the callback.
int fm_close(fm_handle* handle, fm_result_callback callback, void* user_data);
int fm_file_is_created(fm_handle* handle);

// The block index in an open config record, at the descriptor's position
// (mode 1; nothing in mode 0). The save goes through the record's staging
// buffer (see kx_write_save_to_buffer).
int fm_load_cfg_block_index_array(fm_handle* handle, int cfg_fd);
int fm_flush_cfg_block_index_array(fm_handle* handle, int cfg_fd, char* staging, uint32_t staging_size,
                                   uint32_t* staged);
// 1 and the slot holding the block, or 0.
int fm_get_cfg_disk_block_index(const fm_block_index* index, uint32_t block_no, uint32_t* slot);
