#pragma once
// Glyph effects painted under a glyph: a 1-pixel border and a 3-pixel glow.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdint>

struct KX_BITMAP;
struct KX_RECT;
struct GraphicHint;

// The glyph's top-left pixel is at (x, y); `clip` (target coordinates) may be
// null. Nothing is painted when the coverage buffer cannot be allocated.
void DrawBorderBitmap(KX_BITMAP* target, const FT_Bitmap* glyph, int x, int y, const KX_RECT* clip, uint32_t color,
                      const GraphicHint* hint);
void DrawLightBitmap(KX_BITMAP* target, const FT_Bitmap* glyph, int x, int y, const KX_RECT* clip, uint32_t color,
                     const GraphicHint* hint);
