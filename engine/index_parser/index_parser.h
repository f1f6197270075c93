#pragma once
// Media index lookup from the head of a streamed file: where the seek index
// lies (RealMedia and ASF keep it at the end, FLV in its first script tag)
// and the bitrate, so streaming can fetch the index first and size its window.
#include <cstdint>

#include "engine/build/ev_codes.h"
#include "runtime/common/range.h"

constexpr int IP_KIND_RMVB = 1;
constexpr int IP_KIND_WMV = 2;
constexpr int IP_KIND_FLV = 4;

// A cursor over the head. A read or skip succeeds only when at least one
// byte remains after it; otherwise it gives -4 and the position stays.
struct ip_head_buffer {
  const uint8_t* _data;
  uint64_t _size;
  uint64_t _pos;
};

int ip_buf_read_u8(ip_head_buffer* b, uint8_t* v);
int ip_buf_read_be16(ip_head_buffer* b, uint16_t* v);
int ip_buf_read_be24(ip_head_buffer* b, uint32_t* v);
int ip_buf_read_be32(ip_head_buffer* b, uint32_t* v);
int ip_buf_read_be64(ip_head_buffer* b, uint64_t* v);
int ip_buf_read_le16(ip_head_buffer* b, uint16_t* v);
int ip_buf_read_le32(ip_head_buffer* b, uint32_t* v);
int ip_buf_read_le64(ip_head_buffer* b, uint64_t* v);
int ip_buf_copy(ip_head_buffer* b, void* out, uint64_t length);
int ip_buf_skip(ip_head_buffer* b, uint64_t length);

// Adds the index range (16384-byte units, cut at file_size) to range_list
// and sets bitrate (bits per second). Kinds: 1 RealMedia, 2 ASF, 4 FLV;
// any other gives 102.
int ip_get_index_range_list_by_file_head(const char* head, uint64_t head_length, uint64_t file_size, int kind,
                                         kx_range_list* range_list, uint32_t* bitrate);
int ip_get_index_range_list_rmvb_by_file_head(const char* head, uint64_t head_length, uint64_t file_size,
                                              kx_range_list* range_list, uint32_t* bitrate);
int ip_get_index_range_list_wmv_by_file_head(const char* head, uint64_t head_length, uint64_t file_size,
                                             kx_range_list* range_list, uint32_t* bitrate);
int ip_get_index_range_list_flv_by_file_head(const char* head, uint64_t head_length, uint64_t file_size,
                                             kx_range_list* range_list, uint32_t* bitrate);

// What the individual parsers find.
struct rmff_header_info {
  uint32_t _avg_bit_rate;
  uint32_t _index_offset;
  uint32_t _data_offset;
};
int rmff_read_headers(ip_head_buffer* b, rmff_header_info* info);

struct asf_header_info {
  bool _has_file_properties;
  uint64_t _file_size;  // from the File Properties Object
  uint32_t _max_bitrate;
  uint64_t _file_properties_offset;
  bool _has_data_object;
  uint64_t _data_offset;
  uint64_t _data_size;
};
int asf_read_header(ip_head_buffer* b, asf_header_info* info);

struct flv_header_info {
  uint32_t _header_size;
  uint64_t _body_start;  // file offset of the first tag's body
  uint32_t _data_size;   // the first tag's body length
  int64_t _audiodatarate;  // kbit/s
  int64_t _videodatarate;
};
int flv_read_headers(ip_head_buffer* b, flv_header_info* info);
