// The config record ".vd.cfg": written as version 5 (write mode 0) or 6
// (mode 1, followed by the block index); versions 3 to 6 are read. All
// integers little-endian, texts without terminator.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/data_manager/file_info.h"
#include "runtime/interface/file.h"

namespace {

constexpr uint32_t kUnit = 16384;
constexpr uint32_t kOldUnit = 65536;  // versions 3 and 4
constexpr uint32_t kMaxRecordName = 248;
constexpr uint32_t kMaxRecordUrl = 511;
constexpr uint32_t kMaxCfgPath = 504;
constexpr uint32_t kStaging = 1024;
// Far beyond any real record; a larger file is not one.
constexpr uint64_t kMaxRecordBytes = 64ull << 20;

struct Writer {
  std::vector<uint8_t> bytes;
  void u8(uint32_t v) { bytes.push_back(uint8_t(v)); }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(v >> (8 * i)));
  }
  void u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes.push_back(uint8_t(v >> (8 * i)));
  }
  void raw(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    bytes.insert(bytes.end(), b, b + n);
  }
  void text(const char* s) {
    const size_t n = std::strlen(s);
    u32(uint32_t(n));
    raw(s, n);
  }
};

// A failed read clears ok, and later reads then yield 0 without moving, so the parser can read
// several fields and test ok once.
struct Reader {
  const uint8_t* p;
  size_t left;
  size_t used = 0;
  bool ok = true;
  bool take(void* out, size_t n) {
    if (!ok || n > left) return ok = false;
    if (n) std::memcpy(out, p, n);
    p += n;
    left -= n;
    used += n;
    return true;
  }
  uint32_t u32() {
    uint8_t b[4] = {};
    take(b, 4);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  }
  uint64_t u64() {
    const uint64_t lo = u32();
    return lo | uint64_t(u32()) << 32;
  }
  uint8_t u8() {
    uint8_t b = 0;
    take(&b, 1);
    return b;
  }
  // A text of at most `max` bytes into a buffer of max + 1.
  bool text(char* out, uint32_t max) {
    const uint32_t n = u32();
    if (!ok || n > max) return ok = false;
    if (!take(out, n)) return false;
    out[n] = '\0';
    return std::strlen(out) == n;  // no NUL inside
  }
};

// The name is appended to _path, so "." and "..", which would name a directory, are refused as
// well.
bool name_is_safe(const char* name) {
  return kx_is_file_name_valid(name) == 1 && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

// Keeps the block flag and the unit list in step: if to_range fails, neither changes.
void mark_verified(file_info* info, uint32_t block) {
  kx_range units{};
  if (to_range(info, block, &units)) return;
  file_info_set_block_checked(info, block);
  range_list_add_range(&info->_done_check_range_list, &units, nullptr, nullptr);
}

}  // namespace

// _path and _file_name are joined without a separator, so _path must end with one: "/d/" and "a"
// give "/d/a.cfg".
int file_info_get_cfg_path(file_info* info, char* path, uint32_t size) {
  const std::string p = std::string(info->_path) + info->_file_name + ".cfg";
  if (p.size() > kMaxCfgPath || p.size() >= size) return FI_ERR_TOO_LONG;
  std::memcpy(path, p.c_str(), p.size() + 1);
  return 0;
}

int file_info_save_to_cfg_file(file_info* info) {
  return file_info_save_cfg_with_ranges(info, &info->_writed_range_list);
}

// The record is built in memory in exactly the order in which file_info_parse_cfg reads it, so a
// change of layout here needs a matching change there.
int file_info_save_cfg_with_ranges(file_info* info, const kx_range_list* written) {
  char path[kMaxCfgPath + 1];
  if (int rc = file_info_get_cfg_path(info, path, sizeof path)) return rc;
  // A block-ordered record is useless without its block index.
  if (info->_write_mode != 0 && !info->_file_handle) return FM_ERR_INVALID_ARGUMENT;
  Writer w;
  w.u32(info->_write_mode ? 6 : 5);
  w.u32(kUnit);
  w.u64(info->_file_size);
  w.u8(info->_has_postfix ? 1 : 0);
  w.text(info->_file_name);
  w.text(info->_origin_url);
  w.text(info->_ref_url);
  w.u32(info->_block_size);
  w.u32(CID_SIZE);
  w.u32(info->_cid_is_valid ? 1 : 0);
  if (info->_cid_is_valid) w.raw(info->_cid, CID_SIZE);
  w.u32(range_list_size(written));
  for (const kx_range_node* n = written->_head_node; n; n = n->_next_node) {
    w.u32(n->_index);
    w.u32(n->_num);
  }
  // A bitmap found in the loaded record is written again even while _bcid_is_valid is not set, so
  // the marks of verified blocks are not lost. Nine blocks take (9 + 7) / 8 = 2 bytes.
  const bool bitmap = info->_bcid_is_valid || info->_cfg_had_bitmap;
  w.u32(bitmap ? 1 : 0);
  if (bitmap) {
    const uint32_t bytes = (info->_bcid_info._bcid_num + 7) / 8;
    w.u32(bytes);
    if (bytes) w.raw(info->_bcid_info._bcid_checked, bytes);
  }
  if (info->_write_mode) w.u32(info->_write_mode);

  // Written beside the record, flushed and renamed over it: a crash leaves
  // the old record or the new one, never a mix.
  const std::string tmp = std::string(path) + ".tmp";
  kx_delete_file(tmp.c_str());
  int fd = -1;
  if (int rc = kx_open_ex(tmp.c_str(), KX_OPEN_CREATE, &fd)) return rc;
  char staging[kStaging];
  uint32_t staged = 0;
  // staged counts the bytes still waiting in staging. The block index goes through the same
  // buffer, so the rest is written out only after both.
  int rc = kx_write_save_to_buffer(fd, staging, kStaging, &staged, w.bytes.data(), uint32_t(w.bytes.size()));
  if (!rc && info->_write_mode) rc = fm_flush_cfg_block_index_array(info->_file_handle, fd, staging, kStaging, &staged);
  uint32_t n = 0;
  if (!rc && staged) rc = kx_write(fd, staging, staged, &n);
  kx_close_ex(fd);
  if (!rc && std::rename(tmp.c_str(), path) != 0) rc = errno;
  if (rc) kx_delete_file(tmp.c_str());
  return rc;
}

// Fills info as it goes, so after an error info may hold part of the record. consumed is the
// offset behind the parsed fields, where the block index of version 6 begins.
int file_info_parse_cfg(file_info* info, const uint8_t* data, uint32_t length, uint32_t* consumed) {
  Reader r{data, length};
  const uint32_t version = r.u32();
  if (!r.ok || version < 3 || version > 6) return FI_ERR_BAD_RECORD;
  uint32_t unit = kOldUnit;
  if (version >= 5) {
    unit = r.u32();
    if (unit == 0) return FI_ERR_BAD_RECORD;
  }
  const uint64_t size = r.u64();
  info->_has_postfix = r.u8() ? 1 : 0;
  char name[kMaxRecordName + 1];
  char origin[kMaxRecordUrl + 1];
  char ref[kMaxRecordUrl + 1];
  if (!r.text(name, kMaxRecordName) || !name_is_safe(name)) return FI_ERR_BAD_RECORD;
  if (!r.text(origin, kMaxRecordUrl) || !r.text(ref, kMaxRecordUrl)) return FI_ERR_BAD_RECORD;
  const uint32_t block_size = r.u32();
  if (r.u32() != CID_SIZE) return FI_ERR_BAD_RECORD;
  const uint32_t cid_valid = r.u32();
  uint8_t cid[CID_SIZE] = {};
  if (cid_valid == 1) r.take(cid, CID_SIZE);
  const uint32_t runs = r.u32();
  // Each run takes 8 bytes, so a count that the remaining data cannot hold is refused before the
  // loop.
  if (!r.ok || uint64_t(runs) * 8 > r.left) return FI_ERR_BAD_RECORD;
  if (size && (size + kUnit - 1) / kUnit > 0xFFFFFFFFull) return FI_ERR_BAD_RECORD;

  std::memcpy(info->_file_name, name, sizeof name);
  std::memcpy(info->_origin_url, origin, sizeof origin);
  std::memcpy(info->_ref_url, ref, sizeof ref);
  info->_block_size = block_size;
  if (cid_valid == 1) file_info_set_cid(info, cid);

  const uint64_t file_units = size ? compute_unit_num(size) : 0;
  // Runs are converted with the start rounded up and the end rounded down. In version 4, index 1
  // and count 2 cover bytes 65536 to 196608, which gives units 4 to 11. With a stored unit of
  // 10000 the same run covers bytes 10000 to 30000 and holds no whole unit, so it is dropped and
  // that data counts as not written.
  for (uint32_t i = 0; i < runs; ++i) {
    const uint64_t index = r.u32();
    const uint64_t count = r.u32();
    // The 16384-byte units wholly inside the run's bytes.
    const unsigned __int128 from = (unsigned __int128)index * unit;
    // Index plus count can approach 2^33 and the unit 2^32, so the product needs more than 64
    // bits.
    const unsigned __int128 to = (unsigned __int128)(index + count) * unit;
    uint64_t first = uint64_t(std::min<unsigned __int128>((from + kUnit - 1) / kUnit, ~0ull));
    uint64_t end = uint64_t(std::min<unsigned __int128>(to / kUnit, ~0ull));
    if (size) {
      if (first >= file_units) continue;
      end = std::min(end, file_units);
    }
    // Keeps the index and length within the 32 bits of kx_range; a first beyond that is dropped by
    // the next test.
    end = std::min<uint64_t>(end, 0xFFFFFFFFull);
    if (end <= first) continue;
    const kx_range units{uint32_t(first), uint32_t(end - first)};
    range_list_add_range(&info->_writed_range_list, &units, nullptr, nullptr);
  }
  range_list_cp_range_list(&info->_writed_range_list, &info->_data_receiver._total_receive_range);

  std::vector<uint8_t> bitmap;
  bool has_bitmap = false;
  if (version >= 4) {
    has_bitmap = r.u32() == 1;
    if (has_bitmap) {
      const uint32_t bytes = r.u32();
      // The length is checked against the remaining data before the resize, so a damaged value
      // cannot cause a huge allocation.
      if (!r.ok || bytes > r.left) return FI_ERR_BAD_RECORD;
      bitmap.resize(bytes);
      r.take(bitmap.data(), bytes);
      info->_cfg_had_bitmap = 1;
    }
  }
  if (!r.ok) return FI_ERR_BAD_RECORD;

  if (size) {
    if (int rc = file_info_set_filesize(info, size)) return rc == DM_ERR_NO_MEMORY ? rc : FI_ERR_BAD_RECORD;
    const uint32_t blocks = info->_bcid_info._bcid_num;
    if (version == 3 || has_bitmap) {
      for (uint32_t j = 0; j < blocks; ++j) {
        kx_range units{};
        if (to_range(info, j, &units) || !range_list_is_include(&info->_writed_range_list, &units)) continue;
        // Version 3 has no bitmap, so each fully written block counts as verified. Otherwise the
        // bit decides: block 10 is bit 2 of byte 1, and blocks past the end of a short bitmap stay
        // unverified.
        const bool stored = version == 3 || (j / 8 < bitmap.size() && (bitmap[j / 8] & (1u << (j % 8))));
        if (stored) mark_verified(info, j);
      }
      info->_bitmap_restored = 1;
    }
  }
  if (version == 6) {
    const uint32_t mode = r.u32();
    if (!r.ok || mode > 1) return FI_ERR_BAD_RECORD;
    info->_write_mode = mode;
  }
  if (consumed) *consumed = uint32_t(r.used);
  return 0;
}

int file_info_open_cfg_file(file_info* info, const char* path) {
  file_info_close_cfg_file(info);
  return kx_open_ex(path, KX_OPEN_READ, &info->_cfg_file) ? FI_ERR_BAD_RECORD : 0;
}

// _cfg_file must be negative or an open descriptor on entry, since any value from 0 up is closed.
int file_info_close_cfg_file(file_info* info) {
  if (info->_cfg_file >= 0) kx_close_ex(info->_cfg_file);
  info->_cfg_file = -1;
  return 0;
}

// Every failure is reported as FI_ERR_BAD_RECORD with the descriptor closed. The order is fixed:
// parsing yields the size and write mode, then the data file is created, and only then is the
// block index loaded through _file_handle.
int file_info_load_from_cfg_file(file_info* info, const char* path) {
  if (file_info_open_cfg_file(info, path)) return FI_ERR_BAD_RECORD;
  const int fd = info->_cfg_file;
  auto fail = [&](int rc) {
    file_info_close_cfg_file(info);
    return rc;
  };
  uint64_t size = 0;
  // The limit is tested before the allocation and makes the later casts to 32 bits exact.
  if (kx_filesize(fd, &size) || size > kMaxRecordBytes) return fail(FI_ERR_BAD_RECORD);
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  uint32_t got = 0;
  if (kx_read_full(fd, bytes.data(), uint32_t(size), &got) || got != size) return fail(FI_ERR_BAD_RECORD);
  uint32_t consumed = 0;
  if (file_info_parse_cfg(info, bytes.data(), uint32_t(size), &consumed)) return fail(FI_ERR_BAD_RECORD);
  if (file_info_try_create_file(info)) return fail(FI_ERR_BAD_RECORD);
  // Reading the whole file moved the position to its end, so it is set back to the first byte
  // behind the parsed fields.
  if (info->_write_mode != 0) {
    if (!info->_file_size || kx_setfilepos(fd, consumed) ||
        fm_load_cfg_block_index_array(info->_file_handle, fd)) {
      return fail(FI_ERR_BAD_RECORD);
    }
  }
  file_info_close_cfg_file(info);
  // Whole units are counted, so a short last unit would overstate the bytes: a complete file of
  // 20000 bytes has 2 units, or 32768 bytes, and is capped at 20000. With an unknown size the sum
  // stays uncapped.
  const uint64_t present = uint64_t(range_list_get_total_num(&info->_writed_range_list)) * kUnit;
  info->_report_para[0] = info->_file_size ? std::min(present, info->_file_size) : present;
  if (info->_write_mode && info->_file_size && present >= info->_file_size) {
    info->_complete_in_block_mode = 1;  // every byte written: every slot is in use
  }
  return 0;
}
