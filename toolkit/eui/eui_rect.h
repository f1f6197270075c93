#pragma once
// Rectangle, point and size operations. right and bottom lie one past the
// last column and row for area tests; the hit and overlap tests include them.
#include "toolkit/graphic/geometry.h"

KX_RECT* eui_set_rect_value(KX_RECT* r, int left, int top, int right, int bottom);
// All four 0 when bottom < top or right < left.
void set_rect(KX_RECT* r, int left, int top, int right, int bottom);
KX_RECT* copy_rect(KX_RECT* dst, const KX_RECT* src);
void set_rect_empty(KX_RECT* r);
int is_rect_empty(const KX_RECT* r);
void offset_rect(KX_RECT* r, int dx, int dy);
int scale_rect(KX_RECT* r, int sx, int sy);
int point_in_rect(const KX_RECT* r, const KX_POINT* p);
int is_rect_interset(const KX_RECT* a, const KX_RECT* b);
void union_rect(KX_RECT* out, const KX_RECT* a, const KX_RECT* b);
// 0 when the result has right >= left and bottom >= top (a zero-area edge
// counts); else out becomes all 0 and the answer is 1. out may be a or b.
int intersect_rect(KX_RECT* out, const KX_RECT* a, const KX_RECT* b);
// a minus b when the rest is one rectangle, else a.
void subtract_rect(KX_RECT* out, const KX_RECT* a, const KX_RECT* b);
