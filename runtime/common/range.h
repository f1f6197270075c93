#pragma once
// Runs of data units and sorted lists of disjoint runs.
//
// A file is cut into data units (16384 bytes unless configured). A kx_range
// names the units _index .. _index + _num - 1; _num 0 is the empty range. A
// kx_range_list keeps its runs sorted, disjoint, non-adjacent (touching runs
// merge) and never empty. Byte positions and lengths are 64-bit.
//
// Unit ends are computed in 64 bits; a run added to a list is cut at unit
// 0xFFFFFFFF so that every node's end still fits an index. {0, 0xFFFFFFFF}
// is "the whole file".
#include <cstdint>

struct kx_range {
  uint32_t _index;
  uint32_t _num;
};

// A node is a range, so it can be passed wherever a range is asked for.
struct kx_range_node : kx_range {
  kx_range_node* _next_node;
  kx_range_node* _prev_node;
};

struct kx_range_list {
  uint32_t _node_size;
  kx_range_node* _head_node;
  kx_range_node* _tail_node;
};

// Module and storage.
int init_range_module();
int uninit_range_module();
int alloc_range_list(kx_range_list** list);
int free_range_list(kx_range_list* list);
int range_list_init(kx_range_list* list);
int range_list_clear(kx_range_list* list);
uint32_t range_list_size(const kx_range_list* list);
int range_list_erase(kx_range_list* list, kx_range_node* node);
int range_list_get_head_node(const kx_range_list* list, kx_range_node** node);
int range_list_get_tail_node(const kx_range_list* list, kx_range_node** node);
int range_list_get_next_node(const kx_range_list* list, const kx_range_node* node, kx_range_node** next);
uint32_t range_list_get_total_num(const kx_range_list* list);
int out_put_range_list(const kx_range_list* list);
int force_out_put_range_list(const kx_range_list* list);

// Adding and removing. A hint is a node of `list` where the search may start
// (null: the head); the result node is a good hint for the next call.
int range_list_add_range(kx_range_list* list, const kx_range* range, kx_range_node* hint,
                         kx_range_node** result);
int range_list_add_range_list(kx_range_list* list, const kx_range_list* other);
int range_list_delete_range(kx_range_list* list, const kx_range* range, kx_range_node* hint,
                            kx_range_node** result);
int range_list_delete_range_list(kx_range_list* list, const kx_range_list* other);
int range_list_cp_range_list(const kx_range_list* source, kx_range_list* destination);
// Keeps only the units both lists cover; nothing changes when either is empty.
int range_list_adjust(kx_range_list* list, const kx_range_list* other);
// result = a ∩ b; -1 when any of the three is null.
int get_range_list_overlap_list(const kx_range_list* a, const kx_range_list* b, kx_range_list* result);

// Questions. A null or empty range gives 0 (the empty range for the overlap).
int range_list_is_relevant(const kx_range_list* list, const kx_range* range);
int range_list_is_include(const kx_range_list* list, const kx_range* range);
// 2: the range's first unit is in no node; 1: the node holding it ends at or
// before the range's end; 0: that node reaches beyond the range.
int range_list_is_head_relevant(const kx_range_list* list, const kx_range* range);
kx_range_node* range_list_get_first_overlap_range(kx_range* overlap, const kx_range_list* list,
                                                  const kx_range* range);
int range_list_is_contained(const kx_range_list* a, const kx_range_list* b);
int range_list_is_contained2(const kx_range_list* a, const kx_range_list* b);
int relevant_range(kx_range* overlap, const kx_range* r1, const kx_range* r2);
uint32_t range_list_get_max_node(const kx_range_list* list, kx_range_node** node);
uint32_t range_list_get_rand_node(const kx_range_list* list, kx_range_node** node);
int range_list_get_lasted_node(const kx_range_list* list, uint32_t unit_index, kx_range_node** node);

// Byte conversions.
uint32_t get_data_unit_size();
uint32_t compute_unit_num(uint64_t length);
uint64_t get_data_pos_from_index(uint32_t index);
// A file size of 0 means unknown. A range starting at or past a known file
// size has length 0.
uint64_t range_to_length(const kx_range* range, uint64_t file_size);
// Units touched by [position, min(position + length, file size)); the empty
// range for length 0 or a position at or past the file size.
int pos_length_to_range(kx_range* range, uint64_t position, uint64_t length, uint64_t file_size);
// Units wholly inside those bytes (the file's partial last unit counts as whole).
int pos_length_to_range2(kx_range* range, uint64_t position, uint64_t length, uint64_t file_size);
