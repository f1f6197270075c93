/*
 * Hashes a message in 64-byte blocks, with a portable transform or one built on the processor's
 * SHA instructions. sha1_update counts the bytes, keeps an incomplete block in the context's
 * buffer and hands full blocks to blocks(), which picks the transform; sha1_finish pads through
 * the same path and writes the state out big-endian. Both transforms read and write the same state
 * layout. A context needs sha1_initialize before its first update.
 */
#include "runtime/common/sha1.h"

#include <cpuid.h>
#include <immintrin.h>

#include <atomic>
#include <cstddef>
#include <cstring>

namespace {

inline uint32_t rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

inline uint32_t load_be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline void store_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

void blocks_portable(uint32_t state[5], const uint8_t* data, size_t blocks) {
  for (; blocks; --blocks, data += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = load_be32(data + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int t = 0; t < 80; ++t) {
      uint32_t wt;
      if (t < 16) {
        wt = w[t];
      } else {
        // w is a ring of the last 16 words, where t + 13 modulo 16 is the slot of word t - 3. For
        // t = 16, slots 13, 8, 2 and 0 are combined and the result replaces slot 0, which is no
        // longer needed.
        wt = rotl(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
        w[t & 15] = wt;
      }
      uint32_t f, k;
      if (t < 20) {
        f = d ^ (b & (c ^ d));
        k = 0x5a827999;
      } else if (t < 40) {
        f = b ^ c ^ d;
        k = 0x6ed9eba1;
      } else if (t < 60) {
        f = (b & c) | (d & (b | c));
        k = 0x8f1bbcdc;
      } else {
        f = b ^ c ^ d;
        k = 0xca62c1d6;
      }
      const uint32_t tmp = rotl(a, 5) + f + e + k + wt;
      e = d;
      d = c;
      c = rotl(b, 30);
      b = a;
      a = tmp;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
  }
}

// Four rounds per step g (1..19); the message words of step g are in C, and
// the three other registers are being prepared for steps g+1 to g+3.
#define KX_SHA1_STEP(g, EA, EB, C, N, P2, P)                     \
  EA = _mm_sha1nexte_epu32(EA, C);                               \
  EB = abcd;                                                     \
  if ((g) >= 3 && (g) <= 18) N = _mm_sha1msg2_epu32(N, C);       \
  abcd = _mm_sha1rnds4_epu32(abcd, EA, (g) / 5);                 \
  if ((g) >= 1 && (g) <= 16) P = _mm_sha1msg1_epu32(P, C);       \
  if ((g) >= 2 && (g) <= 17) P2 = _mm_xor_si128(P2, C)

// The target attribute lets just this function use these instructions, so it may run only once
// cpu_has_sha has returned true.
__attribute__((target("sha,sse4.1,ssse3"))) void blocks_sha_ni(uint32_t state[5], const uint8_t* data,
                                                                 size_t blocks) {
  // Reversing all 16 bytes turns big-endian words into native ones and puts the first word in the
  // highest lane, where the SHA instructions expect it.
  const __m128i reverse = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
  __m128i e0 = _mm_set_epi32(int(state[4]), 0, 0, 0);
  for (; blocks; --blocks, data += 64) {
    const __m128i abcd_save = abcd, e0_save = e0;
    __m128i e1;
    __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data)), reverse);
    __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16)), reverse);
    __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 32)), reverse);
    __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 48)), reverse);

    // Step 0 is written out because e is a plain value here; later steps derive it from an earlier
    // abcd.
    e0 = _mm_add_epi32(e0, m0);
    e1 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
    // The registers swap roles at each step instead of being copied. g / 5 selects the round
    // function and constant, so these change at step 5, which starts round 20.
    KX_SHA1_STEP(1, e1, e0, m1, m2, m3, m0);
    KX_SHA1_STEP(2, e0, e1, m2, m3, m0, m1);
    KX_SHA1_STEP(3, e1, e0, m3, m0, m1, m2);
    KX_SHA1_STEP(4, e0, e1, m0, m1, m2, m3);
    KX_SHA1_STEP(5, e1, e0, m1, m2, m3, m0);
    KX_SHA1_STEP(6, e0, e1, m2, m3, m0, m1);
    KX_SHA1_STEP(7, e1, e0, m3, m0, m1, m2);
    KX_SHA1_STEP(8, e0, e1, m0, m1, m2, m3);
    KX_SHA1_STEP(9, e1, e0, m1, m2, m3, m0);
    KX_SHA1_STEP(10, e0, e1, m2, m3, m0, m1);
    KX_SHA1_STEP(11, e1, e0, m3, m0, m1, m2);
    KX_SHA1_STEP(12, e0, e1, m0, m1, m2, m3);
    KX_SHA1_STEP(13, e1, e0, m1, m2, m3, m0);
    KX_SHA1_STEP(14, e0, e1, m2, m3, m0, m1);
    KX_SHA1_STEP(15, e1, e0, m3, m0, m1, m2);
    KX_SHA1_STEP(16, e0, e1, m0, m1, m2, m3);
    KX_SHA1_STEP(17, e1, e0, m1, m2, m3, m0);
    KX_SHA1_STEP(18, e0, e1, m2, m3, m0, m1);
    KX_SHA1_STEP(19, e1, e0, m3, m0, m1, m2);

    // e0 holds abcd from before step 19; its rotated a is the final e, to which the saved e is
    // added.
    e0 = _mm_sha1nexte_epu32(e0, e0_save);
    abcd = _mm_add_epi32(abcd, abcd_save);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
  state[4] = uint32_t(_mm_extract_epi32(e0, 3));
}

#undef KX_SHA1_STEP

bool cpu_has_sha() {
  unsigned a, b, c, d;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  const bool sha = b & (1u << 29);
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool sse41 = c & (1u << 19), ssse3 = c & (1u << 9);
  return sha && sse41 && ssse3;
}

// Reads as false until this initialiser has run; hashing in an earlier static constructor takes
// the portable path, with the same digest.
const bool g_has_sha = cpu_has_sha();
std::atomic<bool> g_force_portable{false};

void blocks(uint32_t state[5], const uint8_t* data, size_t count) {
  if (g_has_sha && !g_force_portable.load(std::memory_order_relaxed)) {
    blocks_sha_ni(state, data, count);
  } else {
    blocks_portable(state, data, count);
  }
}

}  // namespace

namespace kx::detail {
void sha1_force_portable(bool on) { g_force_portable.store(on); }
}  // namespace kx::detail

void sha1_initialize(sha1_ctx* ctx) {
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  ctx->state[4] = 0xc3d2e1f0;
  ctx->count = ctx->count_high = 0;
  std::memset(ctx->buffer, 0, sizeof ctx->buffer);
}

// Leaves count and buffer alone, so the length sha1_finish appends doesn't include this block.
void sha1_handle(sha1_ctx* ctx, const uint8_t block[64]) { blocks(ctx->state, block, 1); }

void sha1_update(sha1_ctx* ctx, const void* data, uint32_t length) {
  if (length == 0) return;
  const auto* in = static_cast<const uint8_t*>(data);
  const uint32_t used = ctx->count & 63;
  ctx->count += length;
  // A sum smaller than its addend has wrapped: 0xffffffff plus 2 gives 1.
  if (ctx->count < length) ++ctx->count_high;

  if (used) {
    const uint32_t room = 64 - used;
    if (length < room) {
      std::memcpy(ctx->buffer + used, in, length);
      return;
    }
    std::memcpy(ctx->buffer + used, in, room);
    blocks(ctx->state, ctx->buffer, 1);
    in += room;
    length -= room;
  }
  if (length >= 64) {
    blocks(ctx->state, in, length / 64);
    in += length & ~63u;
    length &= 63;
  }
  if (length) std::memcpy(ctx->buffer, in, length);
}

void sha1_finish(sha1_ctx* ctx, uint8_t digest[20]) {
  uint8_t bits[8];
  // Taken before padding, because the padding goes through sha1_update and raises count. Bytes
  // times 8 moves the top 3 bits of count into the high word.
  store_be32(bits, ctx->count_high << 3 | ctx->count >> 29);
  store_be32(bits + 4, ctx->count << 3);
  static const uint8_t kPad[64] = {0x80};
  const uint32_t used = ctx->count & 63;
  // Pads to 56 modulo 64 so that the 8 length bytes complete a block: 3 used bytes get 53 more, 60
  // get 60. The pad is 1 to 64 bytes long, so the 0x80 is always included and kPad is never
  // overrun.
  sha1_update(ctx, kPad, used < 56 ? 56 - used : 120 - used);
  sha1_update(ctx, bits, 8);
  for (int i = 0; i < 5; ++i) store_be32(digest + 4 * i, ctx->state[i]);
  sha1_initialize(ctx);
}
