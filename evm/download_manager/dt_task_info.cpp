/*
 * Converts task and sub-file records to and from their fixed byte layouts, packs type and state
 * into the flags, numbers new tasks and computes the values by which tasks are compared. URL, cid
 * and file sources each fill the same 20-byte buffer in their own way, so values compare
 * meaningfully only within one kind. Nothing is remembered between calls except the counter the
 * caller passes in.
 */
#include "evm/download_manager/dt_task_info.h"

#include <cstring>
#include <string>

#include "evm/download_manager/dt_bytes.h"
#include "runtime/common/crc16.h"
#include "runtime/common/url.h"
#include "runtime/common/utility.h"
#include "runtime/interface/file.h"

// The offsets are the stored format, so change this only together with the decoder. Copying the
// struct whole would not do: file_size belongs at 36, right after the 20 eigenvalue bytes, where a
// compiler aligning it to 8 would place it at 40.
void dt_encode_task_info(const dt_task_info& i, uint8_t out[DT_INFO_SIZE]) {
  dt_put32(out + 0, i.id);
  dt_put16(out + 4, i.flags);
  out[6] = i.directory_length;
  out[7] = i.name_length;
  dt_put16(out + 8, i.url_length);
  dt_put16(out + 10, i.referrer_length);
  dt_put32(out + 12, i.user_data_length);
  std::memcpy(out + 16, i.eigenvalue, DT_EIGENVALUE_SIZE);
  dt_put64(out + 36, i.file_size);
  dt_put64(out + 44, i.downloaded_size);
  dt_put32(out + 52, i.start_time);
  dt_put32(out + 56, i.finish_time);
  dt_put32(out + 60, i.failed_code);
  dt_put32(out + 64, i.bt_file_count);
  dt_put32(out + 68, i.file_name_eigenvalue);
}

void dt_decode_task_info(const uint8_t in[DT_INFO_SIZE], dt_task_info* i) {
  i->id = dt_get32(in + 0);
  i->flags = dt_get16(in + 4);
  i->directory_length = in[6];
  i->name_length = in[7];
  i->url_length = dt_get16(in + 8);
  i->referrer_length = dt_get16(in + 10);
  i->user_data_length = dt_get32(in + 12);
  std::memcpy(i->eigenvalue, in + 16, DT_EIGENVALUE_SIZE);
  i->file_size = dt_get64(in + 36);
  i->downloaded_size = dt_get64(in + 44);
  i->start_time = dt_get32(in + 52);
  i->finish_time = dt_get32(in + 56);
  i->failed_code = dt_get32(in + 60);
  i->bt_file_count = dt_get32(in + 64);
  i->file_name_eigenvalue = dt_get32(in + 68);
}

void dt_encode_sub_file(const dt_bt_sub_file& f, uint8_t out[DT_SUB_FILE_SIZE]) {
  dt_put16(out + 0, f.index);
  dt_put16(out + 2, f.status);
  dt_put64(out + 4, f.file_size);
  dt_put64(out + 12, f.downloaded_size);
  dt_put32(out + 20, f.failed_code);
}

void dt_decode_sub_file(const uint8_t in[DT_SUB_FILE_SIZE], dt_bt_sub_file* f) {
  f->index = dt_get16(in + 0);
  f->status = dt_get16(in + 2);
  f->file_size = dt_get64(in + 4);
  f->downloaded_size = dt_get64(in + 12);
  f->failed_code = dt_get32(in + 20);
}

uint32_t dt_info_type(const dt_task_info& info) { return info.flags & DT_FLAG_TYPE; }

uint32_t dt_info_state(const dt_task_info& info) {
  if (info.flags & DT_FLAG_REMOVED) return DT_STATE_REMOVED;
  return (info.flags & DT_FLAG_STATE) >> 4;
}

void dt_info_set_state(dt_task_info* info, uint32_t state) {
  if (state == DT_STATE_REMOVED) {
    info->flags |= DT_FLAG_REMOVED;
    return;
  }
  // Type and other flags survive: 0x0211 set to state 3 becomes 0x0231. The removed bit survives
  // too, so a removed task goes on reading as state 5.
  info->flags = static_cast<uint16_t>((info->flags & ~DT_FLAG_STATE) | ((state & 0xF) << 4));
}

// Lifts plain ids into the streaming range before subtracting: 5 against 0x80000007 gives -2, and
// 5 against 0x80000005 gives 0. Counters stay within 0x3FFFFFFF, so the signed difference cannot
// overflow.
int dt_id_comp(uint32_t a, uint32_t b) {
  if (a <= DT_VOD_ID_BASE) a += DT_VOD_ID_BASE;
  if (b <= DT_VOD_ID_BASE) b += DT_VOD_ID_BASE;
  return static_cast<int32_t>(a - b);
}

uint32_t dt_create_task_id(dt_id_counter* c, uint32_t max_id) {
  max_id &= DT_MAX_TASK_ID;
  // Catches up with ids already in the map: counter 4 with largest id 9 yields 10. The top id is
  // exempt, because raising the counter to it would make each later call wrap to 1 again.
  if (max_id != DT_MAX_TASK_ID && c->counter < max_id) c->counter = max_id;
  c->counter = c->counter >= DT_MAX_TASK_ID ? 1 : c->counter + 1;
  return c->counter;
}

uint32_t dt_create_vod_task_id(dt_id_counter* c, uint32_t max_id) {
  return dt_create_task_id(c, max_id) + DT_VOD_ID_BASE;
}

int dt_decrease_task_id(dt_id_counter* c) {
  if (c->counter == 0) return DT_NO_TASK_ID;
  // Undoes one creation, so call it before another id is drawn.
  --c->counter;
  return 0;
}

uint32_t dt_elf_hash(const char* text, uint32_t length) {
  uint32_t h = 0;
  for (uint32_t k = 0; k < length; ++k) {
    // The int8_t cast gives the same hash whether the platform's char is signed or not; byte 0xE9
    // adds 0xFFFFFFE9.
    h = (h << 4) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(text[k])));
    if (uint32_t g = h & 0xF0000000u) {
      // Folds the top four bits back in and clears them, so the result stays below 0x10000000.
      h ^= g >> 24;
      h &= ~g;
    }
  }
  return h;
}

namespace {

bool starts_with(const char* text, uint32_t length, const char* prefix) {
  size_t n = std::strlen(prefix);
  return length >= n && std::memcmp(text, prefix, n) == 0;
}

}  // namespace

int dt_get_url_eigenvalue(const char* url, uint32_t length, uint8_t out[DT_EIGENVALUE_SIZE]) {
  if (!url || length < 9) return DT_BAD_URL;
  if (std::memchr(url, '\0', length)) return DT_BAD_EIGENVALUE;
  static const char* const kWeb[] = {"http://", "ftp://", "https://", "HTTP://", "FTP://", "HTTPS://"};
  static const char* const kLinks[] = {"ed2k://", "ED2K://", "vellmar://", "VELLMAR://"};
  bool known = false;
  for (const char* p : kWeb) {
    if (starts_with(url, length, p)) {
      // The parser knows lower-case schemes only.
      if (length > 511) return DT_BAD_URL;
      std::string lowered(url, length);
      for (size_t k = 0; k < std::strlen(p) - 3; ++k) lowered[k] = static_cast<char>(lowered[k] | 0x20);
      kx_url_object object;
      if (kx_url_to_object(lowered.data(), static_cast<int>(length), &object) != 0) return DT_BAD_URL;
      known = true;
      break;
    }
  }
  // These links are accepted on their prefix alone, without the parser or its 511-byte limit.
  for (const char* p : kLinks) known = known || starts_with(url, length, p);
  if (!known) return DT_BAD_URL;
  int32_t sum = 0;
  for (uint32_t k = 0; k < length; ++k) sum += static_cast<int8_t>(url[k]);
  // Written only after all checks, so a refused URL leaves `out` untouched.
  std::memset(out, 0, DT_EIGENVALUE_SIZE);
  dt_put32(out, length);
  dt_put32(out + 4, dt_elf_hash(url, length) & 0x7FFFFFFF);
  dt_put32(out + 8, static_cast<uint32_t>(sum));
  return 0;
}

int dt_get_cid_eigenvalue(const char* text, uint8_t out[DT_EIGENVALUE_SIZE]) {
  // Cleared first, so a null text returns its error with `out` all zero.
  std::memset(out, 0, DT_EIGENVALUE_SIZE);
  if (!text || kx_string_to_cid(text, out) < 0) return DT_BAD_EIGENVALUE;
  return 0;
}

// Writing in place works because w never passes r. The terminator is added only when the text got
// shorter: "a%7Cb" becomes "a|b" with length 3, while unchanged text is left as it was, so rely on
// the returned length.
uint32_t dt_replace_url_bars(char* url, uint32_t length) {
  uint32_t w = 0;
  for (uint32_t r = 0; r < length;) {
    if (r + 3 <= length && url[r] == '%' && url[r + 1] == '7' && (url[r + 2] == 'C' || url[r + 2] == 'c')) {
      url[w++] = '|';
      r += 3;
    } else {
      url[w++] = url[r++];
    }
  }
  if (w < length) url[w] = '\0';
  return w;
}

int dt_get_file_eigenvalue(const char* directory, const char* name, uint8_t out[DT_EIGENVALUE_SIZE]) {
  if (!directory || !name) return DT_FILE_MISSING;
  std::string path = directory;
  // The slash serves only the existence test; the value below is computed from the directory as
  // passed in.
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  if (!kx_file_exist(path.c_str())) return DT_FILE_MISSING;
  uint32_t value = 0;
  int rc = dt_generate_file_name_eigenvalue(directory, static_cast<uint32_t>(std::strlen(directory)), name,
                                            static_cast<uint32_t>(std::strlen(name)), &value);
  if (rc != 0) return rc;
  std::memset(out, 0, DT_EIGENVALUE_SIZE);
  dt_put32(out, value);
  return 0;
}

// The upper half is the low 16 bits of the name's hash, the lower half an inverted CRC over
// directory then name. Hash 0x01234567 and CRC 0xABCD give 0x4567ABCD. Files of the same name in
// different directories therefore share the upper half. An empty name is refused, an empty
// directory is merely skipped.
int dt_generate_file_name_eigenvalue(const char* directory, uint32_t directory_length, const char* name,
                                     uint32_t name_length, uint32_t* out) {
  if (!name || name_length == 0) return 102444;
  uint32_t hash = dt_elf_hash(name, name_length);
  uint16_t crc = 0xFFFF;
  if (directory && directory_length > 0) crc = kx_add_crc16(crc, directory, static_cast<int>(directory_length));
  crc = kx_inv_crc16(kx_add_crc16(crc, name, static_cast<int>(name_length)));
  *out = (hash & 0xFFFFu) << 16 | crc;
  return 0;
}

// Two nulls also give -1, so they never count as equal.
int dt_eigenvalue_comp(const uint8_t* a, const uint8_t* b) {
  if (!a || !b) return -1;
  for (uint32_t k = 0; k < DT_EIGENVALUE_SIZE; ++k) {
    if (a[k] != b[k]) return b[k] < a[k] ? 1 : -1;
  }
  return 0;
}

// For example, 1 minus 0xFFFFFFFF wraps to 2 and would sort 1 as the larger.
int dt_file_name_eigenvalue_comp(uint32_t a, uint32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }
