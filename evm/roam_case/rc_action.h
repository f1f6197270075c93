#pragma once
// The cloud-storage client's request record: one per HTTP POST, watched by
// the dispatch until its reply is handled.
#include <cstdint>

constexpr uint32_t RC_BODY_CAPACITY = 16384;
constexpr uint32_t RC_RECV_CAPACITY = 32768;
// "Cookie: sessionid=" and a key text of up to 63 characters.
constexpr uint32_t RC_COOKIE_LINE = 18 + 63 + 1;

enum rc_action_type : uint32_t {
  RC_ACTION_LIST = 1,
  RC_ACTION_ADD = 2,
  RC_ACTION_REMOVE = 4,
  RC_ACTION_COPY = 5,
  RC_ACTION_MOVE = 6,
  RC_ACTION_MAKEDIR = 7,
  RC_ACTION_DOWNLOAD = 8,
  RC_ACTION_UPLOAD = 9,
  RC_ACTION_LOGIN = 10,
  RC_ACTION_LOGOUT = 11,
  RC_ACTION_ACCOUNT = 12,
  RC_ACTION_QUERY = 13,
  RC_ACTION_STAT = 14,
  RC_ACTION_THUMBNAIL = 15,
  RC_ACTION_PLAYVOD = 16,
};

// One listed child of a listing reply (kept only until the listing is handled).
struct rc_list_item {
  uint32_t is_dir;
  char name[256];
  uint32_t file_kind;
  uint32_t revision;
  uint64_t size;
  uint32_t last_modified;
  uint32_t num_files;
  uint32_t num_dirs;
  uint32_t has_thumbnail;
  char dcid[64];
  uint8_t cid[20];
  uint8_t gcid[20];
  char url[512];
  char section[32];
  char thumbnail_url[256];
};

// The node facts of a stat reply.
struct rc_stat_facts {
  uint32_t is_dir;
  uint32_t file_kind;
  uint32_t revision;
  uint64_t size;
  uint32_t last_modified;
  uint32_t num_files;
  uint32_t num_dirs;
  uint32_t has_thumbnail;
  char dcid[64];
  uint8_t cid[20];
  uint8_t gcid[20];
  char url[512];
  char thumbnail_url[256];
};

typedef void (*rc_callback)(void* record);

struct rc_action {
  uint32_t type;
  uint32_t state;  // 0 new, 1 posted, 3 reply complete, 4 transfer failed
  uint32_t node_id;
  uint32_t http_id;
  uint32_t is_dir;
  uint32_t gzip;
  uint32_t encrypt;
  char cookie[RC_COOKIE_LINE];
  void* user_data;
  void* callback;
  uint32_t file_kind;
  char remote_path[512];
  uint32_t result;
  uint32_t status;
  char body[RC_BODY_CAPACITY];
  uint32_t body_capacity;
  uint32_t body_length;
  char recv[RC_RECV_CAPACITY];
  uint32_t recv_size;
  uint32_t recv_length;

  // The type's own part; only the members of the action's type are used.
  struct {
    uint32_t max_count, start_index, order, from_end;
    char list_file[512];
    int list_fd;
    uint32_t total_count, item_count;
    rc_list_item* items;
    char dcid[64];
    uint32_t nodes_seen;  // "node" elements ended so far while parsing
    uint32_t status_seen;
  } list;
  struct {
    char local_path[512];
    uint8_t cid[20];
    uint8_t gcid[20];
    uint64_t local_size;
    uint32_t local_mtime;
    uint32_t need_upload;
    char server_node_id[64];
    char transaction_id[64];
    char url[512];
  } add;
  char dest_path[512];  // copy, move
  struct {
    char local_path[512];
    uint64_t file_size, downloaded;
    uint32_t progress, speed;
  } download;
  struct {
    char local_path[512];
    char transaction_id[64];
    uint64_t uploaded;
    uint32_t progress, speed, pieces;
  } upload;
  char login_session_id[64];
  struct {
    uint32_t open_tree;
    uint32_t total_kb, used_kb;
    uint32_t vip_level, is_vip, is_year;
    char expire[32];
    char cookie[512];
    char ref_page[512];
  } account;
  struct {
    char local_path[512];
    char transaction_id[64];
    uint64_t size;
    uint32_t progress, speed, revision;
    uint8_t cid[20];
    uint8_t gcid[20];
    char url[512];
    char section[32];
    char thumbnail_url[256];
    uint32_t upload_state;
  } query;
  struct {
    char path[512];
    int fd;
  } thumbnail;
  struct {
    uint8_t cid[20];
    uint8_t gcid[20];
    uint64_t size;
    char url[512];
    uint32_t video_time, remain_time, trans_state, bit_rate, frame_rate;
  } playvod;
  rc_stat_facts stat;
  uint32_t status_seen;  // the Command carried a status

  // The posted request: what its engine events carry as user data (0 when
  // none is out), how many of the action's buffers (its body, its receive
  // buffer or a part of it) the engine holds, and whether the client is done
  // with the action. A done action is freed once nothing is lent: a receive
  // cancelled by the close may still be writing into its buffer.
  uint64_t engine_key;
  uint32_t lent;
  uint32_t retired;
};

// A zeroed action of the type with its buffer sizes set; nullptr without memory.
rc_action* rc_new_action(uint32_t type);
void rc_free_action(rc_action* action);
