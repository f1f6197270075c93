#pragma once
// MD5 (RFC 1321) over a caller-owned context. Used for the account password
// digest and for deriving protocol keys, never for anything that must resist
// collisions.
#include <cstdint>

struct md5_ctx {
  uint32_t state[4];
  uint32_t count[2];  // bits of input, low word first
  uint8_t buffer[64];
};

void md5_initialize(md5_ctx* ctx);
void md5_update(md5_ctx* ctx, const void* data, uint32_t length);
// Writes the 16-byte digest and leaves the context ready for a new message.
void md5_finish(md5_ctx* ctx, uint8_t digest[16]);
// One block transform.
void md5_handle(md5_ctx* ctx, const uint8_t block[64]);
