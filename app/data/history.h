#pragma once
// Where the user stopped in each title: online movies per episode plus the
// recent list, downloaded tasks, and files received over Wi-Fi. Every record
// lives in a record tree of the task manager, opened and closed per call.
#include <cstdint>

struct history {
  uint32_t reserved;
};

constexpr uint32_t HISTORY_MAX_EPISODE = 4096;
constexpr uint32_t HISTORY_RECENT_MAX = 20;
constexpr uint32_t HISTORY_TITLE_SIZE = 64;
constexpr uint32_t HISTORY_WIFI_PATH_SIZE = 1024;
// Stored sizes of the node data.
constexpr uint32_t HISTORY_MOVIE_NODE_BYTES = 28;
constexpr uint32_t HISTORY_VOD_RECORD_BYTES = 92;
constexpr uint32_t HISTORY_LOCAL_RECORD_BYTES = 20;
constexpr uint32_t HISTORY_WIFI_RECORD_BYTES = 1032;

struct history_vod_record {
  uint32_t movie_id;       // not 0
  int32_t episode_index;   // 0-based, at most 4096; -1 in a query: the episode played last
  uint32_t part_index;
  uint32_t position;       // seconds
  uint32_t state;          // 1 watching, 2 played to the end
  uint32_t display_level;
  uint32_t skip_opening;
  char title[HISTORY_TITLE_SIZE];
};

struct history_record_key {
  uint32_t movie_id;
  int32_t episode_index;
};

struct history_local_record {
  uint32_t movie_id;
  uint32_t episode_index;
  uint32_t part_index;
  uint32_t position;
  uint32_t state;
};

struct history_wifi_record {
  char path[HISTORY_WIFI_PATH_SIZE];  // full path of the received file, the key
  uint32_t position;
  uint32_t state;
};

int history_create(history** out);
int history_destroy(history* h);
int history_init(history* h);
int history_uninit(history* h);

// 1624 for a missing object or a bad record; else 0 or the tree's code. The
// title is cut after its last whole UTF-8 character within 63 bytes.
int history_update_vod_record(history* h, const history_vod_record* record);
// 0 (a missing tree leaves only the key), -1 for a damaged node, 1624 for a bad key.
int history_get_vod_record(history* h, const history_record_key* key, history_vod_record* out);
// Newest first, at most capacity records; 1624 without the count pointer.
int history_get_recent_vod_records(history* h, history_vod_record* records, uint32_t capacity, uint32_t* count);
int history_remove_recent_vod_records(history* h);

int history_update_local_record(history* h, const history_local_record* record);
int history_get_local_record(history* h, const history_record_key* key, history_local_record* out);
int history_remove_local_record(history* h, const history_record_key* key);

int history_update_wifi_movie_record(history* h, const history_wifi_record* record);
int history_get_wifi_movie_record(history* h, const char* path, history_wifi_record* out);
int history_remove_wifi_movie_record(history* h, const char* path);
