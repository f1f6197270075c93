#pragma once
// Receive buffers of whole data units, the nodes that carry received data to
// the file, the per-file receiver of data not yet written and helpers over
// lists of nodes. Engine thread only.
#include <cstdint>

#include "engine/build/ev_codes.h"
#include "runtime/common/list.h"
#include "runtime/common/range.h"

// Received data for a run of units. The node owns its buffer until someone
// takes the buffer (the file manager after a write sets it to null).
struct range_data_buffer {
  kx_range _range;
  uint32_t _data_length;    // bytes
  uint32_t _buffer_length;  // capacity in bytes
  char* _data_buffer;
};

struct data_receiver {
  kx_range_list _total_receive_range;  // everything accepted, in memory or on disk
  kx_range_list _buffer_range_list;    // only in memory
  tagLIST _buffer_list;                // range_data_buffer*, ascending index
};

// Pool and node storage; settings are read here. Called by the data
// manager's module start and stop.
int init_data_buffer_pool();
int uninit_data_buffer_pool();
int init_data_receiver_module();
int uninit_data_receiver_module();
// Bytes of all buffers handed out or cached (diagnostics and tests).
uint64_t data_buffer_pool_allocated_bytes();

int dm_get_buffer_from_data_buffer(uint32_t* length, char** buffer);
int dm_free_buffer_to_data_buffer(uint32_t capacity, char** buffer);
// Called after every buffer that goes back to the pool, so that a receiver
// waiting for a buffer need not sleep out its retry delay (null: none). It
// runs inside the freeing call and must only take note.
void data_buffer_set_release_notice(void (*notice)());

// Nodes. The buffer is not taken by alloc; free returns it to the pool when
// with_buffer is set and it is not null.
int alloc_range_data_buffer(range_data_buffer** node);
int free_range_data_buffer(range_data_buffer* node, bool with_buffer);

int data_receiver_init(data_receiver* receiver);
// Frees every node with its buffer.
int data_receiver_unit(data_receiver* receiver);
// On success the receiver owns buffer; on 1025 the caller still does.
int data_receiver_add_buffer(data_receiver* receiver, const kx_range* range, char* buffer, uint32_t length,
                             uint32_t capacity);
int data_receiver_del_buffer(data_receiver* receiver, const kx_range* range);
int data_receiver_erase_range(data_receiver* receiver, const kx_range* range);
int data_receiver_cp_buffer(data_receiver* receiver, tagLIST* out);
int data_receiver_syn_data_buffer(data_receiver* receiver);
int data_receiver_range_is_recv(data_receiver* receiver, const kx_range* range);
int data_receiver_get_releate_data_buffer(data_receiver* receiver, const kx_range* range, tagLIST* out);
// What goes to the file now, for a file that has a data file: moves the
// chosen nodes to `out` (in range order) and takes their ranges out of the
// buffered ranges. file_size 0 means unknown.
int data_receiver_get_flush_data(data_receiver* receiver, bool force, uint64_t file_size, uint32_t units_per_block,
                                 tagLIST* out);

int buffer_list_add(tagLIST* list, range_data_buffer* node);
// Moves every node of `other` into `list`, each before the first node whose
// index is not smaller.
int buffer_list_splice(tagLIST* list, tagLIST* other);
// Frees (with their buffers) the nodes overlapping range; their ranges are
// added to `removed` when it is not null.
int buffer_list_delete(tagLIST* list, const kx_range* range, kx_range_list* removed);
int drop_buffer_list(tagLIST* list);
int drop_buffer_list_without_buffer(tagLIST* list);
int get_range_list_from_buffer_list(tagLIST* list, kx_range_list* out);
int range_list_add_buffer_range_list(kx_range_list* ranges, tagLIST* list);
int range_list_erase_buffer_range_list(kx_range_list* ranges, tagLIST* list);
