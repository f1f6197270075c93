/*
 * Addresses persistent trees of nodes by id: a tree is named by its path until it is opened, and
 * after that by the tree id the open call hands out. A node id means something only together with
 * its tree id, so node calls take both. The first group of calls is a subset of the second;
 * renaming, reparenting, moving among brothers and searching are declared only in the second
 * group. Results come back through the pointer arguments, and the return value is left for the
 * status.
 */
#pragma once
// Persistent node trees: module calls and the posted work of the public tree
// calls (manager thread).
#include <cstdint>

int init_tree_manager_module();
int uninit_tree_manager_module();
void trm_clear();
void trm_scheduler();
int trm_load_default_tree();

int trm_open_tree(const char* path, int32_t mode, uint32_t* tree_id);
int trm_close_tree(uint32_t tree_id);
int trm_destroy_tree(const char* path);
// The return value is the answer itself, not a status, so it must not be tested like the results
// of the calls around it.
int trm_tree_exist(const char* path);  // 1 or 0
// A name longer than TRM_MAX_NAME, 255 bytes, does not fit a stored record: trm_record_lengths_ok
// refuses it.
int trm_create_node(uint32_t tree_id, uint32_t parent_id, const char* name, uint32_t name_length, const void* data,
                    uint32_t data_length, uint32_t* node_id);
int trm_delete_node(uint32_t tree_id, uint32_t node_id);
// 256 bytes hold the longest name of 255 bytes and one byte more.
int trm_get_name(uint32_t tree_id, uint32_t node_id, char* name);  // 256 bytes
int trm_set_data(uint32_t tree_id, uint32_t node_id, const void* data, uint32_t length);
int trm_get_data(uint32_t tree_id, uint32_t node_id, void* buffer, uint32_t* length);
int trm_get_children(uint32_t tree_id, uint32_t node_id, uint32_t* ids, uint32_t* count);

// The full set of operations (manager thread).
int trm_open_tree_impl(const char* path, int32_t mode, uint32_t* tree_id);
int trm_close_tree_by_id(uint32_t tree_id);
// Takes the path and not a tree id, unlike closing.
int trm_destroy_tree_impl(const char* path);
int trm_tree_exist_impl(const char* path);
int trm_create_node_impl(uint32_t tree_id, uint32_t parent_id, const char* name, uint32_t name_length, const void* data,
                         uint32_t data_length, uint32_t* node_id);
int trm_delete_node_impl(uint32_t tree_id, uint32_t node_id);
int trm_delete_all_children(uint32_t tree_id, uint32_t node_id);
int trm_set_name_impl(uint32_t tree_id, uint32_t node_id, const char* name, uint32_t length);
int trm_get_name_impl(uint32_t tree_id, uint32_t node_id, char* name);
int trm_set_data_impl(uint32_t tree_id, uint32_t node_id, const void* data, uint32_t length);
int trm_get_data_impl(uint32_t tree_id, uint32_t node_id, void* buffer, uint32_t* length);
int trm_set_parent_impl(uint32_t tree_id, uint32_t node_id, uint32_t parent_id);
int trm_move_up_impl(uint32_t tree_id, uint32_t node_id, uint32_t steps);
int trm_move_down_impl(uint32_t tree_id, uint32_t node_id, uint32_t steps);
int trm_get_children_impl(uint32_t tree_id, uint32_t node_id, uint32_t* ids, uint32_t* count);
int trm_find_first_node_impl(uint32_t tree_id, uint32_t parent_id, const char* name, uint32_t name_length,
                             const void* data, uint32_t data_length, uint32_t* node_id);
// The search position is current_id, which the caller passes in, so walking all matches means
// feeding each found node id into the next call.
int trm_find_next_node_impl(uint32_t tree_id, uint32_t parent_id, uint32_t current_id, const char* name,
                            uint32_t name_length, const void* data, uint32_t data_length, uint32_t* node_id);

// Benchmarks: the time all file checks after saves have taken so far.
uint64_t trm_check_nanoseconds();
// Tests: tree ids start again from the first (manager thread, no tree open).
void trm_reset_tree_ids_for_test();
// Links of a node (0 when none).
int trm_get_parent_impl(uint32_t tree_id, uint32_t node_id, uint32_t* out);
// Brothers form a doubly linked list, as in the prev and next fields of trm_record: start at the
// first child and follow the next brother until 0 to visit them in order.
int trm_get_first_child_impl(uint32_t tree_id, uint32_t node_id, uint32_t* out);
int trm_get_last_child_impl(uint32_t tree_id, uint32_t node_id, uint32_t* out);
int trm_get_next_brother_impl(uint32_t tree_id, uint32_t node_id, uint32_t* out);
int trm_get_prev_brother_impl(uint32_t tree_id, uint32_t node_id, uint32_t* out);
