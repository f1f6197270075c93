#pragma once
// Chunked response bodies ("Transfer-Encoding: chunked") as the HTTP data
// pipe takes them: size lines of hexadecimal digits (blanks may follow)
// ended by CR LF, chunk data into the pipe's data buffer, and the zero-size
// last chunk, which alone ends the body. Sizes are held in 64 bits.
#include <cstdint>

#include "engine/build/ev_codes.h"

constexpr uint32_t HTTP_CHUNK_SIZE_LINE = 12;
constexpr uint32_t HTTP_CHUNK_CARRY = 8;

enum : uint32_t { HTTP_CHUNK_SIZE_DUE = 0, HTTP_CHUNK_DATA = 1, HTTP_CHUNK_LAST = 2 };

struct http_chunk_record {
  uint32_t _state;
  uint64_t _chunk_size;
  uint64_t _chunk_taken;
  char _size_line[HTTP_CHUNK_SIZE_LINE];
  uint32_t _size_line_len;
  char _carry[HTTP_CHUNK_CARRY];  // chunk data that did not fit the data buffer
  uint32_t _carry_len;
  uint32_t _line_end_due;  // the CR LF after a chunk's data is still to come
};

// Takes `len` body bytes as they arrived: chunk data go to out (room bytes
// free), *out_len bytes. Data beyond the room wait in the carry area (at
// most 8 bytes, else 9247); a bad or overlong size line is 9251. After the
// last chunk further bytes are ignored.
int http_pipe_parse_chunked_header(http_chunk_record* c, const char* in, uint32_t len, char* out, uint32_t room,
                                   uint32_t* out_len);
// What the current chunk still holds (0 while a size line is due).
uint64_t http_chunk_left(const http_chunk_record* c);
