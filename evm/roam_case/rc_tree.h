#pragma once
// The remote files and directories the cloud client has seen, mirrored in a
// persistent node tree ("roam_case_<user id>.dat") with one fixed record per
// node.
#include <cstdint>

#include "evm/roam_case/rc_action.h"

constexpr uint32_t RC_NODE_INFO_SIZE = 1832;
constexpr int RC_ERR_NO_DIR_PART = 102438;
constexpr int RC_ERR_BAD_INDEX = 1624;

struct rc_node_info {
  uint32_t node_id;
  uint32_t is_dir;
  uint32_t file_kind;
  uint32_t revision;
  uint64_t size;
  uint32_t last_modified;
  uint32_t num_files;
  uint32_t num_dirs;
  uint32_t local_revision;
  uint64_t local_size;
  uint32_t local_mtime;
  uint32_t has_thumbnail;
  char local_path[512];
  char dcid[64];
  uint8_t cid[20];
  uint8_t gcid[20];
  char url[512];
  char server_node_id[64];
  char transaction_id[64];
  char section[32];
  char thumbnail_url[256];
};

// The record's stored form, little-endian field by field; unpack cuts every
// text at its field's end.
void rc_node_pack(const rc_node_info* info, uint8_t out[RC_NODE_INFO_SIZE]);
void rc_node_unpack(const uint8_t in[RC_NODE_INFO_SIZE], rc_node_info* info);

struct rc_file_entry {
  uint32_t is_dir;
  char name[256];
  uint32_t file_kind;
  uint32_t revision;
  uint64_t size;
  uint32_t last_modified;
  uint32_t num_files;
  uint32_t num_dirs;
  uint32_t downloadable;
  uint32_t action_type;
  uint32_t action_state;
};

struct rc_file_list {
  void* user_data;
  uint32_t result;
  char reserved[128];
  uint32_t num_children;
  uint32_t num_entries;
  rc_file_entry* entries;
};

// The open tree (0 when none).
uint32_t rc_get_tree_id();
int rc_open_tree(uint64_t user_id);
int rc_close_tree();

int rc_read_node(uint32_t node, rc_node_info* info);
int rc_write_node(uint32_t node, const rc_node_info* info);
int rc_get_tree_node_id(const char* path, uint32_t is_dir, uint32_t* node_id);
int rc_is_dir_node(uint32_t node);
int rc_set_dcid(uint32_t node, const char* dcid);
int rc_delete_all_nodes_in_dir(uint32_t node);
uint32_t rc_get_child_dir_num(uint32_t first_child);
int rc_increase_sub_num_of_parent(uint32_t node, uint32_t is_dir);
int rc_decrease_sub_num_of_parent(uint32_t node, uint32_t is_dir);
int rc_delete_node(uint32_t node, uint32_t is_dir);
int rc_sort_nodes(uint32_t dir, uint32_t order);
uint32_t rc_get_right_node_id(uint32_t dir, uint32_t index, uint32_t order, uint32_t from_end);
int rc_get_file_list_in_tree(const char* dir_path, uint32_t dir, uint32_t start, uint32_t max_count, uint32_t order,
                             uint32_t from_end, rc_file_list* list);
// Fills the entries of a listing from its reply's items (the pending action
// of each looked up).
int rc_make_entries_from_items(const rc_action* action, rc_file_list* list);
void rc_free_file_list(rc_file_list* list);
int rc_set_file_list_resp_to_tree(rc_action* action);
int rc_add_node_to_tree(rc_action* action);
int rc_copy_node_in_tree(rc_action* action);
int rc_move_node_in_tree(rc_action* action);
int rc_copy_all_nodes_in_dir(uint32_t src_dir, uint32_t dest_dir);
int rc_set_node_upload_info(rc_action* action);
int rc_set_node_download_info(rc_action* action);
