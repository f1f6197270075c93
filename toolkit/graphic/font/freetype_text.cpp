/*
 * Produces glyphs and text metrics for realised fonts, and holds the glyph caches and the settings
 * that replace a font for some characters. GenerateCharGlyph searches the font's own face, its
 * linked faces and then a fallback list, copies the image from FreeType's cache and adds bold or
 * slant that the face lacks. A font must have been through PrepareFreeTypeFace first, which
 * supplies its charmap index and image size. Settings, fallback ids and caches are process-wide
 * state, taken here without a lock, and they refer to objects of the running engine.
 */
#include "toolkit/graphic/font/freetype_text.h"

#include FT_OUTLINE_H
#include FT_BITMAP_H
#include FT_BBOX_H
#include FT_SYNTHESIS_H

#include <cstdlib>
#include <cstring>

#include "runtime/common/codepage.h"
#include "runtime/common/identity.h"
#include "runtime/common/mempool.h"
#include "runtime/common/str.h"
#include "toolkit/eui/eui_wstring.h"
#include "toolkit/graphic/font/zp_font.h"
#include "toolkit/graphic/font/zp_graphic.h"
#include "toolkit/graphic/zeroed.h"

namespace {

// One group for each pairing of bold or not with italic or not.
constexpr int kFallbackGroups = 4;
// The fallback face itself plus its links: 1 + 8 = 9.
constexpr int kFallbackFaces = 1 + FT_MAX_LINKED_FACES;
constexpr char16_t kFallbackFace[] = u"SimSun";
constexpr int kSettingFields = 5;

FontSettingMgr g_settingMgr{};
bool g_settingMgrReady = false;
// Each group is filled from the front, and a null id ends its list.
FreeTypeFontInfo* g_ftDefaultFaceID[kFallbackGroups][kFallbackFaces];
FontCache* g_fontCacheList = nullptr;  // newest first, never freed

int round26_6(FT_Pos v) { return static_cast<int>((v + 32) >> 6); }

bool same_name(const char16_t* a, const char16_t* b) { return kx_wcsncmp(a, b, FT_FACE_NAME_UNITS) == 0; }

// Spaces off both ends, in place.
void TrimLR(char16_t* s) {
  size_t n = kx_wcslen(s);
  size_t start = 0;
  while (start < n && s[start] == u' ') ++start;
  while (n > start && s[n - 1] == u' ') --n;
  // The ranges may overlap, hence memmove. For " STHeiti-Light " start is 1 and n is 14, so 13
  // units move; a string of spaces becomes empty.
  std::memmove(s, s + start, (n - start) * sizeof(char16_t));
  s[n - start] = 0;
}

// The settings that apply to the font (and, unless any_class, the character),
// in order, stopping at the first whose height node can be had.
FreeTypeFont* substitute_for(FreeTypeFont* font, char16_t character, bool any_class) {
  FontSettingMgr* mgr = GetFontSettingMgr();
  if (!font || !mgr) return nullptr;
  for (int i = 0; i < mgr->count; ++i) {
    CharFontSetting& s = mgr->settings[i];
    // Class 1 covers characters below 128 and class 2 the rest; other values accept both. 'A' (65)
    // therefore passes class 1 and is skipped by class 2.
    if (!any_class && ((s.char_class == 1 && character >= 128) || (s.char_class == 2 && character < 128))) continue;
    // Kind 1 needs the exact face name, kind 0 fits any font, and other kinds switch the setting
    // off.
    if (s.match_kind == 1) {
      if (kx_wcscmp(s.face_name, font->face_name) != 0) continue;
    } else if (s.match_kind != 0) {
      continue;
    }
    // Substitutes are made once per height and style, then kept in the setting for later
    // characters.
    CharFontHeight* node = s.heights;
    while (node && node->height != font->height) node = node->next;
    if (!node) {
      node = graphic_alloc_zeroed<CharFontHeight>();
      if (!node) {
        // Without memory the class-free query gives up, while a character query goes on to the
        // next setting.
        if (any_class) return nullptr;
        continue;
      }
      node->height = font->height;
      node->next = s.heights;
      s.heights = node;
    }
    // Weight counts 2 and italic 1, so an italic font of non-normal weight uses slot 3.
    const int slot = 2 * (font->weight != KX_FONT_WEIGHT_NORMAL ? 1 : 0) + (font->italic ? 1 : 0);
    if (!node->fonts[slot]) {
      // The width stays 0, which leaves the substitute's width to follow its height.
      KX_LOGFONT lf{};
      lf.height = node->height;
      lf.weight = font->weight;
      lf.italic = uint8_t(font->italic ? 1 : 0);
      kx_wcsncpy(lf.face_name, s.substitute, KX_LOGFONT_FACE_SIZE);
      lf.use_glyph_cache = 1;
      node->fonts[slot] = ZP_CreateFont(&lf);
      if (!node->fonts[slot]) return nullptr;
    }
    FreeTypeFont* sub = Font_GetFreeTypeFont(node->fonts[slot]);
    // A font never replaces itself, and while FreeType is disabled the unforced prepare fails, so
    // no substitute is given.
    if (!sub || sub == font || !PrepareFreeTypeFace(sub, 0)) return nullptr;
    return sub;
  }
  return nullptr;
}

// The face of a face id as the cache manager has it now, sized for the font.
FT_Face lookup_face(FTC_FaceID id) {
  FT_Face face = nullptr;
  if (!g_fontGlobal.manager || FTC_Manager_LookupFace(g_fontGlobal.manager, id, &face) != 0) return nullptr;
  return face;
}

// The character is a single UTF-16 unit. A result of 0 means the face has no glyph for it, which
// GenerateCharGlyph takes as a sign to try the next face.
FT_UInt char_index(FTC_FaceID id, int charmap_index, char16_t character) {
  return FTC_CMapCache_Lookup(g_fontGlobal.cmap_cache, id, charmap_index, character);
}

}  // namespace

// Only forgets the ids; the records stay in the font collection and are found there again.
void ClearDefaultFaceIDs() { std::memset(g_ftDefaultFaceID, 0, sizeof g_ftDefaultFaceID); }

FontSettingMgr* GetFontSettingMgr() {
  if (!g_settingMgrReady) {
    g_settingMgr = FontSettingMgr{};
    InitCharFontSetting(&g_settingMgr);
    // Raised even if the setting could not be allocated: the count is then 0 and no font is
    // replaced until UninitFontSetting resets the manager.
    g_settingMgrReady = true;
  }
  return &g_settingMgr;
}

int InitCharFontSetting(FontSettingMgr* manager) {
  auto* setting = graphic_alloc_zeroed<CharFontSetting>();
  if (!setting) return 1;
  manager->settings = setting;
  manager->count = 1;
  char os[64] = {};
  kx_get_os(os, sizeof os);
  // Compares text, not version numbers, over the first 11 characters: "Darwin-10.3" selects
  // Helvetica and "Darwin-11.0" selects _H_Helvetica.
  const char16_t* text = kx_strncmp(os, "Darwin-10.4", 11) < 0 ? u"1, STHeiti-Light ,1, 12, Helvetica"
                                                                : u"1, STHeiti-Light ,1, 12, _H_Helvetica";
  SetCharFontSettingParam(setting, text);
  return 1;
}

// Reads a comma-separated setting: "1, STHeiti-Light ,1, 12, _H_Helvetica" gives match kind 1,
// face STHeiti-Light, character class 1 and substitute _H_Helvetica.
int SetCharFontSettingParam(CharFontSetting* setting, const char16_t* text) {
  if (!setting || !text) return 0;
  int separators = 0;
  for (const char16_t* p = text; *p; ++p) separators += *p == u',';
  // Five fields need four commas; a shorter text is refused before the setting is touched.
  if (separators < kSettingFields - 1) return 0;
  char16_t fields[kSettingFields][FT_FACE_NAME_UNITS] = {};
  const char16_t* p = text;
  for (int f = 0; f < kSettingFields; ++f) {
    int n = 0;
    // The last field takes the rest of the text.
    while (*p && (f == kSettingFields - 1 || *p != u',')) {
      // An overlong field is cut to 31 units, but its remaining text is still consumed so that the
      // next field starts in the right place.
      if (n < FT_FACE_NAME_UNITS - 1) fields[f][n++] = *p;
      ++p;
    }
    if (*p == u',') ++p;
  }
  setting->match_kind = kx_wtoi(fields[0]);
  TrimLR(fields[1]);
  kx_wcsncpy(setting->face_name, fields[1], FT_FACE_NAME_UNITS);
  const int char_class = kx_wtoi(fields[2]);
  // A class outside 0 to 2 becomes 0, which applies to all characters.
  setting->char_class = uint16_t(char_class < 0 || char_class >= 3 ? 0 : char_class);
  TrimLR(fields[4]);
  kx_wcsncpy(setting->substitute, fields[4], FT_FACE_NAME_UNITS);
  // The list is dropped, not freed, so the setting must not hold height nodes when this is called.
  setting->heights = nullptr;
  return 1;
}

// Releases the substitute fonts and their height nodes but not the setting, which is part of the
// array that UninitFontSetting frees.
void DeleteCharFontSetting(CharFontSetting* setting) {
  if (!setting) return;
  for (CharFontHeight* n = setting->heights; n;) {
    CharFontHeight* next = n->next;
    for (ZP_FONT* f : n->fonts)
      if (f) ZP_ReleaseFont(f);
    kx_free(n);
    n = next;
  }
  setting->heights = nullptr;
}

void UninitFontSetting() {
  if (!g_settingMgrReady) return;
  for (int i = 0; i < g_settingMgr.count; ++i) DeleteCharFontSetting(&g_settingMgr.settings[i]);
  kx_free(g_settingMgr.settings);
  g_settingMgr = FontSettingMgr{};
  g_settingMgrReady = false;  // the next engine start reads the OS text again
}

// Null means that no replacement applies and the font itself is to be used.
FreeTypeFont* GetFTDataWithCharFontSetting(FreeTypeFont* font, char16_t character) {
  return substitute_for(font, character, false);
}

// Ignores the character class, because PrepareFreeTypeFace needs the substitute's metrics before
// any character is known.
FreeTypeFont* GetSubstituteWithCharFontSetting(FreeTypeFont* font) { return substitute_for(font, 0, true); }

// Stores the load flags and render mode in the font, so they hold only for the character asked
// about last. Names are matched exactly; an empty one stands for the font's own.
void GetCharRenderSetting(FreeTypeFont* font, char16_t character, const char16_t* face_name) {
  if (!face_name || !face_name[0]) face_name = font->face_name;
  FT_Int32 flags = FT_LOAD_CROP_BITMAP | FT_LOAD_IGNORE_GLOBAL_ADVANCE_WIDTH;
  const FT_Int32 mono = FT_LOAD_NO_AUTOHINT | FT_LOAD_TARGET_MONO;
  const FT_Int32 light = FT_LOAD_NO_AUTOHINT | FT_LOAD_TARGET_LIGHT;
  const bool bold = font->weight > KX_FONT_WEIGHT_NORMAL;
  const bool ascii = character < 128;
  int mode = FT_RENDER_MODE_LIGHT;
  if (kx_wcscmp(face_name, u"simsun") == 0) {
    // In this face a regular 'A' is rendered in mono, while bold text and characters from 128 up
    // get light rendering.
    if (ascii && !bold) {
      flags |= mono;
      mode = FT_RENDER_MODE_MONO;
    } else {
      flags |= light;
    }
  } else if (kx_wcscmp(face_name, u"Microsoft Yahei") == 0) {
    flags |= ascii ? (FT_LOAD_TARGET_LIGHT | FT_LOAD_NO_HINTING) : light;
  } else if (kx_wcscmp(face_name, u"Arial") == 0) {
    // Here only the weight decides: all regular characters are mono, whatever their code.
    if (!bold) {
      flags |= mono;
      mode = FT_RENDER_MODE_MONO;
    } else {
      flags |= light;
    }
  } else {
    // Other faces are hinted by FreeType's autohinter, even if they carry hints of their own.
    flags |= FT_LOAD_TARGET_LIGHT | FT_LOAD_FORCE_AUTOHINT;
  }
  font->image_type.flags = flags;
  font->render_mode = mode;
}

// On success the caller owns the glyph and must release it with FT_Done_Glyph; on failure the
// outputs stay 0 and null.
int GenerateCharGlyph(FreeTypeFont* font, char16_t character, FT_UInt* glyph_index, FT_Glyph* glyph) {
  if (glyph_index) *glyph_index = 0;
  if (glyph) *glyph = nullptr;
  if (!font || !glyph_index || !glyph || !g_fontGlobal.manager) return 0;
  FTC_FaceID found_id = nullptr;
  FT_UInt index = char_index(font->face_id, font->charmap_index, character);
  if (index) found_id = font->face_id;
  for (int i = 0; !found_id && i < font->linked_count; ++i) {
    // The handle and charmap index of a linked face are fetched at the first character that needs
    // them. A face that cannot be opened is skipped and tried again next time.
    if (!font->linked[i].face) {
      FT_Face f = lookup_face(font->linked_ids[i]);
      if (!f) continue;
      font->linked[i].face = f;
      font->linked[i].charmap_index = FT_Get_Charmap_Index(f->charmap);
    }
    index = char_index(font->linked_ids[i], font->linked[i].charmap_index, character);
    if (index) found_id = font->linked_ids[i];
  }
  if (!found_id) {
    const int group = 2 * (font->weight > KX_FONT_WEIGHT_NORMAL ? 1 : 0) + (font->italic ? 1 : 0);
    FreeTypeFontInfo** ids = g_ftDefaultFaceID[group];
    // An empty first id means the group is not built yet. If that id cannot be made it stays null,
    // the search below ends at once and a later miss tries again.
    if (!ids[0]) {
      ids[0] = FontCollectionGetFont(kFallbackFace, font->weight, font->italic);
      if (!ids[0]) ids[0] = FontCollectionAddFont(kFallbackFace, font->weight, font->italic);
      int n = 1;
      if (FontLinkInfo* links = GetFontLinkInfo(kFallbackFace)) {
        for (FontLinkName* l = links->links; l && n < kFallbackFaces; l = l->next) {
          FreeTypeFontInfo* id = FontCollectionGetFont(l->face_name, font->weight, font->italic);
          if (!id) id = FontCollectionAddFont(l->face_name, font->weight, font->italic);
          if (id) ids[n++] = id;
        }
      }
    }
    for (int i = 0; !found_id && i < kFallbackFaces && ids[i]; ++i) {
      FT_Face f = lookup_face(ids[i]);
      if (!f) continue;
      index = char_index(ids[i], FT_Get_Charmap_Index(f->charmap), character);
      if (index) found_id = ids[i];
    }
  }
  // Must come before image_type is copied, as it sets the load flags. It also runs for a missing
  // glyph, so the render mode is current either way.
  GetCharRenderSetting(font, character, font->face_name);
  if (!found_id) return 0;

  FTC_ImageTypeRec type = font->image_type;
  type.face_id = found_id;
  // Leaves a record in the font of which face supplied the glyph; the next call replaces it.
  font->image_type.face_id = found_id;
  FT_Glyph cached = nullptr;
  FT_Glyph copy = nullptr;
  // The cached glyph belongs to the cache and may be dropped at a later lookup, and bold and slant
  // must not alter it, so the work is done on a copy.
  if (FTC_ImageCache_Lookup(g_fontGlobal.image_cache, &type, index, &cached, nullptr) != 0 ||
      FT_Glyph_Copy(cached, &copy) != 0)
    return 0;
  // The face as the cache manager holds it now: a handle kept from an
  // earlier call may have been closed since.
  FT_Face face = lookup_face(found_id);
  if (!face) {
    FT_Done_Glyph(copy);
    return 0;
  }
  if (font->weight > KX_FONT_WEIGHT_NORMAL && !(face->style_flags & FT_STYLE_FLAG_BOLD)) {
    // Strength is in 1/64 pixel: a weight 300 above normal gives 37 - 4 = 33, just over half a
    // pixel.
    const FT_Pos strength = (font->weight - KX_FONT_WEIGHT_NORMAL) / 8 - 4;
    if (copy->format == FT_GLYPH_FORMAT_OUTLINE) {
      if (FT_Outline_Embolden(&reinterpret_cast<FT_OutlineGlyph>(copy)->outline, strength) != 0) {
        FT_Done_Glyph(copy);
        return 0;
      }
      // Glyph advances are 16.16 fixed point, so this adds one pixel for the thicker strokes.
      copy->advance.x += 0x10000;
    } else if (copy->format == FT_GLYPH_FORMAT_BITMAP) {
      FTC_ScalerRec scaler{};
      scaler.face_id = found_id;
      scaler.width = type.width;
      scaler.height = type.height;
      scaler.pixel = 1;
      FT_Size size = nullptr;
      // Sizing the face makes the reload below produce this font's strike.
      if (FTC_Manager_LookupSize(g_fontGlobal.manager, &scaler, &size) == 0 &&
          FT_Load_Glyph(face, index, type.flags) == 0 && FT_GlyphSlot_Own_Bitmap(face->glyph) == 0) {
        // Works on the slot's bitmap, which had to be made the slot's own before it may be
        // changed. The vertical strength is 0, so only the width grows.
        if (FT_Bitmap_Embolden(g_fontGlobal.library, &face->glyph->bitmap, strength, 0) != 0) {
          FT_Done_Glyph(copy);
          return 0;
        }
        FT_Glyph bold = nullptr;
        if (FT_Get_Glyph(face->glyph, &bold) == 0) {
          // The plain copy is given up only once the bold one exists; if the reload failed, the
          // plain glyph is returned.
          FT_Done_Glyph(copy);
          copy = bold;
          copy->advance.x += 0x10000;
        }
      }
    }
  }
  if (font->italic && copy->format == FT_GLYPH_FORMAT_OUTLINE && !(face->style_flags & FT_STYLE_FLAG_ITALIC)) {
    // With a slant step of 4 the shear is 9 * 65536 / 16 = 36864, or 0.5625: a point 10 pixels
    // above the baseline moves 5.625 to the right, and the baseline stays put.
    FT_Matrix shear{0x10000, (5 + g_fontConfig.slant_step) * 0x10000 / 16, 0, 0x10000};
    FT_Outline_Transform(&reinterpret_cast<FT_OutlineGlyph>(copy)->outline, &shear);
  }
  *glyph_index = index;
  *glyph = copy;
  return 1;
}

FontCache* CreateFontCache(const char16_t* face_name, int height, int weight, int italic) {
  if (!face_name) return nullptr;
  // 65,536 pointer slots: 512 KiB on a 64-bit build. Never freed.
  auto* cache = static_cast<FontCache*>(std::calloc(1, sizeof(FontCache)));
  if (!cache) return nullptr;
  kx_wcsncpy(cache->face_name, face_name, FT_FACE_NAME_UNITS);
  cache->face_name[FT_FACE_NAME_UNITS - 1] = 0;
  cache->height = cache->height2 = height;
  cache->weight = weight;
  cache->italic = italic;
  return cache;
}

// Italic is compared as a truth value, but height and weight must be equal.
FontCache* FindEqualCacheData(FontCache* list, const char16_t* face_name, int height, int weight, int italic) {
  if (!face_name) return nullptr;
  for (FontCache* c = list; c; c = c->next)
    if (c->height == height && c->weight == weight && (c->italic != 0) == (italic != 0) &&
        same_name(c->face_name, face_name))
      return c;
  return nullptr;
}

// Does not count a user; the caller does so with FontCacheUsageAddRef, which needs a non-null
// cache.
FontCache* GetFontCache(const char16_t* face_name, int height, int weight, int italic) {
  if (!face_name) return nullptr;
  if (FontCache* c = FindEqualCacheData(g_fontCacheList, face_name, height, weight, italic)) return c;
  FontCache* c = CreateFontCache(face_name, height, weight, italic);
  if (!c) return nullptr;
  c->next = g_fontCacheList;
  g_fontCacheList = c;
  return c;
}

int FontCacheUsageAddRef(FontCache* cache) { return ++cache->users; }

// There is a slot for each 16-bit code, so the index needs no range check.
FontCacheEntry* GetCharDataFromCache(FontCache* cache, char16_t code) { return cache ? cache->slots[code] : nullptr; }

// On 1 the cache owns the glyph; on 0 it stays with the caller. Replacing an entry frees the old
// glyph first, so the stored glyph must not be passed in again.
int AddCharToCache(FontCache* cache, char16_t code, int glyph_index, FT_Glyph glyph, int advance, int line_height) {
  if (!cache) return 0;
  FontCacheEntry*& entry = cache->slots[code];
  if (entry) {
    if (entry->glyph) FT_Done_Glyph(entry->glyph);
    entry->glyph = glyph;
    entry->advance = advance;
    entry->glyph_index = glyph_index;
    return 1;
  }
  // From the C heap like the cache itself, so that leak checkers see the
  // glyphs the caches keep for the life of the process.
  auto* e = static_cast<FontCacheEntry*>(std::calloc(1, sizeof(FontCacheEntry)));
  if (!e) return 0;
  *e = FontCacheEntry{advance, line_height, glyph_index, glyph};
  entry = e;
  return 1;
}

// Empties the slots but keeps the cache records, because realised fonts still point to them.
void EmptyAllFontCaches() {
  for (FontCache* c = g_fontCacheList; c; c = c->next) {
    for (FontCacheEntry*& e : c->slots) {
      if (!e) continue;
      if (e->glyph) FT_Done_Glyph(e->glyph);
      std::free(e);
      e = nullptr;
    }
  }
}

int FreeTypeGetCharOutlineInfo(FreeTypeFont* font, char16_t character, FT_BBox* box, FT_Vector* advance) {
  FT_UInt index = 0;
  FT_Glyph glyph = nullptr;
  if (!GenerateCharGlyph(font, character, &index, &glyph)) return 0;
  int ok = 1;
  // A bitmap glyph has no outline to measure, so asking for its box returns 0, though the advance
  // is still filled in.
  if (box) {
    ok = glyph->format == FT_GLYPH_FORMAT_OUTLINE &&
         FT_Outline_Get_BBox(&reinterpret_cast<FT_OutlineGlyph>(glyph)->outline, box) == 0;
  }
  if (advance) *advance = glyph->advance;
  // The glyph was a private copy, so it is released here on both outcomes.
  FT_Done_Glyph(glyph);
  return ok ? 1 : 0;
}

int FreeTypeGetTextMetric(FreeTypeFont* font, FreeTypeTextMetric* metric) {
  if (!font || !metric || !PrepareFreeTypeFace(font, 0)) return 0;
  FTC_ScalerRec scaler{};
  scaler.face_id = font->face_id;
  scaler.width = FT_UInt(font->width);
  scaler.height = FT_UInt(font->height);
  scaler.pixel = 1;
  FT_Size size = nullptr;
  if (FTC_Manager_LookupSize(g_fontGlobal.manager, &scaler, &size) != 0) return 0;
  const FT_Size_Metrics& m = size->metrics;
  metric->ascent = round26_6(m.ascender);
  metric->descent = round26_6(m.descender);
  metric->height = metric->ascent - metric->descent;
  // With ascent 14, descent -4 and 16 pixels per em, the height is 18 and the internal leading 2.
  metric->internal_leading = metric->height - m.y_ppem;
  // The part of the line spacing beyond ascent and descent: a spacing of 19 gives 19 - 4 - 14 = 1.
  metric->external_leading = round26_6(m.height) + metric->descent - metric->ascent;
  metric->max_char_width = round26_6(m.max_advance);
  // An estimate of two thirds of the widest advance: 1536 (24 pixels) gives 1024, or 16 pixels.
  metric->ave_char_width = round26_6(FT_MulDiv(m.max_advance, 2, 3));
  return 1;
}
