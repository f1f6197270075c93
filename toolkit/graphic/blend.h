#pragma once
// Blending a rectangle of one bitmap onto an equal rectangle of another.
//
// Mixing divides by 256 with rounding, R(x) = (x + 128) >> 8, while the two
// weights add up to 255: an opaque pixel at full weight gets w = 254, so 255
// over 0 gives 253, and a weight of 0 still turns d above 128 into d - 1.
#include <cstdint>

#include "toolkit/graphic/bitmap/bitmap.h"
#include "toolkit/graphic/geometry.h"
#include "toolkit/graphic/mask.h"

enum : int {
  BLEND_MODE_COPY = 0,
  BLEND_MODE_AND = 1,
  BLEND_MODE_ERASE = 2,
  BLEND_MODE_INVERT = 3,
  BLEND_MODE_PAINT = 4,
  BLEND_MODE_NONE = 5,
  BLEND_MODE_CONST_ALPHA = 6,
  BLEND_MODE_SRC_ALPHA = 7,
  BLEND_MODE_SRC_ALPHA_WITH_ALPHA = 8,
};

constexpr int32_t BLEND_MASK_ATTENUATE = 1;  // any other kind: instead

struct BLEND_MASK {
  KX_MASK* mask;
  KX_POINT* position;  // mask top-left in the source canvas; null = (0, 0)
  KX_RECT* rect;       // part of the mask to use, in mask pixels
  int32_t kind;
};

// Rectangles are bitmap pixels and must lie inside their bitmaps (else 0,
// nothing drawn). The blended area is the destination rectangle's; a source
// (or mask) rectangle smaller than it is refused with -1, since the kernels
// would read past it. Alpha is 0 to 255 (values outside are clamped).
int blend_bitmap(KX_BITMAP* dst, const KX_BITMAP* src, const KX_RECT* dst_rect, const KX_RECT* src_rect,
                 int alpha, int mode);
int _blend_bitmap(KX_BITMAP* dst, const KX_BITMAP* src, const KX_RECT* dst_rect, const KX_RECT* src_rect,
                  int alpha, int mode, int with_alpha);
// Blends through the mask when mode is 7 and the mask information is
// complete (mask with a buffer, rectangle); otherwise as _blend_bitmap.
int blend_bitmap_ex(KX_BITMAP* dst, const KX_BITMAP* src, const KX_RECT* dst_rect, const KX_RECT* src_rect,
                    int alpha, int mode, int with_alpha, const BLEND_MASK* mask_info);

// Pixel kernels: first pixel of each rectangle, pitches in bytes, size in
// pixels. The `_a` members also compute the destination's alpha byte; the
// others keep it. They read and write exactly width pixels per row.
using blend_kernel = void(uint8_t* dst, const uint8_t* src, int dst_pitch, int src_pitch, int width, int height);
using blend_alpha_kernel = void(uint8_t* dst, const uint8_t* src, int dst_pitch, int src_pitch, int width,
                                int height, int alpha);
using blend_mask_kernel = void(uint8_t* dst, const uint8_t* src, int dst_pitch, int src_pitch, int width,
                               int height, int alpha, const uint8_t* mask, int mask_pitch);

blend_kernel opt_blend_copy;
blend_kernel opt_blend_and;
blend_kernel opt_blend_and_a;
blend_kernel opt_blend_erase;
blend_kernel opt_blend_erase_a;
blend_kernel opt_blend_invert;
blend_kernel opt_blend_invert_a;
blend_kernel opt_blend_paint;
blend_kernel opt_blend_paint_a;
blend_alpha_kernel opt_blend_const_alpha;
blend_alpha_kernel opt_blend_const_alpha_a;
blend_alpha_kernel opt_blend_src_alpha;
blend_alpha_kernel opt_blend_src_alpha_a;
blend_mask_kernel opt_blend_instead;
blend_mask_kernel opt_blend_instead_a;
blend_mask_kernel opt_blend_attenunate;
blend_mask_kernel opt_blend_attenunate_a;

// The aligned members: on this host unaligned loads cost the same, so they
// are the plain kernels under the names callers know.
inline constexpr blend_kernel* opt_blend_aligned_copy = opt_blend_copy;
inline constexpr blend_kernel* opt_blend_aligned_and = opt_blend_and;
inline constexpr blend_kernel* opt_blend_aligned_and_a = opt_blend_and_a;
inline constexpr blend_kernel* opt_blend_aligned_erase = opt_blend_erase;
inline constexpr blend_kernel* opt_blend_aligned_erase_a = opt_blend_erase_a;
inline constexpr blend_kernel* opt_blend_aligned_invert = opt_blend_invert;
inline constexpr blend_kernel* opt_blend_aligned_invert_a = opt_blend_invert_a;
inline constexpr blend_kernel* opt_blend_aligned_paint = opt_blend_paint;
inline constexpr blend_kernel* opt_blend_aligned_paint_a = opt_blend_paint_a;
inline constexpr blend_alpha_kernel* opt_blend_aligned_const_alpha = opt_blend_const_alpha;
inline constexpr blend_alpha_kernel* opt_blend_aligned_const_alpha_a = opt_blend_const_alpha_a;
inline constexpr blend_alpha_kernel* opt_blend_aligned_src_alpha = opt_blend_src_alpha;
inline constexpr blend_alpha_kernel* opt_blend_aligned_src_alpha_a = opt_blend_src_alpha_a;
inline constexpr blend_mask_kernel* opt_blend_aligned_instead = opt_blend_instead;
inline constexpr blend_mask_kernel* opt_blend_aligned_instead_a = opt_blend_instead_a;
inline constexpr blend_mask_kernel* opt_blend_aligned_attenunate = opt_blend_attenunate;
inline constexpr blend_mask_kernel* opt_blend_aligned_attenunate_a = opt_blend_attenunate_a;
