/*
 * Computes MD5 digests of messages fed in pieces of any size. A context goes through
 * md5_initialize, then md5_update for each piece, then md5_finish. Update keeps the bit count,
 * gathers partial blocks in the buffer and passes full 64-byte blocks to md5_handle, which mixes
 * them into the four state words. Finish pads through the same update path and writes the state
 * out. Contexts share nothing, so separate ones can be used at the same time.
 */
#include "runtime/common/md5.h"

#include <cstring>

namespace {

// c must be 1 to 31, as a shift by 32 is undefined; the rounds use 4 to 23.
inline uint32_t rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

// Built byte by byte, so p needs no alignment and the host's byte order does not matter: 01 02 03
// 04 gives 0x04030201.
inline uint32_t load_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void store_le32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// The four round functions; F and G in their cheaper equivalent forms.
#define KX_MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define KX_MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define KX_MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define KX_MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// Sets a to b + rotl(a + f(b, c, d) + xk + t, s), modulo 2^32. It expands to two statements, so it
// must not be the unbraced body of an if.
#define KX_MD5_STEP(f, a, b, c, d, xk, t, s) \
  a += f(b, c, d) + (xk) + (t);               \
  a = rotl(a, s) + (b)

}  // namespace

void md5_initialize(md5_ctx* ctx) {
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  ctx->count[0] = ctx->count[1] = 0;
  std::memset(ctx->buffer, 0, sizeof ctx->buffer);
}

// Changes only the state words. Count and buffer belong to md5_update, so a block passed in
// directly is not part of the length that md5_finish appends.
void md5_handle(md5_ctx* ctx, const uint8_t block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = load_le32(block + 4 * i);
  uint32_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3];

  // The variables swap roles from step to step instead of their values being moved; four steps
  // update each of them once.
  KX_MD5_STEP(KX_MD5_F, a, b, c, d, x[0], 0xd76aa478, 7);
  KX_MD5_STEP(KX_MD5_F, d, a, b, c, x[1], 0xe8c7b756, 12);
  KX_MD5_STEP(KX_MD5_F, c, d, a, b, x[2], 0x242070db, 17);
  KX_MD5_STEP(KX_MD5_F, b, c, d, a, x[3], 0xc1bdceee, 22);
  KX_MD5_STEP(KX_MD5_F, a, b, c, d, x[4], 0xf57c0faf, 7);
  KX_MD5_STEP(KX_MD5_F, d, a, b, c, x[5], 0x4787c62a, 12);
  KX_MD5_STEP(KX_MD5_F, c, d, a, b, x[6], 0xa8304613, 17);
  KX_MD5_STEP(KX_MD5_F, b, c, d, a, x[7], 0xfd469501, 22);
  KX_MD5_STEP(KX_MD5_F, a, b, c, d, x[8], 0x698098d8, 7);
  KX_MD5_STEP(KX_MD5_F, d, a, b, c, x[9], 0x8b44f7af, 12);
  KX_MD5_STEP(KX_MD5_F, c, d, a, b, x[10], 0xffff5bb1, 17);
  KX_MD5_STEP(KX_MD5_F, b, c, d, a, x[11], 0x895cd7be, 22);
  KX_MD5_STEP(KX_MD5_F, a, b, c, d, x[12], 0x6b901122, 7);
  KX_MD5_STEP(KX_MD5_F, d, a, b, c, x[13], 0xfd987193, 12);
  KX_MD5_STEP(KX_MD5_F, c, d, a, b, x[14], 0xa679438e, 17);
  KX_MD5_STEP(KX_MD5_F, b, c, d, a, x[15], 0x49b40821, 22);

  // The later rounds read all sixteen words again in another order: the index grows by 5 modulo 16
  // here, then by 3 and by 7.
  KX_MD5_STEP(KX_MD5_G, a, b, c, d, x[1], 0xf61e2562, 5);
  KX_MD5_STEP(KX_MD5_G, d, a, b, c, x[6], 0xc040b340, 9);
  KX_MD5_STEP(KX_MD5_G, c, d, a, b, x[11], 0x265e5a51, 14);
  KX_MD5_STEP(KX_MD5_G, b, c, d, a, x[0], 0xe9b6c7aa, 20);
  KX_MD5_STEP(KX_MD5_G, a, b, c, d, x[5], 0xd62f105d, 5);
  KX_MD5_STEP(KX_MD5_G, d, a, b, c, x[10], 0x02441453, 9);
  KX_MD5_STEP(KX_MD5_G, c, d, a, b, x[15], 0xd8a1e681, 14);
  KX_MD5_STEP(KX_MD5_G, b, c, d, a, x[4], 0xe7d3fbc8, 20);
  KX_MD5_STEP(KX_MD5_G, a, b, c, d, x[9], 0x21e1cde6, 5);
  KX_MD5_STEP(KX_MD5_G, d, a, b, c, x[14], 0xc33707d6, 9);
  KX_MD5_STEP(KX_MD5_G, c, d, a, b, x[3], 0xf4d50d87, 14);
  KX_MD5_STEP(KX_MD5_G, b, c, d, a, x[8], 0x455a14ed, 20);
  KX_MD5_STEP(KX_MD5_G, a, b, c, d, x[13], 0xa9e3e905, 5);
  KX_MD5_STEP(KX_MD5_G, d, a, b, c, x[2], 0xfcefa3f8, 9);
  KX_MD5_STEP(KX_MD5_G, c, d, a, b, x[7], 0x676f02d9, 14);
  KX_MD5_STEP(KX_MD5_G, b, c, d, a, x[12], 0x8d2a4c8a, 20);

  KX_MD5_STEP(KX_MD5_H, a, b, c, d, x[5], 0xfffa3942, 4);
  KX_MD5_STEP(KX_MD5_H, d, a, b, c, x[8], 0x8771f681, 11);
  KX_MD5_STEP(KX_MD5_H, c, d, a, b, x[11], 0x6d9d6122, 16);
  KX_MD5_STEP(KX_MD5_H, b, c, d, a, x[14], 0xfde5380c, 23);
  KX_MD5_STEP(KX_MD5_H, a, b, c, d, x[1], 0xa4beea44, 4);
  KX_MD5_STEP(KX_MD5_H, d, a, b, c, x[4], 0x4bdecfa9, 11);
  KX_MD5_STEP(KX_MD5_H, c, d, a, b, x[7], 0xf6bb4b60, 16);
  KX_MD5_STEP(KX_MD5_H, b, c, d, a, x[10], 0xbebfbc70, 23);
  KX_MD5_STEP(KX_MD5_H, a, b, c, d, x[13], 0x289b7ec6, 4);
  KX_MD5_STEP(KX_MD5_H, d, a, b, c, x[0], 0xeaa127fa, 11);
  KX_MD5_STEP(KX_MD5_H, c, d, a, b, x[3], 0xd4ef3085, 16);
  KX_MD5_STEP(KX_MD5_H, b, c, d, a, x[6], 0x04881d05, 23);
  KX_MD5_STEP(KX_MD5_H, a, b, c, d, x[9], 0xd9d4d039, 4);
  KX_MD5_STEP(KX_MD5_H, d, a, b, c, x[12], 0xe6db99e5, 11);
  KX_MD5_STEP(KX_MD5_H, c, d, a, b, x[15], 0x1fa27cf8, 16);
  KX_MD5_STEP(KX_MD5_H, b, c, d, a, x[2], 0xc4ac5665, 23);

  KX_MD5_STEP(KX_MD5_I, a, b, c, d, x[0], 0xf4292244, 6);
  KX_MD5_STEP(KX_MD5_I, d, a, b, c, x[7], 0x432aff97, 10);
  KX_MD5_STEP(KX_MD5_I, c, d, a, b, x[14], 0xab9423a7, 15);
  KX_MD5_STEP(KX_MD5_I, b, c, d, a, x[5], 0xfc93a039, 21);
  KX_MD5_STEP(KX_MD5_I, a, b, c, d, x[12], 0x655b59c3, 6);
  KX_MD5_STEP(KX_MD5_I, d, a, b, c, x[3], 0x8f0ccc92, 10);
  KX_MD5_STEP(KX_MD5_I, c, d, a, b, x[10], 0xffeff47d, 15);
  KX_MD5_STEP(KX_MD5_I, b, c, d, a, x[1], 0x85845dd1, 21);
  KX_MD5_STEP(KX_MD5_I, a, b, c, d, x[8], 0x6fa87e4f, 6);
  KX_MD5_STEP(KX_MD5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
  KX_MD5_STEP(KX_MD5_I, c, d, a, b, x[6], 0xa3014314, 15);
  KX_MD5_STEP(KX_MD5_I, b, c, d, a, x[13], 0x4e0811a1, 21);
  KX_MD5_STEP(KX_MD5_I, a, b, c, d, x[4], 0xf7537e82, 6);
  KX_MD5_STEP(KX_MD5_I, d, a, b, c, x[11], 0xbd3af235, 10);
  KX_MD5_STEP(KX_MD5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
  KX_MD5_STEP(KX_MD5_I, b, c, d, a, x[9], 0xeb86d391, 21);

  ctx->state[0] += a;
  ctx->state[1] += b;
  ctx->state[2] += c;
  ctx->state[3] += d;
}

void md5_update(md5_ctx* ctx, const void* data, uint32_t length) {
  const auto* in = static_cast<const uint8_t*>(data);
  // Bytes waiting in the buffer: after 70 bytes the count is 560 bits, and 70 & 63 = 6.
  uint32_t used = (ctx->count[0] >> 3) & 63;
  const uint32_t bits_low = length << 3;
  ctx->count[0] += bits_low;
  // A sum smaller than its addend has wrapped and carries into the high word. The shift by 29 then
  // adds the three bits lost in length << 3: 0x20000000 bytes add 0 to the low word and 1 to the
  // high one.
  if (ctx->count[0] < bits_low) ++ctx->count[1];
  ctx->count[1] += length >> 29;

  if (used) {
    const uint32_t room = 64 - used;
    if (length < room) {
      std::memcpy(ctx->buffer + used, in, length);
      return;
    }
    std::memcpy(ctx->buffer + used, in, room);
    md5_handle(ctx, ctx->buffer);
    in += room;
    length -= room;
  }
  // The buffer is empty by now, so whole blocks are read straight from the input and just the rest
  // is stored.
  for (; length >= 64; in += 64, length -= 64) md5_handle(ctx, in);
  if (length) std::memcpy(ctx->buffer, in, length);
}

void md5_finish(md5_ctx* ctx, uint8_t digest[16]) {
  uint8_t bits[8];
  // The length is saved before padding, since md5_update counts the padding bytes too.
  store_le32(bits, ctx->count[0]);
  store_le32(bits + 4, ctx->count[1]);
  static const uint8_t kPad[64] = {0x80};
  const uint32_t used = (ctx->count[0] >> 3) & 63;
  // Pads to 56 bytes modulo 64, leaving 8 for the length: 10 buffered bytes get 46 more, while 60
  // get 60 and spill into a second block. The padding is 1 to 64 bytes, so kPad is long enough.
  md5_update(ctx, kPad, used < 56 ? 56 - used : 120 - used);
  md5_update(ctx, bits, 8);
  for (int i = 0; i < 4; ++i) store_le32(digest + 4 * i, ctx->state[i]);
  md5_initialize(ctx);
}
