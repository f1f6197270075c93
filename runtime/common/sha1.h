#pragma once
// SHA-1 (FIPS 180-1) over a caller-owned context: content ids of files and
// blocks, torrent info hashes.
#include <cstdint>

struct sha1_ctx {
  uint32_t state[5];
  uint32_t count;       // input bytes, low 32 bits
  uint32_t count_high;  // carry of count
  uint8_t buffer[64];
};

void sha1_initialize(sha1_ctx* ctx);
void sha1_update(sha1_ctx* ctx, const void* data, uint32_t length);
// Writes the 20-byte digest and leaves the context ready for a new message.
void sha1_finish(sha1_ctx* ctx, uint8_t digest[20]);
// One block transform.
void sha1_handle(sha1_ctx* ctx, const uint8_t block[64]);

namespace kx::detail {
// Blocks go through the processor's SHA instructions when it has them; tests
// force the portable transform to check both.
void sha1_force_portable(bool on);
}  // namespace kx::detail
