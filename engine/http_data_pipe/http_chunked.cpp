/*
 * Decodes an HTTP chunked body that arrives in arbitrary pieces. Progress is kept in the
 * http_chunk_record, so successive pieces of one body must come with the same record. The parser
 * alternates between size lines and chunk data until a size of zero ends the body; input after
 * that is ignored. Data that does not fit the caller's buffer goes to the record's carry.
 */
#include "engine/http_data_pipe/http_chunked.h"

#include <cstring>

namespace {

// Eleven hex digits make at most 44 bits, so the 64-bit size cannot overflow.
constexpr uint32_t kMaxSizeLine = 11;  // characters before the CR LF

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The size of a complete size line (without its CR LF).
int parse_size_line(const char* line, uint32_t len, uint64_t* size) {
  uint64_t value = 0;
  uint32_t i = 0;
  for (; i < len && hex_value(line[i]) >= 0; ++i) value = value * 16 + uint64_t(hex_value(line[i]));
  if (i == 0) return HTTP_ERR_BAD_CHUNK;
  // Only blanks may follow the digits: "1a  " gives 26, while a chunk extension such as ";x" is
  // rejected.
  for (; i < len; ++i) {
    if (line[i] != ' ' && line[i] != '\t') return HTTP_ERR_BAD_CHUNK;
  }
  *size = value;
  return 0;
}

}  // namespace

uint64_t http_chunk_left(const http_chunk_record* c) {
  return c->_state == HTTP_CHUNK_DATA ? c->_chunk_size - c->_chunk_taken : 0;
}

int http_pipe_parse_chunked_header(http_chunk_record* c, const char* in, uint32_t len, char* out, uint32_t room,
                                   uint32_t* out_len) {
  *out_len = 0;
  uint32_t pos = 0;
  while (pos < len && c->_state != HTTP_CHUNK_LAST) {
    if (c->_state == HTTP_CHUNK_DATA) {
      const uint64_t left = c->_chunk_size - c->_chunk_taken;
      // With 100 bytes left in the chunk, 60 in the input and room for 40, n is 60: 40 go to out
      // and 20 to the carry.
      uint32_t n = uint32_t(left < uint64_t(len - pos) ? left : uint64_t(len - pos));
      const uint32_t fits = n < room - *out_len ? n : room - *out_len;
      std::memcpy(out + *out_len, in + pos, fits);
      *out_len += fits;
      if (n > fits) {
        const uint32_t over = n - fits;
        // The carry is appended to and not emptied here, so leftovers of earlier calls count
        // against its limit.
        if (c->_carry_len + over > HTTP_CHUNK_CARRY) return HTTP_ERR_CHUNK_OVERFLOW;
        std::memcpy(c->_carry + c->_carry_len, in + pos + fits, over);
        c->_carry_len += over;
      }
      pos += n;
      c->_chunk_taken += n;
      if (c->_chunk_taken == c->_chunk_size) {
        c->_state = HTTP_CHUNK_SIZE_DUE;
        c->_line_end_due = 1;
      }
      continue;
    }
    // A CR LF (or LF) left from the previous chunk's data.
    if (c->_line_end_due && c->_size_line_len == 0) {
      if (in[pos] == '\r') {
        ++pos;
        continue;
      }
      if (in[pos] == '\n') {
        ++pos;
        c->_line_end_due = 0;
        continue;
      }
      // No line end after the data is tolerated: this byte starts the size line.
      c->_line_end_due = 0;
    }
    // The size line, which may arrive in pieces.
    const char* nl = static_cast<const char*>(std::memchr(in + pos, '\n', len - pos));
    const uint32_t piece = nl ? uint32_t(nl - (in + pos)) : len - pos;
    if (c->_size_line_len + piece > kMaxSizeLine + 1) return HTTP_ERR_BAD_CHUNK;
    std::memcpy(c->_size_line + c->_size_line_len, in + pos, piece);
    c->_size_line_len += piece;
    pos += piece;
    if (!nl) {
      if (c->_size_line_len > 10) return HTTP_ERR_BAD_CHUNK;  // no end in sight
      break;
    }
    ++pos;  // the LF
    uint32_t line_len = c->_size_line_len;
    // The CR is removed only from the joined line, so "1a\r" and "\n" may arrive in separate
    // pieces.
    if (line_len > 0 && c->_size_line[line_len - 1] == '\r') --line_len;
    c->_size_line_len = 0;
    if (line_len > kMaxSizeLine) return HTTP_ERR_BAD_CHUNK;
    uint64_t size = 0;
    if (const int rc = parse_size_line(c->_size_line, line_len, &size)) return rc;
    c->_chunk_size = size;
    c->_chunk_taken = 0;
    c->_state = size == 0 ? HTTP_CHUNK_LAST : HTTP_CHUNK_DATA;
  }
  return 0;
}
