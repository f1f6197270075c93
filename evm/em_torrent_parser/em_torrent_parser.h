#pragma once
// Torrent seed files: the title, the info hash, the total size, the text
// encoding of the names and one record per file, read in two passes over a
// 1,024-byte window. Every name and path component leaves the parser safe to
// join to a directory; the raw bytes only feed the info hash.
#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "evm/em_torrent_parser/em_bencode.h"

constexpr uint32_t EM_TP_WINDOW = 1024;
constexpr uint32_t EM_TP_TITLE_SIZE = 248;
constexpr uint32_t EM_TP_DIR_SIZE = 256;

// Text encodings of a seed's names.
constexpr uint32_t EM_TP_GBK = 0;
constexpr uint32_t EM_TP_UTF8 = 1;
constexpr uint32_t EM_TP_BIG5 = 2;

struct tp_file_info {
  uint32_t index;
  char* name;  // owned, NUL-terminated, never null in a returned record
  uint32_t name_length;
  char* path;  // "title/dir/.../", or "" for a single-file seed
  uint32_t path_length;
  uint64_t offset;  // within the torrent's concatenated data
  uint64_t size;
};

struct tp_seed_info {
  char title[EM_TP_TITLE_SIZE];
  uint32_t title_length;
  uint64_t total_size;
  uint32_t file_count;
  uint32_t encoding;
  uint8_t info_hash[20];
  tp_file_info* files;  // file_count entries, entry i for file index i
};

struct tp_parse_state {
  char title[EM_TP_TITLE_SIZE];
  uint32_t title_length;
  uint64_t total_size;
  uint32_t file_count;
  uint64_t torrent_size;
  uint8_t info_hash[20];
  std::map<uint32_t, tp_file_info> file_map;  // the single file of a single-file seed
  uint32_t encoding;
  uint32_t switch_mode;
  uint32_t piece_length;
  std::string piece_hashes;
  std::list<std::string> trackers;
  uint64_t running_offset;
  uint32_t keep_piece_hashes;
  uint32_t multi_file;
  uint32_t expected_files;  // the first pass's count
};

int em_init_tp_module();
int em_uninit_tp_module();
// 15368 for a mode above 5.
int em_tp_set_default_switch_mode(uint32_t mode);
// The seed's information, or null and a code; the caller releases it.
int em_tp_get_seed_info(const char* path, uint32_t switch_mode, tp_seed_info** out);
int em_tp_release_seed_info(tp_seed_info* info);

// The parse state and the two passes behind em_tp_get_seed_info.
int em_tp_create(tp_parse_state** out, uint32_t switch_mode, const void* wanted_files);
int em_tp_destroy(tp_parse_state* state);
int em_tp_pre_parser_seed(const char* path, uint32_t switch_mode, uint32_t* encoding, uint32_t* file_count,
                          char* title, uint32_t* title_length);
// items: an array of at least the first pass's file count records, or null
// to keep nothing of the entries.
int em_tp_parse_seed(tp_parse_state* state, const char* path, tp_file_info* items);
