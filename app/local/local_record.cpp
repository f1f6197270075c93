/*
 * Turns the two record kinds into flat byte vectors and back. The encoders append one field after
 * another through put, and the decoders walk a Cursor over the same order into a record of their
 * own, so the caller's object changes only after the whole input has been accepted. Bytes left
 * over after the last field are ignored.
 */
#include "app/local/local_record.h"

namespace {

void put(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A bounded read position. Each read tests left first, and one that does not fit returns false
// without moving, so the decoders can chain reads with || and stop at the first failure.
struct Cursor {
  const uint8_t* at;
  size_t left;
  bool u32(uint32_t* v) {
    if (left < 4) return false;
    *v = 0;
    for (int i = 0; i < 4; ++i) *v |= static_cast<uint32_t>(at[i]) << (8 * i);
    at += 4;
    left -= 4;
    return true;
  }
  bool bytes(size_t n, std::string* out) {
    if (left < n) return false;
    out->assign(reinterpret_cast<const char*>(at), n);
    at += n;
    left -= n;
    return true;
  }
};

}  // namespace

std::vector<uint8_t> local_encode_download_record(const local_download_task_info& r) {
  std::vector<uint8_t> out;
  out.reserve(r.name.size() + 24 + 4 * r.part_ids.size());
  put(out, r.id);
  put(out, static_cast<uint32_t>(r.name.size()));
  out.insert(out.end(), r.name.begin(), r.name.end());
  put(out, r.movie_id);
  put(out, r.episode_index);
  put(out, r.status);
  put(out, static_cast<uint32_t>(r.part_ids.size()));
  for (uint32_t id : r.part_ids) put(out, id);
  return out;
}

std::vector<uint8_t> local_encode_wifi_record(const local_wifi_task_info& r) {
  std::vector<uint8_t> out;
  out.reserve(r.name.size() + 12);
  put(out, static_cast<uint32_t>(r.size));
  put(out, static_cast<uint32_t>(r.size >> 32));
  put(out, static_cast<uint32_t>(r.name.size()));
  out.insert(out.end(), r.name.begin(), r.name.end());
  return out;
}

bool local_decode_download_record(const uint8_t* data, size_t length, local_download_task_info* out) {
  if (!data || !out) return false;
  Cursor c{data, length};
  local_download_task_info r;
  uint32_t n = 0, k = 0;
  if (!c.u32(&r.id) || !c.u32(&n) || !c.bytes(n, &r.name) || !c.u32(&r.movie_id) || !c.u32(&r.episode_index) ||
      !c.u32(&r.status) || !c.u32(&k))
    return false;
  // The count is checked against the bytes left before anything is reserved.
  if (k == 0 || c.left / 4 < k) return false;
  r.part_ids.resize(k);
  // These reads cannot fail, because the check above ensured 4 * k bytes: k = 3 with 11 bytes left
  // was refused, as 11 / 4 is 2.
  for (uint32_t i = 0; i < k; ++i) c.u32(&r.part_ids[i]);
  *out = std::move(r);
  return true;
}

bool local_decode_wifi_record(const uint8_t* data, size_t length, local_wifi_task_info* out) {
  if (!data || !out) return false;
  Cursor c{data, length};
  uint32_t low = 0, high = 0, n = 0;
  local_wifi_task_info r;
  if (!c.u32(&low) || !c.u32(&high) || !c.u32(&n) || !c.bytes(n, &r.name)) return false;
  // Low 5 with high 1 gives 4294967301.
  r.size = (static_cast<uint64_t>(high) << 32) | low;
  *out = std::move(r);
  return true;
}
