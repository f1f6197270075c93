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
