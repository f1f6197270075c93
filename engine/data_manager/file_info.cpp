/*
 * Keeps the state of one download's file: names, size and block layout, block ids with their
 * checked bits, and the answers other code needs about progress. Either file_info_set_filesize or
 * file_info_set_hub_return_info fixes the layout; each sets the size, the units per block and a
 * bcid table of matching length, and the block and percentage functions count from those.
 * init_file_info comes first and unit_file_info last. file_info_try_create_file needs a directory
 * and a name, and its outcome arrives in on_file_created, which saves the record and then starts
 * either the waiting writes or the block checks.
 */
#include "engine/data_manager/file_info.h"
#include "engine/data_manager/write_hasher.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "runtime/asyn_frame/asyn_frame.h"
#include "runtime/common/mempool.h"
#include "runtime/interface/file.h"

namespace {

constexpr uint32_t kUnit = 16384;
constexpr uint64_t kMaxUnits = 0xFFFFFFFFull;
// Three samples of 20480 bytes make 61440, so a file up to this size is hashed whole instead of in
// samples that would touch or overlap.
constexpr uint64_t kCidWholeFile = 61440;
constexpr uint32_t kCidSample = 20480;
constexpr uint32_t kUncheckedBlocks = 3;
constexpr uint32_t kMaxNameLength = 251;
constexpr uint32_t kMaxTextLength = 255;
constexpr uint32_t kMaxUrlLength = 511;

// Text that is too long is refused, not cut, and dst then keeps its old content. A null src counts
// as empty text and clears dst.
bool copy_text(char* dst, size_t capacity, const char* src, size_t max_length) {
  const size_t n = src ? std::strlen(src) : 0;
  if (n > max_length || n >= capacity) return false;
  if (n) std::memcpy(dst, src, n);
  dst[n] = '\0';
  return true;
}

uint32_t total_units(const file_info* info) { return compute_unit_num(info->_file_size); }

// Resetting the struct leaves null pointers and a zero count, so a second call does nothing and
// block lookups answer as for a missing table.
void free_bcid_table(bcid_info* table) {
  delete[] table->_bcid_buffer;
  delete[] table->_bcid_checked;
  *table = bcid_info{};
}

// A table of `count` ids with a cleared bitmap; false when memory runs out.
bool make_bcid_table(bcid_info* table, uint32_t count) {
  // The closing () zeroes both arrays. For 9 blocks the bitmap needs (9 + 7) / 8 = 2 bytes, and
  // each array gets one spare byte.
  auto* ids = new (std::nothrow) uint8_t[size_t(count) * CID_SIZE + 1]();
  auto* bits = new (std::nothrow) uint8_t[(size_t(count) + 7) / 8 + 1]();
  if (!ids || !bits) {
    delete[] ids;
    delete[] bits;
    return false;
  }
  // The old table goes only after both allocations succeeded, so running out of memory leaves it
  // usable. This also resets _level, which a caller must set afterwards.
  free_bcid_table(table);
  table->_bcid_num = count;
  table->_bcid_buffer = ids;
  table->_bcid_checked = bits;
  return true;
}

void clear_bitmap(bcid_info* table) {
  if (table->_bcid_checked) std::memset(table->_bcid_checked, 0, (size_t(table->_bcid_num) + 7) / 8);
}

bool is_media_extension(const char* ext, size_t n) {
  static const char* const kMedia[] = {"asf", "avi", "mp3", "mpeg", "mpga", "rm", "rmvb",
                                       "wma", "wmp", "wmv", "flv", "mov", "mpg", "mkv"};
  for (const char* m : kMedia) {
    // The lengths are compared first because strncasecmp over n characters alone would let "mp"
    // pass as "mp3".
    if (std::strlen(m) == n && strncasecmp(m, ext, n) == 0) return true;
  }
  return false;
}

// Plain joining works because file_info_set_user_name stores _path with its trailing slash.
std::string data_path(const file_info* info) { return std::string(info->_path) + info->_file_name; }

}  // namespace

// Overwrites everything without releasing it, so a file info already in use must go through
// unit_file_info first.
int init_file_info(file_info* info) {
  *info = file_info{};
  // 0 is a valid descriptor and a valid block number, so "none" is -1 here and in _block_in_check.
  info->_cfg_file = -1;
  info->_block_size = FI_MIN_BLOCK_SIZE;
  info->_unit_num_per_block = FI_MIN_BLOCK_SIZE / kUnit;
  range_list_init(&info->_done_check_range_list);
  range_list_init(&info->_writed_range_list);
  range_list_init(&info->_flushed_range_list);
  range_list_init(&info->_no_need_check_range_list);
  data_receiver_init(&info->_data_receiver);
  list_init(&info->_flush_buffer_list);
  list_init(&info->_block_caculator);
  info->_block_in_check = -1;
  info->_media_state = 1;
  return 0;
}

// Releases what the file info owns in memory, its timer and the config record. The data file's
// handle is left alone; file_info_close_tmp_file is the call that closes it.
int unit_file_info(file_info* info) {
  // The waits come before anything is dropped: the hash entries are members of info, and arrival
  // hashes are fed from received buffers.
  write_hasher_wait(info->_write_hash.data(), FI_WRITE_HASHES);
  for (fi_arrival_hash& a : info->_arrival_hash) write_hasher_wait(&a._hash, 1);
  if (info->_save_timer) cancel_timer(info->_save_timer);
  info->_save_timer = 0;
  if (info->_cfg_file >= 0) kx_close_ex(info->_cfg_file);
  info->_cfg_file = -1;
  range_list_clear(&info->_done_check_range_list);
  range_list_clear(&info->_writed_range_list);
  range_list_clear(&info->_flushed_range_list);
  range_list_clear(&info->_no_need_check_range_list);
  data_receiver_unit(&info->_data_receiver);
  drop_buffer_list(&info->_flush_buffer_list);
  list_clear(&info->_block_caculator);
  free_bcid_table(&info->_bcid_info);
  if (info->_read_node) free_range_data_buffer(info->_read_node, true);
  info->_read_node = nullptr;
  return 0;
}

int file_info_register_callbacks(file_info* info, const file_info_callbacks* callbacks) {
  // Null removes all callbacks, which is why each pointer is tested before it is called.
  info->_callbacks = callbacks ? *callbacks : file_info_callbacks{};
  return 0;
}

int file_info_set_user_name(file_info* info, const char* name, const char* directory) {
  if (!copy_text(info->_user_file_name, sizeof info->_user_file_name, name, kMaxTextLength)) return FI_ERR_TOO_LONG;
  std::string dir = directory ? directory : "";
  // "/tmp" becomes "/tmp/", and the added slash counts towards the 255 characters. An empty
  // directory stays empty, and file_info_try_create_file then refuses to start.
  if (!dir.empty() && dir.back() != '/') dir += '/';
  if (!copy_text(info->_path, sizeof info->_path, dir.c_str(), kMaxTextLength)) return FI_ERR_TOO_LONG;
  return 0;
}

int file_info_set_final_file_name(file_info* info, const char* name) {
  return copy_text(info->_file_name, sizeof info->_file_name, name, kMaxNameLength) ? 0 : FI_ERR_TOO_LONG;
}

int file_info_set_vd_flag(file_info* info, uint32_t flag) {
  info->_has_postfix = flag ? 1 : 0;
  return 0;
}

int file_info_set_origin_url(file_info* info, const char* url, const char* ref_url) {
  // Both texts are measured in temporaries first, so a referrer that is too long leaves the old
  // pair of URLs in place instead of mixing new and old.
  char origin[512], ref[512];
  if (!copy_text(origin, sizeof origin, url, kMaxUrlLength)) return FI_ERR_TOO_LONG;
  if (!copy_text(ref, sizeof ref, ref_url, kMaxUrlLength)) return FI_ERR_TOO_LONG;
  std::memcpy(info->_origin_url, origin, sizeof origin);
  std::memcpy(info->_ref_url, ref, sizeof ref);
  return 0;
}

// Hands out a pointer into the file info, not a copy: it lives as long as info and its text
// changes with the next setter. For empty text *out is not written; a null out just asks whether
// there is text.
static int text_or_none(char* text, char** out) {
  if (!text[0]) return 0;
  if (out) *out = text;
  return 1;
}

int file_info_get_origin_url(file_info* info, char** url) { return text_or_none(info->_origin_url, url); }
int file_info_get_origin_ref_url(file_info* info, char** url) { return text_or_none(info->_ref_url, url); }
int file_info_get_file_path(file_info* info, char** path) { return text_or_none(info->_path, path); }
int file_info_get_file_name(file_info* info, char** name) { return text_or_none(info->_file_name, name); }
int file_info_get_user_file_name(file_info* info, char** name) { return text_or_none(info->_user_file_name, name); }

int file_info_set_write_mode(file_info* info, uint32_t mode) {
  if (info->_no_disk) return 0;
  if (mode > 1) return -1;
  // The mode is handed over when the file is created, so once a handle exists a new mode is
  // ignored, still with result 0.
  if (!info->_file_handle) info->_write_mode = mode;
  return 0;
}

int file_info_vod_set_no_disk_mode(file_info* info) {
  info->_no_disk = 1;
  return 0;
}

int file_is_media_file(const char* name) {
  if (!name) return 0;
  std::string n = name;
  // "film.avi.vd" is judged as "film.avi", so an unfinished download gives the same answer as the
  // finished one.
  if (n.size() > 3 && strcasecmp(n.c_str() + n.size() - 3, ".vd") == 0) n.resize(n.size() - 3);
  const size_t dot = n.rfind('.');
  if (dot == std::string::npos) return 0;
  return is_media_extension(n.c_str() + dot + 1, n.size() - dot - 1) ? 1 : 0;
}

// Doubles the block size until 512 blocks cover the file or the maximum is reached. For 209715200
// bytes, 512 blocks of 262144 hold only 134217728, so the size becomes 524288 and the file has 400
// blocks. Above 1 GiB the block stays at 2097152 and the count grows past 512.
uint32_t compute_block_size(uint64_t file_size) {
  uint64_t block = FI_MIN_BLOCK_SIZE;
  while (block < FI_MAX_BLOCK_SIZE && 512 * block < file_size) block *= 2;
  return uint32_t(block);
}

int file_info_set_filesize(file_info* info, uint64_t size) {
  // Unit indexes are 32-bit: nothing of 2^32 units or more.
  if (size == 0 || compute_unit_num(size) == 0 || (size + kUnit - 1) / kUnit > kMaxUnits) {
    return FM_ERR_INVALID_ARGUMENT;
  }
  if (info->_file_size != size) {
    for (fi_write_hash& h : info->_write_hash) h._in_use = 0;  // hashed under the old layout
    for (fi_arrival_hash& a : info->_arrival_hash) a._hash._in_use = 0;
  }
  info->_file_size = size;
  info->_block_size = compute_block_size(size);
  info->_unit_num_per_block = (info->_block_size + kUnit - 1) / kUnit;
  // The layout is now the locally computed one, so the table no longer counts as the hub's, even
  // if its ids are kept below.
  info->_bcid_is_valid = 0;
  // Rounded up so that the short last block counts: 600000 bytes in blocks of 262144 give 3.
  const uint32_t count = uint32_t((size + info->_block_size - 1) / info->_block_size);
  // With an unchanged count the table stays as it is, checked bits included, so setting the same
  // size again loses no verified blocks.
  if (count != info->_bcid_info._bcid_num || !info->_bcid_info._bcid_buffer) {
    if (!make_bcid_table(&info->_bcid_info, count)) {
      if (info->_callbacks._file_result) info->_callbacks._file_result(info, info->_callbacks._user_data, 110);
      return DM_ERR_NO_MEMORY;
    }
  }
  // A file already open or opening learns the layout here; one created later gets it in
  // file_info_try_create_file.
  if (info->_file_handle) fm_init_file_info(info->_file_handle, size, info->_block_size);
  return 0;
}

uint64_t file_info_get_filesize(file_info* info) { return info->_file_size; }
uint32_t file_info_get_blocksize(file_info* info) { return info->_block_size; }
int file_info_filesize_is_valid(file_info* info) { return info->_file_size ? 1 : 0; }

// With 16 units a block and 37 units in the file, block 2 starts at 32 and its end is cut from 48
// to 37, giving {32, 5}. Block 3 would start past the end and yields {0, 0} with
// FI_ERR_BLOCK_NUMBER. The 64-bit product keeps a large block number from wrapping.
int to_range(file_info* info, uint32_t block, kx_range* out) {
  const uint64_t first = uint64_t(block) * info->_unit_num_per_block;
  const uint64_t end = std::min<uint64_t>(first + info->_unit_num_per_block, total_units(info));
  *out = end > first ? kx_range{uint32_t(first), uint32_t(end - first)} : kx_range{0, 0};
  return end > first ? 0 : FI_ERR_BLOCK_NUMBER;
}

int range_to_block_range(file_info* info, const kx_range* units, kx_range* blocks) {
  // An empty range must leave here, since _num - 1 below would wrap at index 0; the second test
  // prevents a division by zero.
  if (!units->_num || !info->_unit_num_per_block) {
    *blocks = kx_range{0, 0};
    return 0;
  }
  const uint64_t first = units->_index / info->_unit_num_per_block;
  // Uses the last unit itself, not the one after it: units {14, 4} end at 17, so with 16 units a
  // block they touch blocks 0 and 1, giving {0, 2}.
  const uint64_t last = (uint64_t(units->_index) + units->_num - 1) / info->_unit_num_per_block;
  *blocks = kx_range{uint32_t(first), uint32_t(last - first + 1)};
  return 0;
}

int compute_3part_range_list(uint64_t file_size, kx_range_list* out) {
  if (file_size == 0) return 0;
  if (file_size <= kCidWholeFile) {
    const kx_range all{0, compute_unit_num(file_size)};
    return range_list_add_range(out, &all, nullptr, nullptr);
  }
  // These starts must match the samples that get_file_3_part_cid reads, or the ranges collected
  // here would not hold the bytes it hashes. The ranges are added to whatever out already
  // contains.
  const uint64_t starts[3] = {0, file_size / 3, file_size - kCidSample};
  for (uint64_t s : starts) {
    kx_range r{};
    pos_length_to_range(&r, s, kCidSample, file_size);
    if (int rc = range_list_add_range(out, &r, nullptr, nullptr)) return rc;
  }
  return 0;
}

int file_info_set_cid(file_info* info, const uint8_t cid[CID_SIZE]) {
  std::memcpy(info->_cid, cid, CID_SIZE);
  info->_cid_is_valid = 1;
  return 0;
}

int file_info_set_gcid(file_info* info, const uint8_t gcid[CID_SIZE]) {
  std::memcpy(info->_gcid, gcid, CID_SIZE);
  info->_gcid_is_valid = 1;
  return 0;
}

// Lowers the flag and leaves the bytes; readers of _cid here test the flag first.
int file_info_invalid_cid(file_info* info) {
  info->_cid_is_valid = 0;
  return 0;
}

int file_info_invalid_gcid(file_info* info) {
  info->_gcid_is_valid = 0;
  return 0;
}

// The ids and checked bits stay in the table, but the next file_info_set_hub_return_info clears
// the bits unless _bitmap_restored is set.
int file_info_invalid_bcid(file_info* info) {
  info->_bcid_is_valid = 0;
  return 0;
}

int file_info_get_shub_cid(file_info* info, uint8_t cid[CID_SIZE]) {
  if (!info->_cid_is_valid) return 0;
  std::memcpy(cid, info->_cid, CID_SIZE);
  return 1;
}

int file_info_get_shub_gcid(file_info* info, uint8_t gcid[CID_SIZE]) {
  if (!info->_gcid_is_valid) return 0;
  std::memcpy(gcid, info->_gcid, CID_SIZE);
  return 1;
}

int file_info_cid_is_valid(file_info* info) { return info->_cid_is_valid ? 1 : 0; }
int file_info_gcid_is_valid(file_info* info) { return info->_gcid_is_valid ? 1 : 0; }

// Hashes the samples into one SHA-1. cid is written only on success and *error only on failure;
// error may be null. An empty file succeeds with the SHA-1 of no bytes.
int get_file_3_part_cid(const char* path, uint64_t file_size, uint8_t cid[CID_SIZE], int* error) {
  int fd = -1;
  if (kx_open_ex(path, KX_OPEN_READ, &fd)) {
    if (error) *error = FI_ERR_CID_READ;
    return 0;
  }
  sha1_ctx ctx;
  sha1_initialize(&ctx);
  auto sample = [&](uint64_t at, uint32_t length) {
    // Read as the whole units that cover it.
    const uint64_t first = at / kUnit * kUnit;
    // In a file of 100000 bytes the middle sample starts at 33333; the read runs from 32768 to
    // 65536 and the sample begins 565 bytes into the buffer.
    const uint64_t end = std::min<uint64_t>((at + length + kUnit - 1) / kUnit * kUnit, file_size);
    std::vector<uint8_t> buffer(size_t(end - first));
    uint32_t got = 0;
    // A short read is accepted as long as it reaches the end of the sample; the rest of the last
    // unit is not needed.
    if (kx_pread(fd, buffer.data(), uint32_t(buffer.size()), first, &got) || got < at - first + length) return false;
    sha1_update(&ctx, buffer.data() + (at - first), length);
    return true;
  };
  bool ok = true;
  if (file_size > kCidWholeFile) {
    // All samples feed the same context, so their order is part of the result.
    ok = sample(0, kCidSample) && sample(file_size / 3, kCidSample) && sample(file_size - kCidSample, kCidSample);
  } else if (file_size) {
    ok = sample(0, uint32_t(file_size));
  }
  // Closed before the outcome is looked at, so that both paths release the descriptor.
  kx_close_ex(fd);
  if (!ok) {
    if (error) *error = FI_ERR_CID_READ;
    return 0;
  }
  sha1_finish(&ctx, cid);
  return 1;
}

int get_file_gcid(file_info* info, uint8_t gcid[CID_SIZE]) {
  const bcid_info& t = info->_bcid_info;
  if (!info->_file_size || !t._bcid_num || !file_info_is_all_checked(info)) return 0;
  sha1_ctx ctx;
  sha1_initialize(&ctx);
  // The gcid is the SHA-1 of the block ids joined in block order, 60 bytes for 3 blocks. Requiring
  // every block checked above keeps unverified or still empty ids out of it.
  sha1_update(&ctx, t._bcid_buffer, t._bcid_num * CID_SIZE);
  sha1_finish(&ctx, gcid);
  return 1;
}

// 0 stands for a mismatch, a failed read or no known cid. *error is written only for the failed
// read, so a caller must preset it to tell these apart.
int file_info_check_cid(file_info* info, int* error) {
  uint8_t cid[CID_SIZE];
  if (!info->_cid_is_valid || !get_file_3_part_cid(data_path(info).c_str(), info->_file_size, cid, error)) return 0;
  return std::memcmp(cid, info->_cid, CID_SIZE) == 0 ? 1 : 0;
}

int file_info_check_gcid(file_info* info) {
  uint8_t gcid[CID_SIZE];
  if (!info->_gcid_is_valid || !get_file_gcid(info, gcid)) return 0;
  return std::memcmp(gcid, info->_gcid, CID_SIZE) == 0 ? 1 : 0;
}

int file_info_set_hub_return_info(file_info* info, uint64_t size, uint32_t block_size, uint32_t level,
                                  const uint8_t* bcids, uint32_t bcid_num) {
  // All arguments are tested before anything changes, so a refused table leaves the current layout
  // intact.
  if (!bcids || size == 0 || block_size == 0 || block_size % kUnit != 0) return FM_ERR_INVALID_ARGUMENT;
  if ((size + kUnit - 1) / kUnit > kMaxUnits) return FM_ERR_INVALID_ARGUMENT;
  // The copy below reads bcid_num x 20 bytes into a table of that count, so the count has to agree
  // with the layout.
  if ((size + block_size - 1) / block_size != bcid_num) return FM_ERR_INVALID_ARGUMENT;
  const bool same_count = info->_bcid_info._bcid_buffer && info->_bcid_info._bcid_num == bcid_num;
  // Comes before the size is stored, so a failed allocation keeps the old layout. It may free the
  // old table, so bcids must not point into it.
  if (!same_count && !make_bcid_table(&info->_bcid_info, bcid_num)) return DM_ERR_NO_MEMORY;
  if (info->_block_size != block_size) {
    for (fi_write_hash& h : info->_write_hash) h._in_use = 0;  // hashed under the old layout
    for (fi_arrival_hash& a : info->_arrival_hash) a._hash._in_use = 0;
  }
  info->_file_size = size;
  info->_block_size = block_size;
  info->_unit_num_per_block = block_size / kUnit;
  info->_bcid_info._level = level;
  std::memcpy(info->_bcid_info._bcid_buffer, bcids, size_t(bcid_num) * CID_SIZE);
  // Bits computed against local digests say nothing about the hub's ids.
  if (!info->_bcid_is_valid && !info->_bitmap_restored) clear_bitmap(&info->_bcid_info);
  info->_bcid_is_valid = 1;
  if (info->_file_handle) fm_init_file_info(info->_file_handle, size, block_size);
  return 0;
}

int file_info_forget_checks(file_info* info) {
  clear_bitmap(&info->_bcid_info);
  range_list_clear(&info->_done_check_range_list);
  return 0;
}

int file_info_bcid_valid(file_info* info) { return info->_bcid_is_valid ? 1 : 0; }
uint32_t file_info_get_bcid_num(file_info* info) { return info->_bcid_info._bcid_num; }
// The buffer still belongs to the file info and is freed when a table with another count replaces
// it.
uint8_t* file_info_get_bcid_buffer(file_info* info) { return info->_bcid_info._bcid_buffer; }

int file_info_block_is_checked(file_info* info, uint32_t block) {
  const bcid_info& t = info->_bcid_info;
  if (!t._bcid_checked || block >= t._bcid_num) return 0;
  // Block 10 is in byte 1 under the value 1 << 2 = 4.
  return (t._bcid_checked[block / 8] & (1u << (block % 8))) ? 1 : 0;
}

// Sets only the bit; _done_check_range_list is separate, and progress relies on that list while
// the gcid relies on the bits.
int file_info_set_block_checked(file_info* info, uint32_t block) {
  bcid_info& t = info->_bcid_info;
  if (!t._bcid_checked || block >= t._bcid_num) return FI_ERR_BLOCK_NUMBER;
  t._bcid_checked[block / 8] |= uint8_t(1u << (block % 8));
  return 0;
}

int file_info_is_all_checked(file_info* info) {
  const bcid_info& t = info->_bcid_info;
  // Without a table nothing is verified; the loop alone would answer 1 for zero blocks.
  if (!t._bcid_num) return 0;
  for (uint32_t j = 0; j < t._bcid_num; ++j) {
    if (!file_info_block_is_checked(info, j)) return 0;
  }
  return 1;
}

int file_info_range_is_recv(file_info* info, const kx_range* range) {
  return data_receiver_range_is_recv(&info->_data_receiver, range);
}
int file_info_range_is_write(file_info* info, const kx_range* range) {
  return range_list_is_include(&info->_writed_range_list, range) ? 1 : 0;
}
int file_info_range_is_check(file_info* info, const kx_range* range) {
  return range_list_is_include(&info->_done_check_range_list, range) ? 1 : 0;
}

static bool covers_file(file_info* info, const kx_range_list* list) {
  const kx_range all{0, total_units(info)};
  return all._num && range_list_is_include(list, &all);
}

uint32_t file_info_get_file_percent(file_info* info) {
  if (!info->_file_size) return 0;
  // 100 is kept for a file that is received, written and checked throughout.
  if (covers_file(info, &info->_done_check_range_list) &&
      covers_file(info, &info->_data_receiver._total_receive_range) && covers_file(info, &info->_writed_range_list)) {
    return 100;
  }
  const uint64_t written = uint64_t(range_list_get_total_num(&info->_writed_range_list)) * kUnit;
  // Dividing before multiplying keeps the product small. Whole units are counted, so the sum can
  // pass 100: 7 units of a 100000 byte file are 114688 bytes and give 114, reported as 99. Three
  // units give 49.
  const uint64_t percent = written / info->_file_size * 100 + written % info->_file_size * 100 / info->_file_size;
  return percent >= 100 ? 99 : uint32_t(percent);
}

int file_info_ia_all_received(file_info* info) {
  return info->_file_size && covers_file(info, &info->_data_receiver._total_receive_range) ? 1 : 0;
}

static uint64_t capped_bytes(file_info* info, const kx_range_list* list) {
  const uint64_t bytes = uint64_t(range_list_get_total_num(list)) * kUnit;
  // The last unit counts in full although the file may end inside it, hence the cap; while the
  // size is unknown there is nothing to cap with.
  return info->_file_size ? std::min(bytes, info->_file_size) : bytes;
}

uint64_t file_info_get_download_data_size(file_info* info) {
  return capped_bytes(info, &info->_data_receiver._total_receive_range);
}
uint64_t file_info_get_writed_data_size(file_info* info) { return capped_bytes(info, &info->_writed_range_list); }

int file_info_add_no_need_check_range(file_info* info, const kx_range* range) {
  // The name is judged once, at the first call, and the answer is kept, so the file name must be
  // set before.
  if (info->_media_state == 1) info->_media_state = file_is_media_file(info->_file_name) ? 2 : 3;
  if (info->_media_state != 2) return 0;
  // Added before the total is compared, so a range that exceeds the allowance stays in the list.
  // With 16 units a block the allowance is 48 units.
  range_list_add_range(&info->_no_need_check_range_list, range, nullptr, nullptr);
  const uint64_t allowed = uint64_t(kUncheckedBlocks) * info->_unit_num_per_block;
  return range_list_get_total_num(&info->_no_need_check_range_list) <= allowed ? 1 : 0;
}

int file_info_get_report_para(file_info* info, uint64_t* para, uint32_t count) {
  const uint32_t n = std::min(count, FI_REPORT_PARA_NUM);
  for (uint32_t i = 0; i < n; ++i) para[i] = info->_report_para[i];
  return 0;
}

static void on_file_created(fm_handle*, void* user_data, int32_t result) {
  auto* info = static_cast<file_info*>(user_data);
  if (result == FM_ERR_CLOSED_WHILE_OPENING) return;
  const int32_t reported = result == 0 ? 0 : (result == 3173 ? 112 : 107);
  // Runs before the save and the flush, which still use info, so the callback must not free it.
  if (info->_callbacks._file_create) info->_callbacks._file_create(info, info->_callbacks._user_data, reported);
  if (result != 0) return;
  file_info_save_to_cfg_file(info);
  // The size may have become known only after the creation was asked for, so the layout is passed
  // on again.
  if (info->_file_size && info->_block_size) {
    fm_init_file_info(info->_file_handle, info->_file_size, info->_block_size);
  }
  if (info->_complete_in_block_mode) return;
  // Data that arrived before the file existed is written first; with none waiting, the block
  // checks are started directly.
  if (list_size(&info->_flush_buffer_list)) {
    file_info_flush_data_to_file(info, false);
  } else {
    start_check_blocks(info);
  }
}

int file_info_try_create_file(file_info* info) {
  // The handle is set as soon as a creation is accepted, so a second call while the file is still
  // opening does nothing.
  if (info->_no_disk || info->_file_handle) return 0;
  if (!info->_path[0]) return FI_ERR_NO_DIRECTORY;
  if (!info->_file_name[0]) return FI_ERR_NO_FILE_NAME;
  if (fm_create_file_struct(info->_file_name, info->_path, info->_file_size, info, on_file_created,
                            &info->_file_handle, info->_write_mode)) {
    // Clearing the handle lets a later call try again after a refusal.
    info->_file_handle = nullptr;
    return FI_ERR_CREATE_REFUSED;
  }
  if (info->_file_size && info->_block_size) fm_init_file_info(info->_file_handle, info->_file_size, info->_block_size);
  return 0;
}
