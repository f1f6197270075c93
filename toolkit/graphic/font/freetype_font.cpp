/*
 * Starts and stops FreeType with its cache manager, and turns logical fonts into realised fonts
 * whose faces and sizes come from that manager. The address of a FreeTypeFontInfo is the manager's
 * key for a face; on a miss the manager calls FaceRequester, which resolves the stored name to a
 * path and opens it. CreateFreeTypeFont only fills a record and finds ids, so PrepareFreeTypeFace
 * must succeed before the face or the metrics are used. The engine generation ties a prepared font
 * to one library start.
 */
#include "toolkit/graphic/font/freetype_font.h"

#include <cstdlib>
#include <cstring>

#include "runtime/common/codepage.h"
#include "runtime/common/mempool.h"
#include "toolkit/eui/eui_wstring.h"
#include "toolkit/graphic/font/freetype_service.h"
#include "toolkit/graphic/font/freetype_text.h"
#include "toolkit/graphic/font/logfont.h"
#include "toolkit/graphic/font/zp_graphic.h"
#include "toolkit/graphic/zeroed.h"

FONT_ENGINE_CONFIG g_fontConfig{};
FontGlobal g_fontGlobal{};

namespace {

// A slant step of 4 gives an oblique shear of (5 + 4) / 16 = 0.5625.
constexpr FONT_ENGINE_CONFIG kDefaultConfig{16, 16, 2097152, 4, 0};
constexpr char16_t kDefaultFontName[] = u"defaultfont";

bool gs_bInitFreeTypeFontEngine = false;
uint32_t g_engine_generation = 0;  // bumped at every FreeType start
FreeTypeFontInfo* g_fontCollection = nullptr;  // newest first, never freed
FontLinkInfo* g_fontLinks = nullptr;

// Rounds 26.6 fixed point to whole pixels by adding half of 64 first: 100 (1.56 pixels) gives 132
// >> 6 = 2.
int round26_6(FT_Pos v) { return static_cast<int>((v + 32) >> 6); }

// Filled from the platform's font settings; this system has none, so no face
// has links.
void InitFontLinkInfoFromRegister() {}

bool same_name(const char16_t* a, const char16_t* b) { return kx_wcsncmp(a, b, FT_FACE_NAME_UNITS) == 0; }

}  // namespace

int InitFontEngine(const FONT_ENGINE_CONFIG* settings) {
  g_fontConfig = settings ? *settings : kDefaultConfig;
  // Overrides the caller's value: until the flag is raised, PrepareFreeTypeFace refuses calls that
  // are not forced.
  g_fontConfig.freetype_enabled = 0;
  return 1;
}

int UninitFontEngine() { return UninitFreeTypeFontEngine(); }

int InitFreeTypeFontEngine() {
  // The flag is raised only after both starts succeed, so a failed start can be tried again.
  if (gs_bInitFreeTypeFontEngine) return 1;
  if (!InitSysFontGlobal() || !InitFreeTypeFontGlobal()) return 0;
  InitFontLinkInfoFromRegister();
  gs_bInitFreeTypeFontEngine = true;
  return 1;
}

int InitFreeTypeFontGlobal() {
  FontGlobal& g = g_fontGlobal;
  // Each step runs only if those before it succeeded; on a failure the teardown below undoes
  // whatever was made.
  bool ok = FT_Init_FreeType(&g.library) == 0;
  ok = ok && FTC_Manager_New(g.library, FT_UInt(g_fontConfig.max_faces), FT_UInt(g_fontConfig.max_sizes),
                             FT_ULong(g_fontConfig.max_bytes), FaceRequester, nullptr, &g.manager) == 0;
  ok = ok && FTC_CMapCache_New(g.manager, &g.cmap_cache) == 0;
  ok = ok && FTC_ImageCache_New(g.manager, &g.image_cache) == 0;
  ok = ok && FTC_SBitCache_New(g.manager, &g.sbit_cache) == 0;
  if (!ok) {
    UninitFreeTypeFontGlobal();
    return 0;
  }
  ClearDefaultFaceIDs();
  // Makes fonts prepared under an earlier start fail the generation test in PrepareFreeTypeFace.
  ++g_engine_generation;
  return 1;
}

int UninitFreeTypeFontGlobal() {
  FontGlobal& g = g_fontGlobal;
  // The manager goes before the library its faces belong to. It destroys its own caches, so their
  // pointers are only cleared.
  if (g.manager) FTC_Manager_Done(g.manager);
  g.manager = nullptr;
  g.cmap_cache = nullptr;
  g.image_cache = nullptr;
  g.sbit_cache = nullptr;
  if (!g.library) return 0;
  const bool done = FT_Done_FreeType(g.library) == 0;
  g.library = nullptr;
  return done ? 1 : 0;
}

int UninitFreeTypeFontEngine() {
  if (!gs_bInitFreeTypeFontEngine) return 1;
  // Substitute fonts and cached glyphs first: both hold objects of the library.
  UninitFontSetting();
  EmptyAllFontCaches();
  UninitFreeTypeFontGlobal();
  UninitSysFontGlobal();
  RemoveAllFontLinkInfo();
  gs_bInitFreeTypeFontEngine = false;
  return 1;
}

FT_Error FaceRequester(FTC_FaceID face_id, FT_Library, FT_Pointer, FT_Face* face) {
  auto* info = static_cast<FreeTypeFontInfo*>(face_id);
  // Must start as null, because FreeType_OpenFaceByIndex closes any handle it is given.
  FT_Face opened = nullptr;
  if (!info || !FreeTypeCreateFace(info->face_name, info->weight, info->italic, &opened))
    return FT_Err_Invalid_Argument;
  // Character lookups pass UTF-16 units, which needs a Unicode charmap. A face without one is
  // closed here, as the manager never receives it.
  if (FT_Error e = FT_Select_Charmap(opened, FT_ENCODING_UNICODE)) {
    FT_Done_Face(opened);
    return e;
  }
  *face = opened;
  return 0;
}

int FreeTypeFaceIndexOfPath(const char* path) {
  if (std::strstr(path, "STHeiti")) return 1;
  if (std::strstr(path, "_H_Helvetica")) return 4;
  return 0;
}

// Weight and italic are ignored: ids that differ only in these open the same face, and
// GenerateCharGlyph adds the missing bold or slant.
int FreeTypeCreateFace(const char16_t* face_name, int, int, FT_Face* face) {
  if (!face_name || !face) return 0;
  // A name that is not installed opens the default face instead, so the opened face need not carry
  // the requested name.
  if (!is_font_installed(face_name)) face_name = get_default_font_face();
  const char* gbk = face_name ? get_font_path_by_face(face_name) : nullptr;
  if (!gbk) return 0;
  // The map keeps the path in GBK; the file system names files in UTF-8.
  const int length = static_cast<int>(std::strlen(gbk));
  int size = 0;
  if (kx_gbk_2_utf8(gbk, length, nullptr, &size) != 0 || size <= 0) return 0;
  // The zeroed extra byte keeps the path terminated.
  char* path = graphic_alloc_zeroed<char>(uint64_t(size) + 1);
  if (!path) return 0;
  int capacity = size + 1;
  int ok = 0;
  if (kx_gbk_2_utf8(gbk, length, path, &capacity) == 0) {
    const int index = FreeTypeFaceIndexOfPath(path);
    // A file without a face at the index its path asks for is tried again at 0, the first face.
    ok = FreeType_OpenFaceByIndex(index, path, face) || (index != 0 && FreeType_OpenFaceByIndex(0, path, face));
  }
  kx_free(path);
  return ok;
}

int FreeType_OpenFaceByIndex(int index, const char* path, FT_Face* face) {
  if (*face) {
    FT_Done_Face(*face);
    *face = nullptr;
  }
  if (!path || !g_fontGlobal.library) return 0;
  FT_Open_Args args{};
  args.flags = FT_OPEN_PATHNAME;
  args.pathname = const_cast<char*>(path);
  if (FT_Open_Face(g_fontGlobal.library, &args, index, face) != 0) {
    *face = nullptr;
    return 0;
  }
  return 1;
}

FreeTypeFontInfo* CreateFreeTypeFontInfo(const char16_t* name, int weight, int italic) {
  if (!name) return nullptr;
  // Face ids live as long as the process (the cache manager knows faces by
  // their address), so they come from the system allocator, not the pool.
  auto* info = static_cast<FreeTypeFontInfo*>(std::calloc(1, sizeof(FreeTypeFontInfo)));
  if (!info) return nullptr;
  info->self = info;
  kx_wcsncpy(info->face_name, name, FT_FACE_NAME_UNITS);
  // Cuts the name to 31 units and guarantees its terminator.
  info->face_name[FT_FACE_NAME_UNITS - 1] = 0;
  info->weight = weight;
  info->italic = italic;
  return info;
}

// Weight and italic must match exactly, so one name in two weights has two ids.
FreeTypeFontInfo* FontCollectionGetFont(const char16_t* name, int weight, int italic) {
  if (!name) return nullptr;
  for (FreeTypeFontInfo* i = g_fontCollection; i; i = i->next)
    if (i->weight == weight && i->italic == italic && same_name(i->face_name, name)) return i;
  return nullptr;
}

// Does not look for duplicates; callers try FontCollectionGetFont first.
FreeTypeFontInfo* FontCollectionAddFont(const char16_t* name, int weight, int italic) {
  FreeTypeFontInfo* info = CreateFreeTypeFontInfo(name, weight, italic);
  if (!info) return nullptr;
  info->next = g_fontCollection;
  g_fontCollection = info;
  return info;
}

FontLinkInfo* GetFontLinkInfo(const char16_t* face_name) {
  if (!face_name) return nullptr;
  for (FontLinkInfo* i = g_fontLinks; i; i = i->next)
    if (same_name(i->face_name, face_name)) return i;
  return nullptr;
}

// Frees the record and its names but does not unlink it, so the caller must read next beforehand
// and mend the list.
void DeleteFontLinkInfo(FontLinkInfo* info) {
  if (!info) return;
  for (FontLinkName* n = info->links; n;) {
    FontLinkName* next = n->next;
    kx_free(n);
    n = next;
  }
  kx_free(info);
}

void RemoveAllFontLinkInfo() {
  for (FontLinkInfo* i = g_fontLinks; i;) {
    FontLinkInfo* next = i->next;
    DeleteFontLinkInfo(i);
    i = next;
  }
  g_fontLinks = nullptr;
}

FreeTypeFont* CreateFreeTypeFont(const KX_LOGFONT* logfont) {
  if (!logfont) return nullptr;
  auto* font = graphic_alloc_zeroed<FreeTypeFont>();
  if (!font) return nullptr;
  // The placeholder name is replaced by the real default face name before the id and glyph cache
  // are looked up by name.
  if (kx_wcsncmp(logfont->face_name, kDefaultFontName, FT_FACE_NAME_UNITS) == 0) {
    ZP_GetDefaultFaceName(font->face_name, FT_FACE_NAME_UNITS);
    font->default_face = 1;
  } else {
    kx_wcsncpy(font->face_name, logfont->face_name, FT_FACE_NAME_UNITS);
  }
  font->face_name[FT_FACE_NAME_UNITS - 1] = 0;
  font->weight = logfont->weight;
  font->width = logfont->width;
  font->height = logfont->height;
  font->italic = logfont->italic ? 1 : 0;
  font->underline = logfont->underline ? 1 : 0;
  font->strikeout = logfont->strike_out ? 1 : 0;
  font->subpixel_order = logfont->subpixel_order;
  // The font borrows the id and never frees it, so fonts of equal name, weight and italic share
  // one.
  font->face_id = FontCollectionGetFont(font->face_name, font->weight, font->italic);
  if (!font->face_id) font->face_id = FontCollectionAddFont(font->face_name, font->weight, font->italic);
  if (!font->face_id) {
    kx_free(font);
    return nullptr;
  }
  if (logfont->use_glyph_cache) {
    font->glyph_cache = GetFontCache(font->face_name, font->height, font->weight, font->italic);
    if (font->glyph_cache) FontCacheUsageAddRef(font->glyph_cache);
  }
  // Linked faces take the font's own weight and italic. Only ids that were obtained are counted,
  // so linked_ids has no gaps.
  if (FontLinkInfo* links = GetFontLinkInfo(font->face_name)) {
    for (FontLinkName* n = links->links; n && font->linked_count < FT_MAX_LINKED_FACES; n = n->next) {
      FreeTypeFontInfo* id = FontCollectionGetFont(n->face_name, font->weight, font->italic);
      if (!id) id = FontCollectionAddFont(n->face_name, font->weight, font->italic);
      if (id) font->linked_ids[font->linked_count++] = id;
    }
  }
  return font;
}

// Frees only the record: the face belongs to the cache manager, and the id and glyph cache are
// shared and live on.
int DeleteFreeTypeFont(FreeTypeFont* font) {
  if (!font) return 0;
  kx_free(font);
  return 1;
}

int PrepareFreeTypeFace(FreeTypeFont* font, int force) {
  if (!font) return 0;
  if (!g_fontConfig.freetype_enabled && !force) return 0;
  if (font->face && font->generation == g_engine_generation) return 1;
  // Dropped without closing, since the manager owns it. If a step below fails the font stays
  // unprepared and the next call starts over.
  font->face = nullptr;
  if (!g_fontGlobal.manager) return 0;
  FT_Face face = nullptr;
  if (FTC_Manager_LookupFace(g_fontGlobal.manager, font->face_id, &face) != 0) return 0;
  font->charmap_index = FT_Get_Charmap_Index(face->charmap);
  FTC_ScalerRec scaler{};
  scaler.face_id = font->face_id;
  scaler.width = FT_UInt(font->width);
  scaler.height = FT_UInt(font->height);
  // Width and height are whole pixels, not points; FreeType takes a width of 0 as equal to the
  // height.
  scaler.pixel = 1;
  FT_Size size = nullptr;
  if (FTC_Manager_LookupSize(g_fontGlobal.manager, &scaler, &size) != 0) return 0;
  // Handles of linked faces may stem from an earlier engine start; GenerateCharGlyph looks them up
  // again when needed.
  for (auto& l : font->linked) l = {nullptr, 0};
  font->image_type.face_id = font->face_id;
  font->image_type.width = FT_UInt(font->width);
  font->image_type.height = FT_UInt(font->height);
  // Set before the substitute is asked for: preparing that one may ask for its own, and a chain
  // that returns to a prepared font ends at the early return above.
  font->face = face;
  font->generation = g_engine_generation;
  font->ascent = round26_6(size->metrics.ascender);
  font->descent = round26_6(size->metrics.descender);
  // The descent is negative, so an ascent of 12 and a descent of -3 give a height of 15.
  font->line_height = font->ascent - font->descent;
  // The scale turns font units into 26.6 pixels: -150 units at a scale of 0.5 give -75, which
  // rounds to -1.
  font->underline_position = round26_6(FT_MulFix(face->underline_position, size->metrics.y_scale));
  FreeTypeFont* sub = GetSubstituteWithCharFontSetting(font);
  if (sub && sub != font) {
    // Widens the line to hold both fonts: 12 and -3 with a substitute of 11 and -4 become 12 and
    // -4, a height of 16.
    if (sub->ascent > font->ascent) font->ascent = sub->ascent;
    if (sub->descent < font->descent) font->descent = sub->descent;
    if (sub->underline_position < font->underline_position) font->underline_position = sub->underline_position;
    font->line_height = font->ascent - font->descent;
  }
  return 1;
}
