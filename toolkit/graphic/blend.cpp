/*
 * Combines a rectangle of one bitmap with one of another, by bitwise operations or weighted
 * mixing. The public blend functions check bitmaps and rectangles, clamp the alpha, take shortcuts
 * and pick a kernel. The kernels are instances of two row templates that handle groups of pixels
 * with SSE2 and finish each row in scalar code. Both forms must give the same results, so a
 * formula has to be changed in both. Kernels check nothing themselves and rely on the callers'
 * tests to stay inside the buffers.
 */
#include "toolkit/graphic/blend.h"

#include <emmintrin.h>

#include <algorithm>

namespace {

// ---- per-pixel arithmetic (also the tail of every SIMD row) ----

constexpr uint32_t round256(uint32_t x) { return std::min<uint32_t>((x + 128) >> 8, 255); }
// Attenuation is scaled back once here to a 16-bit term and a second time to a weight. The largest
// product, 255 * 255 * 255 = 16581375, gives 64771, so byte inputs do not reach the cap.
constexpr uint32_t round256_16(uint32_t x) { return std::min<uint32_t>((x + 128) >> 8, 65535); }

enum class Logic { Copy, And, Erase, Invert, Paint };
enum class Weight { Const, Src, Instead, Attenuate };

template <Logic op>
constexpr uint8_t logic(uint8_t d, uint8_t s) {
  switch (op) {
    case Logic::Copy: return s;
    case Logic::And: return d & s;
    case Logic::Erase: return d & uint8_t(~s);
    case Logic::Invert: return d ^ s;
    case Logic::Paint: return d | s;
  }
  return d;
}

// Colour bytes mix with weight w; the alpha byte takes `at` in place of
// s * w: As * a (constant and source alpha), m * a (instead), t (attenuate).
template <Weight k>
inline void weights(uint32_t as, uint32_t m, uint32_t a, uint32_t& w, uint32_t& at) {
  switch (k) {
    case Weight::Const: at = as * a; w = a; return;
    // With As 128 and a 255 the term is 32640 and the weight (32640 + 128) >> 8 = 128.
    case Weight::Src: at = as * a; w = round256(at); return;
    case Weight::Instead: at = m * a; w = round256(at); return;
    // With As 128, m 128 and a 255, the product 4177920 scales to the term 16320 and then to
    // weight 64.
    case Weight::Attenuate: at = round256_16(m * a * as); w = round256(at); return;
  }
}

template <Weight k, bool with_alpha>
inline void mix_pixel(uint8_t* d, const uint8_t* s, uint32_t m, uint32_t a) {
  uint32_t w, at;
  weights<k>(s[3], m, a, w, at);
  const uint32_t inv = 255 - w;
  // For s 100 over d 200 at w 128 the sum is 100 * 128 + 200 * 127 = 38200, which round256 turns
  // into 149.
  for (int c = 0; c < 3; ++c) d[c] = uint8_t(round256(s[c] * w + d[c] * inv));
  if (with_alpha) d[3] = uint8_t(round256(at + d[3] * inv));
}

// ---- SSE2 rows ----

inline __m128i load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Selects byte 3 of each packed pixel; kAlphaLanes marks the same channel after widening to 16-bit
// lanes, where it is lanes 3 and 7.
const __m128i kAlphaBytes = _mm_set1_epi32(int(0xFF000000u));
const __m128i kAlphaLanes = _mm_set_epi16(-1, 0, 0, 0, -1, 0, 0, 0);

template <Logic op>
inline __m128i logic4(__m128i d, __m128i s) {
  switch (op) {
    case Logic::Copy: return s;
    case Logic::And: return _mm_and_si128(d, s);
    // The intrinsic inverts its first argument, so the source goes first to get d & ~s.
    case Logic::Erase: return _mm_andnot_si128(s, d);
    case Logic::Invert: return _mm_xor_si128(d, s);
    case Logic::Paint: return _mm_or_si128(d, s);
  }
  return d;
}

template <Logic op, bool with_alpha>
void logic_rows(uint8_t* dst, const uint8_t* src, int dp, int sp, int width, int height) {
  for (int y = 0; y < height; ++y, dst += dp, src += sp) {
    int x = 0;
    // Stopping at whole groups keeps loads and stores inside the row: a width of 6 takes one group
    // of four and two single pixels.
    for (; x + 4 <= width; x += 4) {
      const __m128i d = load(dst + x * 4);
      __m128i r = logic4<op>(d, load(src + x * 4));
      if (!with_alpha) r = _mm_or_si128(_mm_andnot_si128(kAlphaBytes, r), _mm_and_si128(kAlphaBytes, d));
      store(dst + x * 4, r);
    }
    for (; x < width; ++x) {
      uint8_t* d = dst + x * 4;
      const uint8_t* s = src + x * 4;
      for (int c = 0; c < (with_alpha ? 4 : 3); ++c) d[c] = logic<op>(d[c], s[c]);
    }
  }
}

// Eight 16-bit values, one per pixel, spread to the four lanes of each pixel:
// pixels 0-1, 2-3, 4-5, 6-7.
struct Spread {
  __m128i p[4];
  explicit Spread(__m128i v) {
    // For values a to h, lo becomes a a b b c c d d; doubling its 32-bit pairs then gives a a a a
    // b b b b.
    const __m128i lo = _mm_unpacklo_epi16(v, v), hi = _mm_unpackhi_epi16(v, v);
    p[0] = _mm_unpacklo_epi32(lo, lo);
    p[1] = _mm_unpackhi_epi32(lo, lo);
    p[2] = _mm_unpacklo_epi32(hi, hi);
    p[3] = _mm_unpackhi_epi32(hi, hi);
  }
};

// Per pixel weight w and alpha term at for eight pixels, in 16-bit lanes.
template <Weight k>
inline void weights8(__m128i as, __m128i m, __m128i a, __m128i& w, __m128i& at) {
  // No cap is needed here: a product of two bytes is at most 65025, and with 128 added it still
  // fits an unsigned 16-bit lane and shifts down to 254.
  const __m128i half = _mm_set1_epi16(128);
  switch (k) {
    case Weight::Const:
      at = _mm_mullo_epi16(as, a);
      w = a;
      return;
    case Weight::Src:
      at = _mm_mullo_epi16(as, a);
      w = _mm_srli_epi16(_mm_add_epi16(at, half), 8);
      return;
    case Weight::Instead:
      at = _mm_mullo_epi16(m, a);
      w = _mm_srli_epi16(_mm_add_epi16(at, half), 8);
      return;
    case Weight::Attenuate: {
      // m * a fits 16 bits; times As needs 32, and t itself fits 16 again.
      const __m128i ma = _mm_mullo_epi16(m, a);
      // The low and high halves of each 32-bit product come separately; interleaving them rebuilds
      // the full values for the rounding in t0 and t1.
      const __m128i lo = _mm_mullo_epi16(ma, as), hi = _mm_mulhi_epu16(ma, as);
      const __m128i r = _mm_set1_epi32(128), bias = _mm_set1_epi32(32768);
      __m128i t0 = _mm_srli_epi32(_mm_add_epi32(_mm_unpacklo_epi16(lo, hi), r), 8);
      __m128i t1 = _mm_srli_epi32(_mm_add_epi32(_mm_unpackhi_epi16(lo, hi), r), 8);
      // SSE2 packs signed only: shift into the signed range and back.
      at = _mm_packs_epi32(_mm_sub_epi32(t0, bias), _mm_sub_epi32(t1, bias));
      // For the largest term, 64771 - 32768 = 32003 packs without clipping, and flipping the top
      // bit adds the 32768 back.
      at = _mm_xor_si128(at, _mm_set1_epi16(int16_t(0x8000)));
      w = _mm_srli_epi16(_mm_add_epi16(at, half), 8);
      return;
    }
  }
}

// Pairs of pixels in 16-bit lanes: R(s * x + d * (255 - w)), where x is w in
// the colour lanes and, in the alpha lane, whatever gives the alpha term:
// a itself when that term is As * a, else the term replaces the product.
// Every sum stays below 65536. Without the alpha channel the alpha lane is
// computed anyway and then replaced by the destination's.
template <Weight k, bool with_alpha>
void mix_rows(uint8_t* dst, const uint8_t* src, int dp, int sp, int width, int height, int alpha,
              const uint8_t* mask, int mp) {
  // Kernels without a mask pass null, so mask must be neither read nor advanced when this flag is
  // false.
  constexpr bool masked = k == Weight::Instead || k == Weight::Attenuate;
  constexpr bool term_replaces = with_alpha && masked;
  constexpr bool a_in_alpha_lane = with_alpha && k == Weight::Src;
  const __m128i zero = _mm_setzero_si128(), half = _mm_set1_epi16(128), full = _mm_set1_epi16(255);
  const __m128i a = _mm_set1_epi16(int16_t(alpha));
  const __m128i a_lane = _mm_and_si128(kAlphaLanes, a);
  for (int y = 0; y < height; ++y, dst += dp, src += sp, mask += masked ? mp : 0) {
    int x = 0;
    for (; x + 8 <= width; x += 8) {
      const __m128i s4[2] = {load(src + x * 4), load(src + x * 4 + 16)};
      const __m128i d4[2] = {load(dst + x * 4), load(dst + x * 4 + 16)};
      __m128i w = a, at = zero, m = zero;
      if (k != Weight::Const) {
        // Shifting by 24 leaves one alpha byte per 32-bit lane, small enough for the signed pack
        // to keep unchanged, and the eight values stay in pixel order.
        const __m128i as = _mm_packs_epi32(_mm_srli_epi32(s4[0], 24), _mm_srli_epi32(s4[1], 24));
        // Loads exactly eight mask bytes, one per pixel of this group, so the read stays within
        // the row's width.
        if (masked) m = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(mask + x)), zero);
        weights8<k>(as, m, a, w, at);
      }
      const Spread ws(w);
      Spread ats(zero);
      if (term_replaces) ats = Spread(at);
      __m128i r[4];
      for (int i = 0; i < 4; ++i) {
        // Pair i holds pixels 2i and 2i + 1: even pairs come from the low half of a load, odd ones
        // from the high half. Spread uses the same numbering, so ws.p[i] belongs to these pixels.
        const __m128i s = (i & 1) ? _mm_unpackhi_epi8(s4[i / 2], zero) : _mm_unpacklo_epi8(s4[i / 2], zero);
        const __m128i d = (i & 1) ? _mm_unpackhi_epi8(d4[i / 2], zero) : _mm_unpacklo_epi8(d4[i / 2], zero);
        const __m128i wi = k == Weight::Const ? a : ws.p[i];
        __m128i xs = wi;
        if (a_in_alpha_lane) xs = _mm_or_si128(_mm_andnot_si128(kAlphaLanes, wi), a_lane);
        __m128i sw = _mm_mullo_epi16(s, xs);
        // Colour lanes keep their product while the alpha lane takes the term from weights8, as
        // mix_pixel does with at.
        if (term_replaces) sw = _mm_or_si128(_mm_andnot_si128(kAlphaLanes, sw), _mm_and_si128(kAlphaLanes, ats.p[i]));
        const __m128i dw = _mm_mullo_epi16(d, _mm_sub_epi16(full, wi));
        // The shift must be logical because sums go above 32767. The alpha lane is bounded by 255
        // * 255 + w + 127, at most 65405 with w 253, so adding 128 fits as well.
        r[i] = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(sw, dw), half), 8);
      }
      for (int j = 0; j < 2; ++j) {
        __m128i out = _mm_packus_epi16(r[2 * j], r[2 * j + 1]);
        if (!with_alpha) out = _mm_or_si128(_mm_andnot_si128(kAlphaBytes, out), _mm_and_si128(kAlphaBytes, d4[j]));
        store(dst + x * 4 + 16 * j, out);
      }
    }
    for (; x < width; ++x) mix_pixel<k, with_alpha>(dst + x * 4, src + x * 4, masked ? mask[x] : 0, uint32_t(alpha));
  }
}

// ---- dispatch ----

bool rect_ok(const KX_RECT* r, const KX_BITMAP* b) { return r && rect_fits_in(*r, b->width, b->height); }

uint8_t* first_pixel(const KX_BITMAP* b, const KX_RECT* r) {
  return b->buffer + int64_t(r->top) * b->pitch + int64_t(r->left) * 4;
}

int width_of(const KX_RECT* r) { return r->right - r->left; }
int height_of(const KX_RECT* r) { return r->bottom - r->top; }

// What every dispatcher checks first: -1 for missing bitmaps, 0 (nothing to
// draw) for rectangles outside them, 1 to go on.
int check_bitmaps_and_rects(const KX_BITMAP* dst, const KX_BITMAP* src, const KX_RECT* dr, const KX_RECT* sr) {
  if (!dst || !src || !dst->buffer || !src->buffer) return -1;
  if (!rect_ok(dr, dst) || !rect_ok(sr, src)) return 0;
  return 1;
}

// Copies whole pixels when alpha is wanted or neither bitmap uses it; otherwise only the colour
// bytes, so that the destination's alpha survives.
int copy_colour_bytes(KX_BITMAP* dst, const KX_BITMAP* src, const KX_RECT* dr, const KX_RECT* sr, int with_alpha) {
  if (with_alpha || (!dst->has_alpha && !src->has_alpha)) return copy_bitmap(dst, src, dr, sr);
  opt_blend_copy(first_pixel(dst, dr), first_pixel(src, sr), dst->pitch, src->pitch, width_of(dr), height_of(dr));
  return 0;
}

}  // namespace

void opt_blend_copy(uint8_t* d, const uint8_t* s, int dp, int sp, int w, int h) { logic_rows<Logic::Copy, false>(d, s, dp, sp, w, h); }
void opt_blend_and(uint8_t* d, const uint8_t* s, int dp, int sp, int w, int h) { logic_rows<Logic::And, false>(d, s, dp, sp, w, h); }
void opt_blend_and_a(uint8_t* d, const uint8_t* s, int dp, int sp, int w, int h) { logic_rows<Logic::And, true>(d, s, dp, sp, w, h); }
void opt_blend_erase(uint8_t* d, const uint8_t* s, int dp, int sp, int w, int h) { logic_rows<Logic::Erase, false>(d, s, dp, sp, w, h); }
void opt_blend_erase_a(uint8_t* d, const uint8_t* s, int dp, int sp, int w, int h) { logic_rows<Logic::Erase, true>(d, s, dp, sp, w, h); }
void opt_blend_invert(uint8_t* d, const uint8_t* s, int dp, int sp, int w, int h) { logic_rows<Logic::Invert, false>(d, s, dp, sp, w, h); }
void opt_blend_invert_a(uint8_t* d, const uint8_t* s, int dp, int sp, int w, int h) { logic_rows<Logic::Invert, true>(d, s, dp, sp, w, h); }
void opt_blend_paint(uint8_t* d, const uint8_t* s, int dp, int sp, int w, int h) { logic_rows<Logic::Paint, false>(d, s, dp, sp, w, h); }
void opt_blend_paint_a(uint8_t* d, const uint8_t* s, int dp, int sp, int w, int h) { logic_rows<Logic::Paint, true>(d, s, dp, sp, w, h); }

void opt_blend_const_alpha(uint8_t* d, const uint8_t* s, int dp, int sp, int w, int h, int a) {
  mix_rows<Weight::Const, false>(d, s, dp, sp, w, h, a, nullptr, 0);
}
void opt_blend_const_alpha_a(uint8_t* d, const uint8_t* s, int dp, int sp, int w, int h, int a) {
  mix_rows<Weight::Const, true>(d, s, dp, sp, w, h, a, nullptr, 0);
}
void opt_blend_src_alpha(uint8_t* d, const uint8_t* s, int dp, int sp, int w, int h, int a) {
  mix_rows<Weight::Src, false>(d, s, dp, sp, w, h, a, nullptr, 0);
}
void opt_blend_src_alpha_a(uint8_t* d, const uint8_t* s, int dp, int sp, int w, int h, int a) {
  mix_rows<Weight::Src, true>(d, s, dp, sp, w, h, a, nullptr, 0);
}
void opt_blend_instead(uint8_t* d, const uint8_t* s, int dp, int sp, int w, int h, int a, const uint8_t* m, int mp) {
  mix_rows<Weight::Instead, false>(d, s, dp, sp, w, h, a, m, mp);
}
void opt_blend_instead_a(uint8_t* d, const uint8_t* s, int dp, int sp, int w, int h, int a, const uint8_t* m, int mp) {
  mix_rows<Weight::Instead, true>(d, s, dp, sp, w, h, a, m, mp);
}
void opt_blend_attenunate(uint8_t* d, const uint8_t* s, int dp, int sp, int w, int h, int a, const uint8_t* m, int mp) {
  mix_rows<Weight::Attenuate, false>(d, s, dp, sp, w, h, a, m, mp);
}
void opt_blend_attenunate_a(uint8_t* d, const uint8_t* s, int dp, int sp, int w, int h, int a, const uint8_t* m, int mp) {
  mix_rows<Weight::Attenuate, true>(d, s, dp, sp, w, h, a, m, mp);
}

int blend_bitmap(KX_BITMAP* dst, const KX_BITMAP* src, const KX_RECT* dst_rect, const KX_RECT* src_rect, int alpha,
                 int mode) {
  return _blend_bitmap(dst, src, dst_rect, src_rect, alpha, mode, 0);
}

int _blend_bitmap(KX_BITMAP* dst, const KX_BITMAP* src, const KX_RECT* dr, const KX_RECT* sr, int alpha, int mode,
                  int with_alpha) {
  if (int rc = check_bitmaps_and_rects(dst, src, dr, sr); rc <= 0) return rc;
  if (mode < 0 || mode > BLEND_MODE_SRC_ALPHA_WITH_ALPHA) return -1;
  alpha = std::clamp(alpha, 0, 255);
  // Mode 8 is mode 7 with the alpha channel computed, so it is folded into that mode before the
  // tests below.
  if (mode == BLEND_MODE_SRC_ALPHA_WITH_ALPHA) {
    mode = BLEND_MODE_SRC_ALPHA;
    with_alpha = 1;
  }
  // Without has_alpha the source's fourth byte is not used as a weight, only the constant alpha
  // is. This must come before the test for 255 below, so that such a source at full alpha becomes
  // a plain copy.
  if (mode == BLEND_MODE_SRC_ALPHA && !with_alpha && !src->has_alpha) mode = BLEND_MODE_CONST_ALPHA;
  // Returning early also preserves the pixels: a weight of 0 would compute 200 * 255 and turn 200
  // into 199.
  if ((mode == BLEND_MODE_CONST_ALPHA || mode == BLEND_MODE_SRC_ALPHA) && alpha == 0) return 0;
  if (mode == BLEND_MODE_NONE) return 0;
  if (width_of(sr) < width_of(dr) || height_of(sr) < height_of(dr)) return -1;
  // Mixing at alpha 255 would darken the result, as 255 * 255 rounds to 254, so a copy keeps the
  // values exact.
  if (mode == BLEND_MODE_CONST_ALPHA && alpha == 255) mode = BLEND_MODE_COPY;

  uint8_t* d = first_pixel(dst, dr);
  const uint8_t* s = first_pixel(src, sr);
  const int dp = dst->pitch, sp = src->pitch, w = width_of(dr), h = height_of(dr);
  switch (mode) {
    case BLEND_MODE_COPY: return copy_colour_bytes(dst, src, dr, sr, with_alpha);
    case BLEND_MODE_AND: (with_alpha ? opt_blend_and_a : opt_blend_and)(d, s, dp, sp, w, h); break;
    case BLEND_MODE_ERASE: (with_alpha ? opt_blend_erase_a : opt_blend_erase)(d, s, dp, sp, w, h); break;
    case BLEND_MODE_INVERT: (with_alpha ? opt_blend_invert_a : opt_blend_invert)(d, s, dp, sp, w, h); break;
    case BLEND_MODE_PAINT: (with_alpha ? opt_blend_paint_a : opt_blend_paint)(d, s, dp, sp, w, h); break;
    case BLEND_MODE_CONST_ALPHA:
      (with_alpha ? opt_blend_const_alpha_a : opt_blend_const_alpha)(d, s, dp, sp, w, h, alpha);
      break;
    case BLEND_MODE_SRC_ALPHA:
      (with_alpha ? opt_blend_src_alpha_a : opt_blend_src_alpha)(d, s, dp, sp, w, h, alpha);
      break;
    default: break;
  }
  return 0;
}

int blend_bitmap_ex(KX_BITMAP* dst, const KX_BITMAP* src, const KX_RECT* dr, const KX_RECT* sr, int alpha, int mode,
                    int with_alpha, const BLEND_MASK* info) {
  // Anything but mode 7 with complete mask data takes the unmasked path; that includes mode 8,
  // even when a mask is given.
  if (!info || !info->mask || !info->mask->buffer || !info->rect || mode != BLEND_MODE_SRC_ALPHA)
    return _blend_bitmap(dst, src, dr, sr, alpha, mode, with_alpha);
  const KX_MASK* mask = info->mask;
  const KX_RECT* mr = info->rect;
  // A mask rectangle reaching outside the mask also means blending without it rather than failing.
  if (!rect_fits_in(*mr, mask->width, mask->height))
    return _blend_bitmap(dst, src, dr, sr, alpha, BLEND_MODE_SRC_ALPHA, with_alpha);
  if (int rc = check_bitmaps_and_rects(dst, src, dr, sr); rc <= 0) return rc;
  alpha = std::clamp(alpha, 0, 255);
  if (alpha == 0) return 0;
  const int w = width_of(dr), h = height_of(dr);
  // Source and mask rectangles must both cover the destination's area, as the kernel walks all
  // three with one width and height.
  if (width_of(sr) < w || height_of(sr) < h || width_of(mr) < w || height_of(mr) < h) return -1;

  const int mp = get_mask_pitch(mask);
  const uint8_t* m = mask->buffer + int64_t(mr->top) * mp + mr->left;
  uint8_t* d = first_pixel(dst, dr);
  const uint8_t* s = first_pixel(src, sr);
  blend_mask_kernel* kernel;
  if (info->kind == BLEND_MASK_ATTENUATE) {
    // Attenuation multiplies the mask by the source alpha. When the source has none and the
    // destination's alpha is to be kept, the weight comes from m * a alone, which is what the
    // other kernel computes.
    kernel = with_alpha ? opt_blend_attenunate_a : src->has_alpha ? opt_blend_attenunate : opt_blend_instead;
  } else {
    kernel = with_alpha ? opt_blend_instead_a : opt_blend_instead;
  }
  kernel(d, s, dst->pitch, src->pitch, w, h, alpha, m, mp);
  return 0;
}
