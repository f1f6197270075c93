#pragma once
// Resizable background images: a picture cut into three or five bands or
// nine cells, whose fixed parts keep their pixel size while the parts between
// them are stretched (nearest neighbour) to fill any rectangle.
#include <cstdint>

#include "toolkit/graphic/bitmap/bitmap.h"
#include "toolkit/graphic/geometry.h"

struct CANVAS;
struct WIDGET;

constexpr int32_t TEXTURE_KIND_MARKED = 0;  // one image cut by marker lines
constexpr int32_t TEXTURE_KIND_PIECES = 1;  // separate piece images

constexpr int32_t TEXTURE_STYLE_3GRID_H = 1;
constexpr int32_t TEXTURE_STYLE_3GRID_V = 2;
constexpr int32_t TEXTURE_STYLE_5GRID_H = 3;
constexpr int32_t TEXTURE_STYLE_5GRID_V = 4;
constexpr int32_t TEXTURE_STYLE_9GRID = 5;

// A marker line is a full column or row of opaque magenta.
constexpr uint32_t TEXTURE_MARKER_COLOR = 0xFFFF00FFu;

struct TEXTURE {
  int32_t kind;
  int32_t blend_mode;  // of every piece; 8 clears the target first
  int32_t style;
  KX_BITMAP* pieces[9];  // owned; kind 0 uses piece 0 only
  int32_t grid_count;
  int32_t column_cuts[4];  // marker columns of a kind-0 image, left to right
  int32_t row_cuts[4];     // marker rows, top to bottom
};

TEXTURE* create_texture(const char* path, int style);
// Owns the bitmap on success; on failure the caller keeps it.
TEXTURE* create_texture_from_bitmap(KX_BITMAP* bitmap, int style);
TEXTURE* create_texture_ex(int style);
// 1 for an index outside 0 to 8 or an image that cannot be loaded.
int texture_add_grid_from_file(TEXTURE* texture, const char* path, int index);
void destroy_texture(TEXTURE* texture);
// Bytes of pixel memory.
int64_t get_texture_size(const TEXTURE* texture);

// Over the widget's client rectangle times the display scale, less the
// canvas origin.
int rend_texture_to_canvas(const WIDGET* widget, CANVAS* canvas, const TEXTURE* texture);
// 0 for a null bitmap or texture, else 1, also when nothing could be drawn.
int rend_texture_to_bitmap(KX_BITMAP* bitmap, const TEXTURE* texture, const KX_RECT* rect);

// One 3-grid at alpha 255 with the given mode: a part of a marked image
// (source rectangle, cuts[2] inside it), or three pieces of which any may be
// null.
int rend_three_grid_horizontal_single(KX_BITMAP* bitmap, KX_BITMAP* image, const KX_RECT* target,
                                      const KX_RECT* source, const int32_t* cuts, int mode);
int rend_three_grid_vertical_single(KX_BITMAP* bitmap, KX_BITMAP* image, const KX_RECT* target,
                                    const KX_RECT* source, const int32_t* cuts, int mode);
int rend_three_grid_horizontal_multiple(KX_BITMAP* bitmap, KX_BITMAP* const* pieces, const KX_RECT* target, int mode);
int rend_three_grid_vertical_multiple(KX_BITMAP* bitmap, KX_BITMAP* const* pieces, const KX_RECT* target, int mode);

// 1 when every pixel from (x, y) down the column (vertical 1) or along the
// row to the right (vertical 0) is a marker; a start beyond the far edge
// counts as 1.
int is_split_pos(const KX_BITMAP* bitmap, int x, int y, int vertical);
