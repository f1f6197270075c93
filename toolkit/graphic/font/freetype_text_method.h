#pragma once
// Glyph effects painted under a glyph: a 1-pixel border and a 3-pixel glow.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_GLYPH_H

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

struct FreeTypeFont;
struct TEXTENV;

struct FreeTypeLineNode {
  FreeTypeLineNode* next;
  int32_t start;   // index of the line's first unit in the walked text
  int32_t length;  // units
  int32_t width;   // pixels
};

struct FreeTypeLineInfo {
  int32_t* advances;  // one per character, pixels
  int32_t single_line;
  int32_t record_lines;
  FreeTypeLineNode* lines;
  int32_t line_count;
};

// Zeroed by its creator. Drawing fills target and hint; measuring sets
// measuring = 1 and leaves top_y 0.
struct TextWalk {
  FreeTypeFont* font;
  TEXTENV* env;
  const KX_RECT* clip;
  KX_BITMAP* target;
  int32_t pen_x;
  int32_t top_y;  // measuring: the extent height on return
  int32_t baseline_y;
  int32_t line_height;
  int32_t underline_position;
  int32_t ascent;
  FreeTypeLineInfo* line_info;
  int32_t width_limit;  // -1: none
  const int32_t* advance_overrides;
  int32_t measuring;
  const GraphicHint* hint;
};

using TextWalkCallback = int (*)(TextWalk* walk, char16_t character, FT_BitmapGlyph glyph);

// 0 without environment, font or prepared face; else 1.
int FreeTypeWalkThrough(TextWalk* walk, const char16_t* text, int count, TextWalkCallback callback);
int InitFreeTypeLineInfo(FreeTypeLineInfo* info, int count, int single_line, int record_lines);
int UnInitFreeTypeLineInfo(FreeTypeLineInfo* info);
// 0 when the node cannot be allocated.
int AddLineNode(FreeTypeLineNode** head, int start, int length, int width);
// The effects of one glyph at the walk's pen.
void FreeTypeDrawBorder(TextWalk* walk, FT_BitmapGlyph glyph);
void FreeTypeDrawLight(TextWalk* walk, FT_BitmapGlyph glyph);
