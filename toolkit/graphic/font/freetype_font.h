#pragma once
// FreeType faces and realised fonts: the engine settings, the library and its
// cache manager, face ids, opening face files, realising and preparing fonts.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_CACHE_H

#include <cstdint>

struct KX_LOGFONT;
struct ZP_FONT;
struct FontCache;

struct FONT_ENGINE_CONFIG {
  int32_t max_faces;
  int32_t max_sizes;
  int32_t max_bytes;
  int32_t slant_step;  // the oblique shear is (5 + step) / 16
  int32_t freetype_enabled;
};

struct FontGlobal {
  FT_Library library;
  FTC_Manager manager;
  FTC_CMapCache cmap_cache;
  FTC_ImageCache image_cache;
  FTC_SBitCache sbit_cache;
};

extern FONT_ENGINE_CONFIG g_fontConfig;
extern FontGlobal g_fontGlobal;

constexpr int FT_FACE_NAME_UNITS = 32;
constexpr int FT_MAX_LINKED_FACES = 8;

// A face id: its own address is what the cache manager is given.
struct FreeTypeFontInfo {
  FreeTypeFontInfo* next;
  FreeTypeFontInfo* self;
  char16_t face_name[FT_FACE_NAME_UNITS];
  int32_t weight;
  int32_t italic;
};

struct FontLinkName {
  FontLinkName* next;
  char16_t face_name[FT_FACE_NAME_UNITS];
};

struct FontLinkInfo {
  FontLinkInfo* next;
  char16_t face_name[FT_FACE_NAME_UNITS];
  FontLinkName* links;
};

struct FreeTypeFont {
  FreeTypeFontInfo* face_id;
  FT_Face face;  // null until prepared
  int32_t charmap_index;
  int32_t render_mode;  // 1 light, 2 mono; chosen per character
  FTC_ImageTypeRec image_type;
  int32_t weight;
  int32_t width;
  int32_t height;
  int32_t italic;
  int32_t underline;
  int32_t strikeout;
  char16_t face_name[FT_FACE_NAME_UNITS];
  int32_t subpixel_order;
  FontCache* glyph_cache;  // shared; null when the logical font asks for none
  int32_t line_height;
  int32_t ascent;   // >= 0
  int32_t descent;  // <= 0
  int32_t underline_position;
  FreeTypeFontInfo* linked_ids[FT_MAX_LINKED_FACES];
  struct {
    FT_Face face;
    int32_t charmap_index;
  } linked[FT_MAX_LINKED_FACES];
  int32_t linked_count;
  int32_t default_face;  // 1 when the logical font was named "defaultfont"
  // The engine start the face handle belongs to: a font prepared before the
  // engine was stopped and started again is prepared anew.
  uint32_t generation;
};

// Sets the engine settings (defaults for null) and turns FreeType off; 1.
int InitFontEngine(const FONT_ENGINE_CONFIG* settings);
int UninitFontEngine();
// Starts FreeType once; 1, or 0.
int InitFreeTypeFontEngine();
int InitFreeTypeFontGlobal();
int UninitFreeTypeFontGlobal();
int UninitFreeTypeFontEngine();

FT_Error FaceRequester(FTC_FaceID face_id, FT_Library library, FT_Pointer request_data, FT_Face* face);
int FreeTypeCreateFace(const char16_t* face_name, int weight, int italic, FT_Face* face);
int FreeType_OpenFaceByIndex(int index, const char* path, FT_Face* face);
// The face index a path asks for: "STHeiti" 1, "_H_Helvetica" 4, else 0.
int FreeTypeFaceIndexOfPath(const char* path);

FreeTypeFontInfo* CreateFreeTypeFontInfo(const char16_t* name, int weight, int italic);
FreeTypeFontInfo* FontCollectionGetFont(const char16_t* name, int weight, int italic);
FreeTypeFontInfo* FontCollectionAddFont(const char16_t* name, int weight, int italic);

FontLinkInfo* GetFontLinkInfo(const char16_t* face_name);
void DeleteFontLinkInfo(FontLinkInfo* info);
void RemoveAllFontLinkInfo();

FreeTypeFont* CreateFreeTypeFont(const KX_LOGFONT* logfont);
int DeleteFreeTypeFont(FreeTypeFont* font);
int PrepareFreeTypeFace(FreeTypeFont* font, int force);
