/*
 * Rectangle helpers on int32 edges that accept null pointers. Edge rules differ between them: the
 * point, overlap and intersection functions count the right and bottom edges as inside, while
 * is_rect_empty calls a rectangle with equal opposite edges empty.
 */
#include "toolkit/eui/eui_rect.h"

#include <algorithm>

KX_RECT* eui_set_rect_value(KX_RECT* r, int left, int top, int right, int bottom) {
  if (r) *r = {left, top, right, bottom};
  return r;
}

// Reversed edges give the zero rectangle, equal ones are kept; eui_set_rect_value stores any
// order.
void set_rect(KX_RECT* r, int left, int top, int right, int bottom) {
  if (!r) return;
  if (bottom < top || right < left)
    *r = {0, 0, 0, 0};
  else
    *r = {left, top, right, bottom};
}

KX_RECT* copy_rect(KX_RECT* dst, const KX_RECT* src) {
  if (dst && src) *dst = *src;
  return dst;
}

void set_rect_empty(KX_RECT* r) {
  if (r) *r = {0, 0, 0, 0};
}

int is_rect_empty(const KX_RECT* r) { return !r || r->bottom <= r->top || r->right <= r->left ? 1 : 0; }

// Coordinates wrap as two's complement words rather than overflow.
static int32_t add_wrapping(int32_t a, int32_t b) { return int32_t(uint32_t(a) + uint32_t(b)); }
// Signed overflow is undefined in C++, so the product is formed in uint32.
static int32_t mul_wrapping(int32_t a, int32_t b) { return int32_t(uint32_t(a) * uint32_t(b)); }

void offset_rect(KX_RECT* r, int dx, int dy) {
  if (!r) return;
  r->left = add_wrapping(r->left, dx);
  r->right = add_wrapping(r->right, dx);
  r->top = add_wrapping(r->top, dy);
  r->bottom = add_wrapping(r->bottom, dy);
}

int scale_rect(KX_RECT* r, int sx, int sy) {
  if (!r) return 0;
  r->left = mul_wrapping(r->left, sx);
  r->right = mul_wrapping(r->right, sx);
  r->top = mul_wrapping(r->top, sy);
  r->bottom = mul_wrapping(r->bottom, sy);
  return 0;
}

int point_in_rect(const KX_RECT* r, const KX_POINT* p) {
  if (!r || !p) return 0;
  return p->x >= r->left && p->x <= r->right && p->y >= r->top && p->y <= r->bottom ? 1 : 0;
}

int is_rect_interset(const KX_RECT* a, const KX_RECT* b) {
  if (!a || !b) return 0;
  return a->right >= b->left && a->left <= b->right && a->bottom >= b->top && a->top <= b->bottom ? 1 : 0;
}

// Empty inputs are not skipped: {5, 5, 10, 10} with {0, 0, 0, 0} gives {0, 0, 10, 10}.
void union_rect(KX_RECT* out, const KX_RECT* a, const KX_RECT* b) {
  if (!out || !a || !b) return;
  *out = {std::min(a->left, b->left), std::min(a->top, b->top), std::max(a->right, b->right),
          std::max(a->bottom, b->bottom)};
}

int intersect_rect(KX_RECT* out, const KX_RECT* a, const KX_RECT* b) {
  if (!out || !a || !b) return 1;
  // Built in a local, so out may be one of the inputs.
  const KX_RECT r{std::max(a->left, b->left), std::max(a->top, b->top), std::min(a->right, b->right),
                  std::min(a->bottom, b->bottom)};
  // Touching counts: {0, 0, 10, 10} and {10, 0, 20, 10} give {10, 0, 10, 10} and 0.
  if (r.right >= r.left && r.bottom >= r.top) {
    *out = r;
    return 0;
  }
  *out = {0, 0, 0, 0};
  return 1;
}

void subtract_rect(KX_RECT* out, const KX_RECT* a, const KX_RECT* b) {
  if (!out || !a || !b) return;
  const KX_RECT src = *a;
  KX_RECT i{};
  intersect_rect(&i, a, b);
  KX_RECT r = src;
  // Cuts only when the overlap spans a full side: {0, 0, 10, 10} minus {0, 0, 10, 4} leaves {0, 4,
  // 10, 10}. A corner overlap or a strip through the middle leaves the rectangle whole.
  if (i.left == src.left && i.right == src.right) {
    if (i.top == src.top)
      r.top = i.bottom;
    else if (i.bottom == src.bottom)
      r.bottom = i.top;
  } else if (i.top == src.top && i.bottom == src.bottom) {
    if (i.left == src.left)
      r.left = i.right;
    else if (i.right == src.right)
      r.right = i.left;
  }
  *out = r;
}
