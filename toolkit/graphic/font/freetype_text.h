#pragma once
// Glyph generation: the substitute font for a character, the render settings,
// the face that holds it, bold and oblique; and the per-font glyph caches.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_GLYPH_H

#include <cstdint>

#include "toolkit/graphic/font/freetype_font.h"

struct ZP_FONT;

struct CharFontHeight {
  CharFontHeight* next;
  int32_t height;
  ZP_FONT* fonts[4];  // regular, italic, bold, bold italic ("bold": weight other than 400)
};

struct CharFontSetting {
  int32_t match_kind;  // 0 every font, 1 fonts of face_name
  char16_t face_name[FT_FACE_NAME_UNITS];
  uint16_t char_class;  // 0 every character, 1 below 128, 2 from 128
  char16_t substitute[FT_FACE_NAME_UNITS];
  CharFontHeight* heights;
};

struct FontSettingMgr {
  CharFontSetting* settings;
  int32_t count;
};

FontSettingMgr* GetFontSettingMgr();
int InitCharFontSetting(FontSettingMgr* manager);
int SetCharFontSettingParam(CharFontSetting* setting, const char16_t* text);
void DeleteCharFontSetting(CharFontSetting* setting);
void UninitFontSetting();
FreeTypeFont* GetFTDataWithCharFontSetting(FreeTypeFont* font, char16_t character);
FreeTypeFont* GetSubstituteWithCharFontSetting(FreeTypeFont* font);
// Sets the font's load flags and render mode for the character; a null or
// empty face name means the font's own.
void GetCharRenderSetting(FreeTypeFont* font, char16_t character, const char16_t* face_name);
// 1 with an owned glyph and its index; 0 (outputs cleared) when no face
// holds the character or FreeType fails.
int GenerateCharGlyph(FreeTypeFont* font, char16_t character, FT_UInt* glyph_index, FT_Glyph* glyph);

// Clears the fallback face table (FreeType starting).
void ClearDefaultFaceIDs();

struct FontCacheEntry {
  int32_t advance;  // pixels
  int32_t line_height;
  int32_t glyph_index;
  FT_Glyph glyph;  // owned
};

constexpr int FONT_CACHE_SLOTS = 65536;

// One per (face, height, weight, italic), shared and never freed. The slots
// are pointers, so a cache takes 512 KiB on a 64-bit build.
struct FontCache {
  FontCache* next;
  char16_t face_name[FT_FACE_NAME_UNITS];
  int32_t height;
  int32_t height2;
  int32_t weight;
  int32_t italic;
  int32_t users;
  FontCacheEntry* slots[FONT_CACHE_SLOTS];
};

FontCache* CreateFontCache(const char16_t* face_name, int height, int weight, int italic);
FontCache* FindEqualCacheData(FontCache* list, const char16_t* face_name, int height, int weight, int italic);
FontCache* GetFontCache(const char16_t* face_name, int height, int weight, int italic);
int FontCacheUsageAddRef(FontCache* cache);
FontCacheEntry* GetCharDataFromCache(FontCache* cache, char16_t code);
int AddCharToCache(FontCache* cache, char16_t code, int glyph_index, FT_Glyph glyph, int advance, int line_height);
// Frees every entry of every cache: their glyphs belong to the library that
// is being closed.
void EmptyAllFontCaches();

// 1 when the glyph exists and the box (if asked for) was computed. Box in
// 26.6 units, advance in 16.16.
int FreeTypeGetCharOutlineInfo(FreeTypeFont* font, char16_t character, FT_BBox* box, FT_Vector* advance);

struct FreeTypeTextMetric {
  int32_t ascent;
  int32_t descent;
  int32_t height;
  int32_t internal_leading;
  int32_t external_leading;
  int32_t max_char_width;
  int32_t ave_char_width;
};
int FreeTypeGetTextMetric(FreeTypeFont* font, FreeTypeTextMetric* metric);

// ---- Coverage blending into 32-bit B, G, R, A targets ----

struct KX_BITMAP;
struct KX_RECT;
struct GraphicHint;

// Paints one glyph bitmap with its top-left pixel at (x, y), clamped to the
// target and the clip. Mono (mode 1), LCD (mode 5, width counts subpixels)
// and grey (any other mode). An LCD glyph's first subpixel goes to B when the
// subpixel-order flag is set. 1.
int FreeTypeDrawBitmap(KX_BITMAP* target, const FT_Bitmap* glyph, int x, int y, const KX_RECT* clip,
                       uint32_t color, int subpixel_order, const GraphicHint* hint);
// The loops over a destination rectangle already inside the target; the glyph
// pixel of (dx, dy) is (dx - rect.left + src_x, dy - rect.top + src_y).
void FreeTypeDrawMonoBitmap(KX_BITMAP* target, const FT_Bitmap* glyph, int src_x, int src_y, const KX_RECT* rect,
                            uint32_t color, const GraphicHint* hint);
void FreeTypeDrawGrayBitmap(KX_BITMAP* target, const FT_Bitmap* glyph, int src_x, int src_y, const KX_RECT* rect,
                            uint32_t color, const GraphicHint* hint);
void FreeTypeDrawLCDBitmap(KX_BITMAP* target, const FT_Bitmap* glyph, int src_x, int src_y, const KX_RECT* rect,
                           uint32_t color, int swap, const GraphicHint* hint);
void FreeTypeDrawMonoBitmap_Mask(KX_BITMAP* target, const FT_Bitmap* glyph, int src_x, int src_y,
                                 const KX_RECT* rect, uint32_t color, const GraphicHint* hint);
void FreeTypeDrawGrayBitmap_Mask(KX_BITMAP* target, const FT_Bitmap* glyph, int src_x, int src_y,
                                 const KX_RECT* rect, uint32_t color, const GraphicHint* hint);
void FreeTypeDrawLCDBitmap_Mask(KX_BITMAP* target, const FT_Bitmap* glyph, int src_x, int src_y,
                                const KX_RECT* rect, uint32_t color, int swap, const GraphicHint* hint);
// One channel at partial coverage: k = (alpha * coverage) >> 8.
uint8_t DoAlphaBlendWidthAlpha(uint32_t destination, uint32_t source, uint32_t inverse_alpha, uint32_t alpha,
                               uint32_t coverage);
// A solid band from `left` to `right`, rows top .. top + thickness (at least
// one row), clamped to the target and the clip.
void DrawHorizontalLine(KX_BITMAP* target, int left, int right, int top, int thickness, const KX_RECT* clip,
                        uint32_t color, const GraphicHint* hint);
void DrawHorizontalLine_Mask(KX_BITMAP* target, const KX_RECT* band, uint32_t color, const GraphicHint* hint);

// Blends a solid colour over one target pixel (0 < alpha < 255 in the
// callers; alpha 0 still rewrites the pixel, scaled by 255/256).
inline void FreeTypeBlendSolidPixel(uint8_t* p, uint32_t color) {
  const uint32_t a = color >> 24;
  const uint32_t ia = 255 - a;
  const uint32_t c[3] = {color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF};
  for (int i = 0; i < 3; ++i) {
    const uint32_t v = ((c[i] * a) >> 8) + ((ia * p[i]) >> 8);
    p[i] = static_cast<uint8_t>(v > 255 ? 255 : v);
  }
  const uint32_t v = ((a * a) >> 8) + ((ia * p[3]) >> 8);
  p[3] = static_cast<uint8_t>(v > 255 ? 255 : v);
}

// ---- Measuring and drawing one line over the text walk ----

struct TEXTENV;
struct KX_SIZE;
struct FreeTypeLineInfo;

// The environment's font realised and prepared; null when that fails.
FreeTypeFont* FreeTypeTextEnvFont(TEXTENV* env);
// size = (0, 0) first; 0 for a null or empty text or an unusable font.
int FreeTypeGetTextExtentPoint(TEXTENV* env, const char16_t* text, int count, int width_limit, KX_SIZE* size,
                               FreeTypeLineInfo* info);
// One line with its top-left at (x, y); 0 for a null or empty text or an
// unusable font, else 1.
int FreeTypeDrawText(TEXTENV* env, KX_BITMAP* target, int x, int y, const KX_RECT* clip, const char16_t* text,
                     int count, const int32_t* advance_overrides, int* pen_x, const GraphicHint* hint);
