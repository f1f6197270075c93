/*
 * Works out from the first bytes of a RealMedia, ASF or FLV file where its index or metadata lies
 * and what its bitrate is. ip_get_index_range_list_by_file_head picks the reader for the given
 * kind; the reader walks the file's structures with a cursor over the head and fills an info
 * struct, from which a span is added to the range list. Reads check the bytes left before they
 * move the cursor, so a head that ends early gives an error code. How much of the head must be
 * present differs by format.
 */
#include "engine/index_parser/index_parser.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <strings.h>

namespace {

// Compares with what is left instead of adding to the position, so a huge length cannot wrap
// around. The comparison is strict, so a read has to leave at least one byte behind it: with 10
// bytes held and the position at 8, length 1 passes and length 2 is refused.
bool can_take(const ip_head_buffer* b, uint64_t length) {
  return b->_pos <= b->_size && length < b->_size - b->_pos;
}

// Puts the number together byte by byte, so the machine's own byte order plays no part. The bytes
// 01 02 give 258 as big-endian and 513 as little-endian. On failure neither the position nor the
// output changes.
template <int N, bool BigEndian>
int read_uint(ip_head_buffer* b, uint64_t* v) {
  if (!can_take(b, N)) return IP_ERR_SHORT;
  uint64_t r = 0;
  for (int i = 0; i < N; ++i) {
    const uint64_t byte = b->_data[b->_pos + i];
    r |= BigEndian ? byte << (8 * (N - 1 - i)) : byte << (8 * i);
  }
  b->_pos += N;
  *v = r;
  return 0;
}

template <int N, bool BigEndian, class T>
int read_as(ip_head_buffer* b, T* v) {
  uint64_t r = 0;
  const int ret = read_uint<N, BigEndian>(b, &r);
  if (ret == 0) *v = T(r);
  return ret;
}

// Adds the units of [start, end) cut at the file size; an empty span adds nothing.
void add_span(kx_range_list* list, uint64_t start, uint64_t end, uint64_t file_size) {
  if (!list || end <= start) return;
  kx_range r{};
  pos_length_to_range(&r, start, end - start, file_size);
  if (r._num > 0) range_list_add_range(list, &r, nullptr, nullptr);
}

// A rate too large for 32 bits becomes the largest value instead of wrapping to a small one.
uint32_t clamp_bitrate(uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(v); }

// ---- RealMedia ----
constexpr uint32_t RM_PROP = 0x50524F50;
constexpr uint32_t RM_CONT = 0x434F4E54;
constexpr uint32_t RM_MDPR = 0x4D445052;
constexpr uint32_t RM_DATA = 0x44415441;

// Each a u16 length and that many bytes.
int skip_rm_strings(ip_head_buffer* b, int count) {
  for (int i = 0; i < count; ++i) {
    uint16_t len = 0;
    if (ip_buf_read_be16(b, &len) != 0 || ip_buf_skip(b, len) != 0) return IP_ERR_SHORT;
  }
  return 0;
}

// Reads nine 32-bit and two 16-bit fields, and fills the info only once all 40 bytes were there,
// so a cut chunk leaves no half-set values.
int read_rm_prop(ip_head_buffer* b, rmff_header_info* info) {
  uint32_t f[9];
  for (uint32_t& v : f)
    if (ip_buf_read_be32(b, &v) != 0) return IP_ERR_SHORT;
  uint16_t streams = 0, flags = 0;
  if (ip_buf_read_be16(b, &streams) != 0 || ip_buf_read_be16(b, &flags) != 0) return IP_ERR_SHORT;
  info->_avg_bit_rate = f[1];
  info->_index_offset = f[7];
  info->_data_offset = f[8];
  return 0;
}

// Keeps nothing; it only moves the cursor over the fixed fields, two strings with one-byte lengths
// and a block with a 32-bit length, so that the next chunk's id is read from the right place.
int read_rm_mdpr(ip_head_buffer* b) {
  uint16_t stream = 0;
  if (ip_buf_read_be16(b, &stream) != 0) return IP_ERR_SHORT;
  for (int i = 0; i < 7; ++i) {
    uint32_t v = 0;
    if (ip_buf_read_be32(b, &v) != 0) return IP_ERR_SHORT;
  }
  for (int i = 0; i < 2; ++i) {
    uint8_t len = 0;
    if (ip_buf_read_u8(b, &len) != 0 || ip_buf_skip(b, len) != 0) return IP_ERR_SHORT;
  }
  uint32_t specific = 0;
  if (ip_buf_read_be32(b, &specific) != 0 || ip_buf_skip(b, specific) != 0) return IP_ERR_SHORT;
  return 0;
}

// ---- ASF ----
constexpr uint8_t ASF_HEADER_GUID[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                         0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
constexpr uint8_t ASF_FILE_PROPERTIES_GUID[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                                  0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
constexpr uint8_t ASF_DATA_GUID[16] = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                       0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
// The 16-byte GUID and the 64-bit size in front of every object; the size counts these 24 bytes
// too.
constexpr uint64_t ASF_OBJECT_HEAD = 24;

// ---- FLV / AMF0 ----
constexpr int AMF_MAX_DEPTH = 32;

enum amf_type : uint8_t {
  AMF_NUMBER = 0,
  AMF_BOOLEAN = 1,
  AMF_STRING = 2,
  AMF_OBJECT = 3,
  AMF_MOVIECLIP = 4,
  AMF_NULL = 5,
  AMF_UNDEFINED = 6,
  AMF_REFERENCE = 7,
  AMF_ECMA_ARRAY = 8,
  AMF_OBJECT_END = 9,
  AMF_STRICT_ARRAY = 10,
  AMF_DATE = 11,
  AMF_LONG_STRING = 12,
};

// The marker is an empty name (two zero bytes) followed by the type byte 9. With fewer than three
// bytes left the answer is no.
bool at_object_end(const ip_head_buffer* b) {
  return b->_size - b->_pos >= 3 && b->_data[b->_pos] == 0 && b->_data[b->_pos + 1] == 0 &&
         b->_data[b->_pos + 2] == AMF_OBJECT_END;
}

// Converting a double that does not fit an integer is undefined in C++, so NaN and the infinities
// become 0 and values near the 64-bit limits are clamped first.
int64_t double_to_int(double d) {
  if (!std::isfinite(d)) return 0;
  if (d >= 9.2e18) return INT64_MAX;
  if (d <= -9.2e18) return INT64_MIN;
  return int64_t(d);
}

const char* const FLV_NUMBER_NAMES[] = {
    "audiocodecid", "audiosamplerate", "audiodatarate", "audiosamplesize", "audiodelay",
    "videocodecid", "framerate", "videodatarate", "height", "width", "datasize", "audiosize",
    "videosize", "filesize", "lasttimestamp", "lastvideoframetimestamp", "lastkeyframetimestamp",
    "lastkeyframelocation", "duration"};

// Declared ahead because the two walkers call each other: an object's properties are values, and a
// value can be an object.
int amf_skip_value(ip_head_buffer* b, uint8_t type, int depth, flv_header_info* info);

// An AMF0 number is a big-endian IEEE double, so the bits are read as an integer and copied over
// unchanged.
int amf_read_number(ip_head_buffer* b, double* d) {
  uint64_t bits = 0;
  if (ip_buf_read_be64(b, &bits) != 0) return IP_ERR_SHORT;
  std::memcpy(d, &bits, sizeof(*d));
  return 0;
}

// Properties (u16 name length, name, typed value) up to the object-end
// marker. Top-level names feed the rates; nested ones are only walked.
int amf_read_properties(ip_head_buffer* b, int depth, flv_header_info* info, bool match_names) {
  // Each level of nesting adds one to the depth, so a hostile or broken file cannot exhaust the
  // stack.
  if (depth > AMF_MAX_DEPTH) return IP_ERR_SHORT;
  while (!at_object_end(b)) {
    uint16_t name_len = 0;
    if (ip_buf_read_be16(b, &name_len) != 0) return IP_ERR_SHORT;
    // The name is used in place and has no null byte at its end, hence the check here and the
    // comparison by length below.
    if (!can_take(b, name_len)) return IP_ERR_SHORT;
    const char* name = reinterpret_cast<const char*>(b->_data + b->_pos);
    b->_pos += name_len;
    uint8_t type = 0;
    if (ip_buf_read_u8(b, &type) != 0) return IP_ERR_SHORT;
    if (match_names && type == AMF_NUMBER) {
      double d = 0;
      if (amf_read_number(b, &d) != 0) return IP_ERR_SHORT;
      for (const char* known : FLV_NUMBER_NAMES) {
        // Lengths are compared first, so a name that merely begins like a known one does not
        // match. Case is ignored.
        if (std::strlen(known) != name_len || strncasecmp(known, name, name_len) != 0) continue;
        if (std::strcmp(known, "audiodatarate") == 0) info->_audiodatarate = double_to_int(d);
        if (std::strcmp(known, "videodatarate") == 0) info->_videodatarate = double_to_int(d);
      }
      // The number has been consumed already; skipping it again would lose the place.
      continue;
    }
    if (amf_skip_value(b, type, depth + 1, info) != 0) return IP_ERR_SHORT;
  }
  // Steps over the end marker the loop stopped at, so the caller goes on with the next value.
  b->_pos += 3;
  return 0;
}

// Moves the cursor past one value whose type byte has been read. The length depends on the type,
// so a single wrong size here would make everything after it unreadable.
int amf_skip_value(ip_head_buffer* b, uint8_t type, int depth, flv_header_info* info) {
  if (depth > AMF_MAX_DEPTH) return IP_ERR_SHORT;
  switch (type) {
    case AMF_NUMBER:
      return ip_buf_skip(b, 8);
    case AMF_BOOLEAN:
      return ip_buf_skip(b, 1);
    case AMF_STRING:
    // Both begin with 16 bits: for a string they are the length of the text that follows, for a
    // reference they are the whole value.
    case AMF_REFERENCE: {
      uint16_t len = 0;
      if (ip_buf_read_be16(b, &len) != 0) return IP_ERR_SHORT;
      return type == AMF_STRING ? ip_buf_skip(b, len) : 0;
    }
    case AMF_LONG_STRING: {
      uint32_t len = 0;
      if (ip_buf_read_be32(b, &len) != 0) return IP_ERR_SHORT;
      return ip_buf_skip(b, len);
    }
    // An 8-byte number and a 2-byte time zone.
    case AMF_DATE:
      return ip_buf_skip(b, 10);
    case AMF_NULL:
    case AMF_UNDEFINED:
      return 0;
    case AMF_OBJECT:
      return amf_read_properties(b, depth, info, false);
    // The count is read only to get past it, as the walk ends at the object-end marker. Names are
    // matched only at depth 1, so a videodatarate inside a nested array does not replace the
    // file's own.
    case AMF_ECMA_ARRAY: {
      uint32_t count = 0;
      if (ip_buf_read_be32(b, &count) != 0) return IP_ERR_SHORT;
      return amf_read_properties(b, depth, info, depth <= 1);
    }
    case AMF_STRICT_ARRAY: {
      // The count is untrusted: every element takes at least its type byte.
      uint32_t count = 0;
      if (ip_buf_read_be32(b, &count) != 0) return IP_ERR_SHORT;
      if (count > b->_size - b->_pos) return IP_ERR_SHORT;
      for (uint32_t i = 0; i < count; ++i) {
        uint8_t t = 0;
        if (ip_buf_read_u8(b, &t) != 0 || amf_skip_value(b, t, depth + 1, info) != 0) return IP_ERR_SHORT;
      }
      return 0;
    }
    // The length of another type is not known, so the walk cannot go on.
    default:
      return IP_ERR_SHORT;
  }
}

}  // namespace

// The typed readers below differ only in width and byte order. On failure they leave the output
// alone, so callers have to test the result before they use it.
int ip_buf_read_u8(ip_head_buffer* b, uint8_t* v) { return read_as<1, true>(b, v); }
int ip_buf_read_be16(ip_head_buffer* b, uint16_t* v) { return read_as<2, true>(b, v); }
int ip_buf_read_be24(ip_head_buffer* b, uint32_t* v) { return read_as<3, true>(b, v); }
int ip_buf_read_be32(ip_head_buffer* b, uint32_t* v) { return read_as<4, true>(b, v); }
int ip_buf_read_be64(ip_head_buffer* b, uint64_t* v) { return read_as<8, true>(b, v); }
int ip_buf_read_le16(ip_head_buffer* b, uint16_t* v) { return read_as<2, false>(b, v); }
int ip_buf_read_le32(ip_head_buffer* b, uint32_t* v) { return read_as<4, false>(b, v); }
int ip_buf_read_le64(ip_head_buffer* b, uint64_t* v) { return read_as<8, false>(b, v); }

int ip_buf_copy(ip_head_buffer* b, void* out, uint64_t length) {
  if (!can_take(b, length)) return IP_ERR_SHORT;
  if (length) std::memcpy(out, b->_data + b->_pos, length);
  b->_pos += length;
  return 0;
}

int ip_buf_skip(ip_head_buffer* b, uint64_t length) {
  if (!can_take(b, length)) return IP_ERR_SHORT;
  b->_pos += length;
  return 0;
}

// Walks the chunks field by field; the chunk sizes are read but do not steer the walk. The
// properties chunk alone decides success, so a head that ends in a later known chunk still gives a
// usable result.
int rmff_read_headers(ip_head_buffer* b, rmff_header_info* info) {
  *info = rmff_header_info{};
  uint32_t object_id = 0, size = 0, file_version = 0, headers = 0;
  uint16_t version = 0;
  if (ip_buf_read_be32(b, &object_id) != 0 || ip_buf_read_be32(b, &size) != 0 ||
      ip_buf_read_be16(b, &version) != 0 || ip_buf_read_be32(b, &file_version) != 0 ||
      ip_buf_read_be32(b, &headers) != 0)
    return IP_ERR_SHORT;
  bool prop_seen = false;
  for (;;) {
    uint32_t id = 0, chunk_size = 0;
    uint16_t chunk_version = 0;
    if (ip_buf_read_be32(b, &id) != 0 || ip_buf_read_be32(b, &chunk_size) != 0 ||
        ip_buf_read_be16(b, &chunk_version) != 0)
      break;
    int ret = 0;
    if (id == RM_PROP) {
      ret = read_rm_prop(b, info);
      if (ret == 0) prop_seen = true;
    } else if (id == RM_CONT) {
      ret = skip_rm_strings(b, 4);
    } else if (id == RM_MDPR) {
      ret = read_rm_mdpr(b);
    } else if (id == RM_DATA) {
      uint32_t packets = 0;
      ip_buf_read_be32(b, &packets);
      // The packets start here; no header chunk is expected after them.
      break;
    } else {
      // Without knowing its layout the walk cannot step over this chunk, so it fails even when the
      // properties were already found.
      return IP_ERR_NO_PROP;
    }
    // The head ran out inside a chunk.
    if (ret != 0) break;
  }
  return prop_seen ? 0 : IP_ERR_NO_PROP;
}

// Goes from object to object until the data object, the only place where it succeeds. The file
// properties are optional, and _has_file_properties tells the caller whether they were met.
int asf_read_header(ip_head_buffer* b, asf_header_info* info) {
  *info = asf_header_info{};
  uint8_t guid[16];
  if (ip_buf_copy(b, guid, 16) != 0) return IP_ERR_SHORT;
  if (std::memcmp(guid, ASF_HEADER_GUID, 16) != 0) return IP_ERR_NOT_ASF;
  uint64_t header_size = 0;
  uint32_t objects = 0;
  if (ip_buf_read_le64(b, &header_size) != 0 || ip_buf_read_le32(b, &objects) != 0 || ip_buf_skip(b, 2) != 0)
    return IP_ERR_SHORT;
  for (;;) {
    const uint64_t offset = b->_pos;
    uint64_t size = 0;
    if (ip_buf_copy(b, guid, 16) != 0 || ip_buf_read_le64(b, &size) != 0) return IP_ERR_SHORT;
    // A smaller size would make the subtraction in the last branch wrap around. As every object
    // takes at least 24 bytes, the loop also has to end.
    if (size < ASF_OBJECT_HEAD) return IP_ERR_SHORT;
    if (std::memcmp(guid, ASF_FILE_PROPERTIES_GUID, 16) == 0) {
      uint64_t v[6];
      uint32_t flags = 0, min_packet = 0, max_packet = 0, max_bitrate = 0;
      if (ip_buf_skip(b, 16) != 0) return IP_ERR_SHORT;
      for (uint64_t& x : v)
        if (ip_buf_read_le64(b, &x) != 0) return IP_ERR_SHORT;
      if (ip_buf_read_le32(b, &flags) != 0 || ip_buf_read_le32(b, &min_packet) != 0 ||
          ip_buf_read_le32(b, &max_packet) != 0 || ip_buf_read_le32(b, &max_bitrate) != 0)
        return IP_ERR_SHORT;
      info->_has_file_properties = true;
      info->_file_size = v[0];
      info->_max_bitrate = max_bitrate;
      info->_file_properties_offset = offset;
      // Whatever the object holds past these fields.
      const uint64_t read = b->_pos - offset;
      if (size > read && ip_buf_skip(b, size - read) != 0) return IP_ERR_SHORT;
    } else if (std::memcmp(guid, ASF_DATA_GUID, 16) == 0) {
      uint64_t packets = 0;
      uint16_t reserved = 0;
      if (ip_buf_skip(b, 16) != 0 || ip_buf_read_le64(b, &packets) != 0 || ip_buf_read_le16(b, &reserved) != 0)
        return IP_ERR_SHORT;
      info->_has_data_object = true;
      // Offset and size describe the whole object, head included, so their sum is the first byte
      // after the media data.
      info->_data_offset = offset;
      info->_data_size = size;
      return 0;
    } else if (ip_buf_skip(b, size - ASF_OBJECT_HEAD) != 0) {
      return IP_ERR_SHORT;
    }
  }
}

// Reads the file header, the first tag's header and, when the head holds it, that tag's body. With
// the usual 9-byte header the body starts at 24: 9, then 4 for the previous tag size and 11 for
// the tag header.
int flv_read_headers(ip_head_buffer* b, flv_header_info* info) {
  *info = flv_header_info{};
  uint8_t signature[3], version = 0, flags = 0;
  uint32_t header_size = 0;
  if (ip_buf_copy(b, signature, 3) != 0 || ip_buf_read_u8(b, &version) != 0 || ip_buf_read_u8(b, &flags) != 0 ||
      ip_buf_read_be32(b, &header_size) != 0)
    return IP_ERR_SHORT;
  // Nine bytes are already read; a smaller header size would make the subtraction wrap.
  if (header_size < 9 || ip_buf_skip(b, header_size - 9) != 0) return IP_ERR_SHORT;
  uint32_t previous = 0, data_size = 0, timestamp = 0, stream = 0;
  uint8_t tag_type = 0, ext = 0;
  if (ip_buf_read_be32(b, &previous) != 0 || ip_buf_read_u8(b, &tag_type) != 0 ||
      ip_buf_read_be24(b, &data_size) != 0 || ip_buf_read_be24(b, &timestamp) != 0 ||
      ip_buf_read_u8(b, &ext) != 0 || ip_buf_read_be24(b, &stream) != 0)
    return IP_ERR_SHORT;
  // Filled before the check that the body is held, because the caller uses the body's place even
  // when that check fails.
  info->_header_size = header_size;
  info->_body_start = b->_pos;
  info->_data_size = data_size;
  if (b->_size < info->_body_start + data_size) return IP_ERR_FLV_BODY_NOT_HELD;
  // Walk the script data on a cursor that ends with the body.
  ip_head_buffer body{b->_data, info->_body_start + data_size, info->_body_start};
  // A value that cannot be read ends the walk but not the call: the rates found up to there stay,
  // and missing ones stay at 0.
  while (body._pos < body._size && !at_object_end(&body)) {
    uint8_t type = 0;
    if (ip_buf_read_u8(&body, &type) != 0 || amf_skip_value(&body, type, 1, info) != 0) break;
  }
  return 0;
}

// Takes the index to run from its offset to the end of the file. An offset at or beyond the file
// size adds nothing, and the bitrate is left untouched when the headers cannot be read.
int ip_get_index_range_list_rmvb_by_file_head(const char* head, uint64_t head_length, uint64_t file_size,
                                              kx_range_list* range_list, uint32_t* bitrate) {
  ip_head_buffer b{reinterpret_cast<const uint8_t*>(head), head_length, 0};
  rmff_header_info info{};
  const int ret = rmff_read_headers(&b, &info);
  if (ret != 0) return ret;
  *bitrate = info._avg_bit_rate;
  // An index offset of 0 means the file has no index.
  if (info._index_offset != 0) add_span(range_list, info._index_offset, file_size, file_size);
  return 0;
}

// Takes the index to be what follows the data object. With data at 5000, a size of 1000000 and a
// stated file size of 1020000, the span is 1005000 to 1020000, cut at the real file size.
int ip_get_index_range_list_wmv_by_file_head(const char* head, uint64_t head_length, uint64_t file_size,
                                             kx_range_list* range_list, uint32_t* bitrate) {
  ip_head_buffer b{reinterpret_cast<const uint8_t*>(head), head_length, 0};
  asf_header_info info{};
  const int ret = asf_read_header(&b, &info);
  if (ret != 0) return ret;
  *bitrate = info._max_bitrate;
  // Both values come from the file, so their sum is checked before it is used.
  if (info._data_size > UINT64_MAX - info._data_offset) return IP_ERR_SHORT;
  if (info._has_file_properties)
    add_span(range_list, info._data_offset + info._data_size, info._file_size, file_size);
  return 0;
}

// Here the span is the script data at the start of the file, not something at its end.
int ip_get_index_range_list_flv_by_file_head(const char* head, uint64_t head_length, uint64_t file_size,
                                             kx_range_list* range_list, uint32_t* bitrate) {
  ip_head_buffer b{reinterpret_cast<const uint8_t*>(head), head_length, 0};
  flv_header_info info{};
  const int ret = flv_read_headers(&b, &info);
  // A body that is not held yet is no reason to stop: its place is known, so the span is added and
  // the code still goes back to the caller, with a bitrate of 0.
  if (ret != 0 && ret != IP_ERR_FLV_BODY_NOT_HELD) return ret;
  add_span(range_list, info._body_start, info._body_start + info._data_size, file_size);
  *bitrate = 0;
  if (ret == 0) {
    // Each rate is held between 0 and INT32_MAX before the sum, so neither a negative nor a huge
    // value from the file can upset it. Rates of 128 and 700 give 828 * 1024 = 847872.
    const int64_t kbits = std::max<int64_t>(0, std::min<int64_t>(info._audiodatarate, INT32_MAX)) +
                          std::max<int64_t>(0, std::min<int64_t>(info._videodatarate, INT32_MAX));
    *bitrate = clamp_bitrate(uint64_t(kbits) * 1024);
  }
  return ret;
}

int ip_get_index_range_list_by_file_head(const char* head, uint64_t head_length, uint64_t file_size, int kind,
                                         kx_range_list* range_list, uint32_t* bitrate) {
  // The readers write through the bitrate pointer without a test of their own. The range list may
  // be null: add_span then adds nothing, and the bitrate is still delivered.
  if (!head || !bitrate) return IP_ERR_SHORT;
  switch (kind) {
    case IP_KIND_RMVB:
      return ip_get_index_range_list_rmvb_by_file_head(head, head_length, file_size, range_list, bitrate);
    case IP_KIND_WMV:
      return ip_get_index_range_list_wmv_by_file_head(head, head_length, file_size, range_list, bitrate);
    case IP_KIND_FLV:
      return ip_get_index_range_list_flv_by_file_head(head, head_length, file_size, range_list, bitrate);
    default:
      return IP_ERR_UNKNOWN_KIND;
  }
}
