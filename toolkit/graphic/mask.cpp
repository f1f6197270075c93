/*
 * Creates, queries, clips and frees coverage masks. A clipped mask is a new header over its
 * parent's bytes, so the parent's buffer must outlive it.
 */
#include "toolkit/graphic/mask.h"

#include "runtime/common/mempool.h"
#include "toolkit/graphic/zeroed.h"

KX_MASK* create_mask() { return graphic_alloc_zeroed<KX_MASK>(); }

void destroy_mask(KX_MASK* mask) {
  if (!mask) return;
  // Views from clip_mask keep the zero set at creation, so freeing one leaves the parent's pixels
  // alone.
  if (mask->owns_buffer) kx_free(mask->buffer);
  kx_free(mask);
}

int get_mask_width(const KX_MASK* mask) { return mask ? mask->width : -1; }
int get_mask_height(const KX_MASK* mask) { return mask ? mask->height : -1; }
uint8_t* get_mask_buffer(const KX_MASK* mask) { return mask ? mask->buffer : nullptr; }

int get_mask_pitch(const KX_MASK* mask) {
  if (!mask) return -1;
  return mask->pitch > 0 ? mask->pitch : mask->width;
}

KX_MASK* clip_mask(const KX_MASK* mask, const KX_RECT* rect) {
  if (!mask || !mask->buffer || !rect) return nullptr;
  const KX_RECT& r = *rect;
  if (!rect_fits_in(r, mask->width, mask->height)) return nullptr;
  KX_MASK* view = create_mask();
  if (!view) return nullptr;
  const int pitch = get_mask_pitch(mask);
  view->width = r.right - r.left;
  view->height = r.bottom - r.top;
  // With pitch 100, left 10 and top 2, the view starts at byte 210.
  view->buffer = mask->buffer + r.left + int64_t(r.top) * pitch;
  view->size = view->width * view->height;
  view->pitch = pitch;
  return view;
}
