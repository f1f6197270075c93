#pragma once
// gzip (RFC 1952) files and buffers over zlib's raw deflate. The header is
// parsed here; the trailer (CRC-32 and length) is always verified, so a
// truncated or damaged download is refused rather than half-used.
#include <cstdint>

// The most an in-memory decode unpacks unless the caller asks for less.
constexpr uint32_t KX_GZ_MAX_DECODE = 64u << 20;

// The header's length, or -1 when the data is 10 bytes or shorter or a field
// runs past it.
int check_header(const uint8_t* data, uint32_t length);

// Unpacks a .gz file into a plain file. The output goes to a temporary file
// beside the plain file and replaces it only on success, so after any
// failure (or a kill) the plain file is as it was. Every member is unpacked,
// as gzip(1) does; bytes after the last member that do not start another
// are damage. 0; -1 when a file cannot be opened, read or written or the
// first header is bad; -3 for corrupt data, a trailer that does not match, a
// stream that ends early, one that needs a preset dictionary, or more than
// max_output bytes of output; -4 when zlib runs out of memory.
int kx_uncompress_file(const char* gz_path, const char* plain_path, uint64_t max_output = KX_GZ_MAX_DECODE);
// The same results (a corrupt file is a failure here too).
int kx_gz_uncompress_file(const char* gz_path, const char* plain_path, uint64_t max_output = KX_GZ_MAX_DECODE);

// Unpacks gzip data (every member, as above) into *buffer (from kx_malloc,
// *capacity bytes), which is replaced by one twice the size (the old one
// freed) while the output does not fit. 0; -1 for a bad first header, no
// memory, or output beyond max_output (which is never more than
// KX_GZ_MAX_DECODE); otherwise zlib's code: 2 for a needed dictionary, -3 for
// corrupt data, a trailer that does not match or bytes after the last member
// that start none, -5 for data that ends early. The caller frees the final
// buffer, which holds the bytes unpacked so far after a failure.
int kx_gz_decode_buffer(const uint8_t* data, uint32_t length, uint8_t** buffer, uint32_t* capacity,
                        uint32_t* unpacked, uint32_t max_output);
inline int kx_gz_decode_buffer(const uint8_t* data, uint32_t length, uint8_t** buffer, uint32_t* capacity,
                               uint32_t* unpacked) {
  return kx_gz_decode_buffer(data, length, buffer, capacity, unpacked, KX_GZ_MAX_DECODE);
}

// Packs data into a gzip buffer: a 10-byte header, raw deflate, CRC-32 and
// length. 0; -1 when out_size is below length + 18, when zlib fails, or when
// the packed data and its trailer do not fit.
int kx_gz_encode_buffer(const uint8_t* data, uint32_t length, uint8_t* out, uint32_t out_size, uint32_t* packed);
