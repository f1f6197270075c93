#pragma once
// A streaming reader of bencode values over a small window of a file, with the
// few switches the torrent layer needs: the root's "info" value is fed to a
// SHA-1 context byte for byte as it is consumed, "pieces" can be consumed
// without being stored, and file dictionaries of the info's "files" list can
// be handed to a handler and dropped at once, so memory stays bounded by one
// file entry whatever the size of the seed.
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/common/sha1.h"

constexpr int EM_TP_NOT_EXIST = 15361;
constexpr int EM_TP_FORMAT = 15362;
constexpr int EM_TP_TOO_LARGE = 15363;
constexpr int EM_TP_READ = 15367;
constexpr int EM_TP_BAD_MODE = 15368;
constexpr int EM_TP_GBK_2_UTF8 = 15369;
constexpr int EM_TP_GBK_2_BIG5 = 15370;
constexpr int EM_TP_UTF8_2_GBK = 15371;
constexpr int EM_TP_UTF8_2_BIG5 = 15372;
constexpr int EM_TP_BIG5_2_GBK = 15373;
constexpr int EM_TP_BIG5_2_UTF8 = 15374;
constexpr int EM_TP_NO_UTF8 = 15375;
constexpr int EM_TP_NOT_INIT = 15407;

constexpr uint32_t EM_BC_MIN_WINDOW = 16;
// Real seeds nest about six deep; anything far deeper is hostile.
constexpr int EM_BC_MAX_DEPTH = 64;

enum : uint32_t { BC_INT = 0, BC_STR = 1, BC_LIST = 2, BC_DICT = 3 };

struct bc_value;
using bc_value_ptr = std::unique_ptr<bc_value>;

// Dictionary keys compare as bytes up to their NUL.
struct em_bc_map_compare_fun {
  bool operator()(const std::string& a, const std::string& b) const { return std::strcmp(a.c_str(), b.c_str()) < 0; }
};

struct bc_value {
  uint32_t kind = BC_INT;
  // integer
  uint64_t int_value = 0;
  // string: the content with a NUL after it; `skipped` when it was consumed
  // without being stored
  std::string str;
  bool skipped = false;
  // list, in file order
  std::vector<bc_value_ptr> list;
  // dictionary: keys in byte order up to their NUL, the first of duplicates
  std::map<std::string, bc_value_ptr, em_bc_map_compare_fun> dict;
  uint32_t has_length = 0;
  // bytes of the value as encoded
  uint64_t encoded_length = 0;
};

struct bc_parser;
// handler(user_data, items, file dictionary): non-zero stops the parse.
using bc_file_dict_handler = int (*)(void* user_data, void* items, const bc_value* dict);

struct bc_parser {
  char* window = nullptr;  // the caller's
  uint32_t capacity = 0;
  uint64_t load_position = 0;     // file offset of the end of the loaded bytes
  uint64_t consume_position = 0;  // file offset of the next unread byte
  uint32_t cursor = 0;            // window index of the next unread byte
  uint32_t filled = 0;            // loaded bytes in the window
  int fd = -1;
  uint64_t file_size = 0;
  uint32_t info_hash_flag = 0;
  std::unique_ptr<sha1_ctx> sha1;
  uint32_t in_info = 0;
  uint32_t info_seen = 0;  // a second root "info" is dropped unhashed
  uint32_t length_count = 0;   // file dictionaries of the info's "files" list
  uint32_t info_has_length = 0;
  uint32_t first_pass = 0;
  uint32_t keep_piece_hashes = 1;
  bc_file_dict_handler handler = nullptr;
  void* items = nullptr;
  void* user_data = nullptr;
  uint32_t skip_content = 0;
  int depth = 0;
  int files_list_depth = -1;  // depth of the info's "files" list while it is read
};

int em_bc_parser_create(char* window, uint32_t capacity, uint64_t load_position, bc_parser** out);
int em_bc_parser_init_file_para(bc_parser* reader, const char* path);
int em_bc_parser_init_sha1_para(bc_parser* reader);
void em_bc_parser_set_pre_parser(bc_parser* reader, uint32_t flag);
void em_bc_parser_piece_hash_set(bc_parser* reader, uint32_t keep);
void em_bc_parser_set_file_dict_handler(bc_parser* reader, bc_file_dict_handler handler, void* user_data,
                                        void* items);
// Reads the next value of any kind.
int em_bc_parser_str(bc_parser* reader, bc_value_ptr* out);
int em_bc_parser_get_info_hash(bc_parser* reader, uint8_t hash[20]);
// The value under exactly `key`, or null; 1624 without a dictionary.
int em_bc_dict_get_value(const bc_value* dict, const char* key, const bc_value** out);
int em_bc_parser_destory(bc_parser* reader);
// Writes a value back in bencode form (dictionaries in key order) into a
// buffer of at least its encoded size; 1424 when it is smaller, 1624 for a
// string whose content was skipped.
int em_bc_value_write(const bc_value* value, char* buffer, uint64_t size, uint64_t* written);
