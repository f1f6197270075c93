// Measuring and drawing one line: thin layers over the text walk.
#include <algorithm>

#include "toolkit/graphic/bitmap/bitmap.h"
#include "toolkit/graphic/font/freetype_text.h"
#include "toolkit/graphic/font/freetype_text_method.h"
#include "toolkit/graphic/font/text_painter.h"
#include "toolkit/graphic/font/zp_font.h"
#include "toolkit/graphic/font/zp_textenv.h"

namespace {

// The walk adds up advances and heights itself, so measuring has nothing to do per glyph.
int FreeTypeGetTextExtentPoint32CallBack(TextWalk*, char16_t, FT_BitmapGlyph) { return 1; }

// Glyphs without pixels, such as a space, paint nothing but still move the pen, since the walk
// does that after this call.
int FreeTypeDrawTextCallBack(TextWalk* walk, char16_t, FT_BitmapGlyph glyph) {
  if (!glyph || !glyph->bitmap.buffer) return 1;
  // The effect goes down first so that the glyph's own ink covers it.
  if (walk->env->effect == 2)
    FreeTypeDrawBorder(walk, glyph);
  else if (walk->env->effect == 1)
    FreeTypeDrawLight(walk, glyph);
  // FreeType counts top upward from the baseline while target rows grow downward, hence the
  // subtraction: baseline 20 and top 12 start at row 8.
  FreeTypeDrawBitmap(walk->target, &glyph->bitmap, walk->pen_x + glyph->left, walk->baseline_y - glyph->top,
                     walk->clip, walk->env->text_color, walk->font->subpixel_order, walk->hint);
  return 1;
}

}  // namespace

// Falls back to the global default font when the environment names none. Both callers rely on a
// non-null result having a prepared face.
FreeTypeFont* FreeTypeTextEnvFont(TEXTENV* env) {
  if (!env) return nullptr;
  ZP_FONT* zp = env->font ? env->font : (g_lpTextGlobal ? g_lpTextGlobal->default_font : nullptr);
  FreeTypeFont* font = zp ? Font_GetFreeTypeFont(zp) : nullptr;
  if (!font || !PrepareFreeTypeFace(font, 0)) return nullptr;
  return font;
}

int FreeTypeGetTextExtentPoint(TEXTENV* env, const char16_t* text, int count, int width_limit, KX_SIZE* size,
                               FreeTypeLineInfo* info) {
  if (size) *size = {0, 0};
  if (!text || count <= 0) return 0;
  FreeTypeFont* font = FreeTypeTextEnvFont(env);
  if (!font) return 0;
  TextWalk walk{};
  walk.font = font;
  walk.env = env;
  walk.line_info = info;
  walk.width_limit = width_limit;
  walk.measuring = 1;
  const int ok = FreeTypeWalkThrough(&walk, text, count, FreeTypeGetTextExtentPoint32CallBack);
  // The pen and top_y both started at 0, so after the walk they hold the width and the height.
  if (size) *size = {walk.pen_x, walk.top_y};
  return ok;
}

int FreeTypeDrawText(TEXTENV* env, KX_BITMAP* target, int x, int y, const KX_RECT* clip, const char16_t* text,
                     int count, const int32_t* advance_overrides, int* pen_x, const GraphicHint* hint) {
  if (!text || count <= 0) return 0;
  FreeTypeFont* font = FreeTypeTextEnvFont(env);
  if (!font) return 0;
  TextWalk walk{};
  walk.font = font;
  walk.env = env;
  walk.clip = clip;
  walk.target = target;
  walk.pen_x = x;
  walk.top_y = y;
  // With no limit and no line info the walk never wraps, and tabs and line breaks are passed over.
  walk.width_limit = -1;
  walk.advance_overrides = advance_overrides;
  walk.hint = hint;
  const int ok = FreeTypeWalkThrough(&walk, text, count, FreeTypeDrawTextCallBack);
  // Reported before the result is checked, so after a failed walk the caller gets x back.
  if (pen_x) *pen_x = walk.pen_x;
  if (!ok) return 0;
  // The lines come after the walk because their right end is the final pen position.
  if (font->underline || font->strikeout) {
    FT_Face face = font->face;
    int thickness = 1;
    // Scales the thickness from font units to pixels, rounded: 100 units at 48 pixels per em of
    // 2048 give 2. A face without an em size keeps 1.
    if (face->units_per_EM)
      thickness = static_cast<int>(FT_MulDiv(face->underline_thickness, face->size->metrics.y_ppem, face->units_per_EM));
    thickness = std::max(thickness, 1);
    const int limit = y + walk.line_height;
    if (font->underline) {
      int top = walk.baseline_y - walk.underline_position;
      // Keeps the first row of the line inside the text line's height.
      if (top >= limit) top = limit - 1;
      DrawHorizontalLine(target, x, walk.pen_x, top, thickness, clip, env->text_color, hint);
    }
    if (font->strikeout) {
      // A third of the ascent above the baseline: baseline 20 and ascent 12 give row 16.
      int top = walk.baseline_y - walk.ascent / 3;
      if (top >= limit) top = limit - 1;
      DrawHorizontalLine(target, x, walk.pen_x, top, thickness, clip, env->text_color, hint);
    }
  }
  return 1;
}
