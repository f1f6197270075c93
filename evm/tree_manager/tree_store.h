#pragma once
// The tree store file: a 76-byte header, then records of an 8-byte head, an
// 84-byte fixed part and the node's data, name and extra bytes. Records are
// appended and updated in place; a record whose length changes is appended
// anew and the old one disabled. Little-endian, written field by field.
#include <cstdint>
#include <string>

constexpr uint32_t TRM_HEADER_SIZE = 76;
constexpr uint32_t TRM_HEAD_SIZE = 8;
constexpr uint32_t TRM_FIXED_SIZE = 84;
constexpr uint32_t TRM_RECORD_BASE = TRM_HEAD_SIZE + TRM_FIXED_SIZE;
constexpr uint32_t TRM_V1_FIXED_SIZE = 44;
constexpr uint32_t TRM_MAX_NAME = 255;

constexpr int TRM_SHORT_WRITE = 102413;
constexpr int TRM_SHORT_READ = 102414;
constexpr int TRM_NO_NODE = 103425;
constexpr int TRM_NO_PARENT = 103426;
constexpr int TRM_NOT_BELOW = 103427;
constexpr int TRM_NO_TREE = 103430;
constexpr int TRM_NO_NAME = 103431;
constexpr int TRM_NOT_FOUND = 103435;
constexpr int TRM_CHECK_FAILED = 103436;
constexpr int TRM_DAMAGED_RECORD = 103437;

// The fixed part of a record, as stored.
struct trm_record {
  uint16_t valid = 1;
  uint32_t length = TRM_FIXED_SIZE;  // of everything after the head
  uint32_t id = 0;
  uint32_t parent = 0;
  uint32_t prev = 0;
  uint32_t next = 0;
  uint32_t first_child = 0;
  uint32_t last_child = 0;
  uint32_t child_count = 0;
  uint32_t data_length = 0;
  uint32_t name_length = 0;
  uint32_t root_flag = 0;
  uint64_t data_hash = 0;
  uint64_t name_hash = 0;
  uint32_t created = 0;
  uint32_t saved = 0;
  uint32_t reserved72 = 0;
  uint64_t reserved76 = 0;
  uint32_t reserved84 = 0;
  uint32_t extra_length = 0;
};

// Hash of a byte string: 0 when empty; else the ELF hash from 0xFFFFFFFF in the
// high half, the CRC-16/X-25 and the length's low 16 bits in the low half.
uint64_t trm_hash(const void* bytes, uint32_t length);

// The 92 bytes of head and fixed part.
void trm_encode_record(const trm_record& record, uint8_t out[TRM_RECORD_BASE]);
void trm_decode_record(const uint8_t in[TRM_RECORD_BASE], trm_record* record);
// Whether the stored lengths agree with each other and the limits.
bool trm_record_lengths_ok(const trm_record& record);

// The header of a new file (77 bytes: the header and one zero byte).
std::string trm_new_file_bytes();

// Whole-buffer positioned I/O; false when short.
bool trm_pread(int fd, void* buffer, uint32_t length, uint64_t offset);
bool trm_pwrite(int fd, const void* buffer, uint32_t length, uint64_t offset);
uint64_t trm_file_size(int fd);
// Puts `bytes` in place of the file at `path`: a reader sees the old or the
// new file, never a part.
int trm_replace_file(const std::string& path, const std::string& bytes);
