/*
 * Reads and edits a task's user data block, a byte string made of a header and typed items that
 * each carry their length. Look-ups by kind check the header and then share one walker, which goes
 * by the stored item lengths and not by the header's count. The caller's own data is read straight
 * from the first item's place. The setter edits a copy and hands it back only on success, so a
 * failing call leaves the block as it was. Resources have their own byte layout, which the
 * encoder, the decoder and the equality test must share.
 */
#include "evm/download_manager/dt_user_data.h"

#include <cerrno>
#include <cstring>

#include "evm/download_manager/dt_bytes.h"
#include "evm/download_manager/dt_task_store.h"

namespace {

// Walks the items behind the header: calls `visit(kind, data offset, length)`
// for every item that lies wholly inside the block, stopping when it returns true.
template <typename F>
bool walk(const uint8_t* block, uint32_t length, F visit) {
  uint32_t at = DT_USER_DATA_HEADER;
  while (at + 4 <= length) {
    uint32_t kind = dt_get16(block + at);
    uint32_t size = dt_get16(block + at + 2);
    // The loop condition keeps this subtraction from wrapping. An item that claims more bytes than
    // are left ends the walk, so nothing behind it can be found.
    if (size > length - at - 4) return false;
    if (visit(kind, at + 4, size)) return true;
    at += 4 + size;
  }
  return false;
}

bool is_resource(uint32_t kind) { return kind == DT_ITEM_RESOURCE || kind == DT_ITEM_RESOURCE2; }

// Two resources are equal when kind and value match and so does the peer key, or for kind 0 the
// URL. Referrer and third text are not compared, so an equal item may still differ in length.
bool same_resource(const uint8_t* a, uint32_t a_length, const uint8_t* b, uint32_t b_length) {
  if (a_length < DT_RESOURCE_SIZE || b_length < DT_RESOURCE_SIZE) return false;
  uint32_t kind = dt_get32(a);
  if (kind != dt_get32(b) || dt_get32(a + 4) != dt_get32(b + 4)) return false;
  if (kind != 0) return std::memcmp(a + 8, b + 8, 16) == 0;
  uint32_t ua = dt_get32(a + 16);
  uint32_t ub = dt_get32(b + 16);
  if (ua != ub || ua > a_length - DT_RESOURCE_SIZE || ub > b_length - DT_RESOURCE_SIZE) return false;
  return std::memcmp(a + DT_RESOURCE_SIZE, b + DT_RESOURCE_SIZE, ua) == 0;
}

}  // namespace

// The 0 for the caller's item and unknown kinds makes a read of them copy nothing.
uint32_t dt_extra_item_size(uint32_t kind) {
  switch (kind) {
    case DT_ITEM_RESOURCE:
    case DT_ITEM_RESOURCE2:
      return DT_RESOURCE_SIZE;
    case DT_ITEM_3:
    case DT_ITEM_5:
    case DT_ITEM_ADVERT:
      return 4;
    case DT_ITEM_DOWNLOAD_MODE:
    case DT_ITEM_6:
      return 12;
    default:
      return 0;
  }
}

// Twelve bytes cover the header and the item's head; the kind stays 0 from the fill. Five caller
// bytes give a 17-byte block with count 1 and item length 5.
std::string dt_make_caller_user_data(const void* data, uint32_t length) {
  std::string block(12, '\0');
  auto* p = reinterpret_cast<uint8_t*>(block.data());
  dt_put16(p + 2, 0xFFFF);
  dt_put16(p + 6, 1);
  dt_put16(p + 10, static_cast<uint16_t>(length));
  block.append(static_cast<const char*>(data), length);
  return block;
}

bool dt_user_data_header_ok(const uint8_t* block, uint32_t length) {
  // Twelve bytes are the header plus one item head, so a block with no item fails here, as does a
  // count of 0.
  return block && length >= 12 && dt_get16(block) == 0 && dt_get16(block + 2) == 0xFFFF && dt_get16(block + 6) != 0;
}

int dt_get_task_common_user_data(const uint8_t* block, uint32_t length, const uint8_t** data,
                                 uint32_t* data_length) {
  if (length <= 12 || !dt_user_data_header_ok(block, length)) return DT_NO_USER_DATA;
  uint32_t size = dt_get16(block + 10);
  if (dt_get16(block + 8) != DT_ITEM_CALLER || size == 0 || size > length - 12) return DT_NO_USER_DATA;
  *data = block + 12;
  *data_length = size;
  return 0;
}

int dt_get_task_extra_item_pos(uint32_t kind, const uint8_t* block, uint32_t length, uint32_t* position,
                               uint32_t* item_length) {
  if (length <= 12 || !dt_user_data_header_ok(block, length)) return DT_NO_USER_DATA;
  bool found = walk(block, length, [&](uint32_t k, uint32_t at, uint32_t size) {
    if (k != kind) return false;
    *position = at;
    if (item_length) *item_length = size;
    return true;
  });
  return found ? 0 : DT_NO_USER_DATA;
}

int dt_read_extra_item(const uint8_t* block, uint32_t length, uint32_t kind, void* out) {
  if (!dt_user_data_header_ok(block, length)) return DT_NO_USER_DATA;
  uint32_t at = 0;
  uint32_t size = 0;
  // The header was checked above, so a failure here only means that the item is absent. The caller
  // must preset `out` to tell this from a successful read.
  if (dt_get_task_extra_item_pos(kind, block, length, &at, &size) != 0) return 0;
  uint32_t want = dt_extra_item_size(kind);
  if (size < want) return DT_NO_USER_DATA;
  std::memcpy(out, block + at, want);
  return 0;
}

int dt_set_extra_item(std::string* block, uint32_t kind, const void* data, uint32_t data_length, bool lan_task) {
  uint32_t size = dt_extra_item_size(kind);
  // A resource may be longer than its fixed part because its texts follow; other kinds must match
  // their length exactly.
  if (is_resource(kind) ? data_length < DT_RESOURCE_SIZE : data_length != size) return EINVAL;
  if (is_resource(kind)) size = data_length;
  std::string next = *block;
  auto* p = reinterpret_cast<uint8_t*>(next.data());
  uint32_t length = static_cast<uint32_t>(next.size());
  bool header_ok = dt_user_data_header_ok(p, length);
  if (header_ok) {
    const auto* d = static_cast<const uint8_t*>(data);
    uint32_t at = 0;
    uint32_t found_size = 0;
    bool found = walk(p, length, [&](uint32_t k, uint32_t pos, uint32_t s) {
      if (k != kind) return false;
      if (is_resource(kind) && !same_resource(p + pos, s, d, data_length)) return false;
      at = pos;
      found_size = s;
      return true;
    });
    if (found) {
      // Outside a LAN task an equal resource counts as already set, so adding it again succeeds
      // without a change.
      if (is_resource(kind) && !lan_task) return 0;
      if (!data) return 0;
      if (found_size == size) {
        std::memcpy(p + at, data, size);
        *block = std::move(next);
        return 0;
      }
      // A stored item of another length is damaged: it is taken out and the
      // new one appended, so readers never meet the old one first.
      next.erase(at - 4, 4 + found_size);
      p = reinterpret_cast<uint8_t*>(next.data());
      // Removing the only item brings the count to 0; the nested call then sees a bad header and
      // builds a fresh block.
      dt_put16(p + 6, static_cast<uint16_t>(dt_get16(p + 6) - 1));
      // Another item of the kind may follow; each pass removes one.
      int rc = dt_set_extra_item(&next, kind, data, data_length, lan_task);
      // If the append fails, the old item stays in the caller's block.
      if (rc == 0) *block = std::move(next);
      return rc;
    }
  }
  if (!data) return 0;
  if (header_ok) {
    // Bytes behind the last whole item can never be walked to: the new item
    // goes where the walk ends.
    uint32_t end = DT_USER_DATA_HEADER;
    // Returning false for each item takes the walk to its end. With one 4-byte item and 3 stray
    // bytes, 19 in all, `end` is 16 and the strays are cut.
    walk(reinterpret_cast<const uint8_t*>(next.data()), static_cast<uint32_t>(next.size()),
         [&end](uint32_t, uint32_t at, uint32_t s) {
           end = at + s;
           return false;
         });
    next.resize(end);
  }
  if (!header_ok) next.assign(DT_USER_DATA_HEADER, '\0');
  uint32_t count = header_ok ? dt_get16(reinterpret_cast<const uint8_t*>(next.data()) + 6) : 0;
  // One more item at 0xFFFF would wrap the count to 0, which the header check rejects.
  if (count >= 0xFFFF || next.size() + 4 + size > DT_MAX_USER_DATA) return DT_NO_USER_DATA;
  // Resizing or assigning the string may have moved its bytes, so the pointer is taken again.
  p = reinterpret_cast<uint8_t*>(next.data());
  dt_put16(p, 0);
  dt_put16(p + 2, 0xFFFF);
  dt_put16(p + 6, static_cast<uint16_t>(count + 1));
  uint8_t head[4];
  dt_put16(head, static_cast<uint16_t>(kind));
  dt_put16(head + 2, static_cast<uint16_t>(size));
  next.append(reinterpret_cast<const char*>(head), 4);
  next.append(static_cast<const char*>(data), size);
  *block = std::move(next);
  return 0;
}

std::string dt_encode_resource(const dt_resource& r) {
  std::string item(DT_RESOURCE_SIZE, '\0');
  auto* p = reinterpret_cast<uint8_t*>(item.data());
  dt_put32(p, r.kind);
  dt_put32(p + 4, r.value);
  // The peer key fills bytes 8 to 23 and so covers the URL length at 16. An item holds either a
  // key or texts, and a peer's texts are not stored.
  if (r.kind != 0) {
    std::memcpy(p + 8, r.peer_key, 16);
    return item;
  }
  dt_put32(p + 16, static_cast<uint32_t>(r.url.size()));
  dt_put32(p + 24, static_cast<uint32_t>(r.referrer.size()));
  dt_put32(p + 32, static_cast<uint32_t>(r.third.size()));
  return item + r.url + r.referrer + r.third;
}

bool dt_decode_resource(const uint8_t* item, uint32_t length, dt_resource* out) {
  if (length < DT_RESOURCE_SIZE) return false;
  dt_resource r;
  r.kind = dt_get32(item);
  r.value = dt_get32(item + 4);
  if (r.kind != 0) {
    std::memcpy(r.peer_key, item + 8, 16);
    *out = r;
    return true;
  }
  // The lengths are summed in 64 bits, since three large 32-bit values could wrap and pass the
  // check below. Lengths 20, 10 and 0 need an item of at least 70 bytes.
  uint64_t u = dt_get32(item + 16);
  uint64_t f = dt_get32(item + 24);
  uint64_t t = dt_get32(item + 32);
  if (u == 0 || DT_RESOURCE_SIZE + u + f + t > length) return false;
  const char* text = reinterpret_cast<const char*>(item) + DT_RESOURCE_SIZE;
  r.url.assign(text, u);
  r.referrer.assign(text + u, f);
  r.third.assign(text + u + f, t);
  *out = r;
  return true;
}

bool dt_get_resource_from_user_data(const uint8_t* block, uint32_t length, uint32_t n, dt_resource* out) {
  if (!dt_user_data_header_ok(block, length)) return false;
  uint32_t seen = 0;
  bool ok = false;
  walk(block, length, [&](uint32_t kind, uint32_t at, uint32_t size) {
    if (!is_resource(kind)) return false;
    // A resource that does not decode still uses up its index, so later ones keep their numbers.
    if (seen++ != n) return false;
    ok = dt_decode_resource(block + at, size, out);
    return true;
  });
  return ok;
}
