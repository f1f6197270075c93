/*
 * Keeps reference-counted font objects and turns each into a FreeType font when one is first
 * needed. Font_GetFreeTypeFont serves the drawing side: it goes through Font_FreeType_Create once,
 * then hands out the stored result until the object is realised again or deleted. Inner fonts skip
 * the counting, so a release never ends them; that takes a direct Font_Delete.
 */
#include "toolkit/graphic/font/zp_font.h"

#include "runtime/common/mempool.h"
#include "toolkit/eui/eui_wstring.h"
#include "toolkit/graphic/font/freetype_font.h"
#include "toolkit/graphic/font/freetype_service.h"
#include "toolkit/graphic/font/zp_graphic.h"
#include "toolkit/graphic/zeroed.h"

namespace {
constexpr char16_t kDefaultFontName[] = u"defaultfont";
}

ZP_FONT* Font_Create(const KX_LOGFONT* logfont) {
  auto* font = graphic_alloc_zeroed<ZP_FONT>();
  if (!font) return nullptr;
  font->ref_count = 1;
  if (logfont) {
    font->logfont = *logfont;
  } else {
    KX_LOGFONT& lf = font->logfont;
    lf.height = 12;
    lf.weight = KX_FONT_WEIGHT_NORMAL;
    lf.char_set = 1;
    // Without a default face the name stays empty, since the object starts zeroed.
    if (const char16_t* face = get_default_font_face()) kx_wcsncpy(lf.face_name, face, KX_LOGFONT_FACE_SIZE);
    lf.use_glyph_cache = 1;
  }
  return font;
}

int Font_Delete(ZP_FONT* font) {
  if (!font) return 0;
  DeleteFreeTypeFont(font->realised);
  kx_free(font);
  return 1;
}

int Font_AddRef(ZP_FONT* font) {
  if (Font_IsInnerFont(font)) return 1;
  return ++font->ref_count;
}

int Font_Release(ZP_FONT* font) {
  if (Font_IsInnerFont(font)) return 1;
  // Kept in a local because the object may be gone by the return.
  const int count = --font->ref_count;
  if (count <= 0) Font_Delete(font);
  return count;
}

int Font_IsInnerFont(const ZP_FONT* font) { return font->flags & ZP_FONT_FLAG_INNER; }

int Font_MarkInnerFont(ZP_FONT* font, int on) {
  const int previous = Font_IsInnerFont(font);
  font->flags = (font->flags & ~ZP_FONT_FLAG_INNER) | (on ? ZP_FONT_FLAG_INNER : 0);
  return previous;
}

KX_LOGFONT* Font_GetLogFont(ZP_FONT* font) { return font ? &font->logfont : nullptr; }

int Font_FreeType_Create(ZP_FONT* font) {
  if (!font || !InitFreeTypeFontEngine()) return 0;
  KX_LOGFONT& lf = font->logfont;
  // A face that is not installed is named after the default font's face, in
  // the object itself, so that later readers see what is drawn.
  if (kx_wcsncmp(lf.face_name, kDefaultFontName, KX_LOGFONT_FACE_SIZE) != 0) {
    // One unit longer than the field, which may be full with no terminator; the last unit stays 0.
    char16_t name[KX_LOGFONT_FACE_SIZE + 1] = {};
    kx_wcsncpy(name, lf.face_name, KX_LOGFONT_FACE_SIZE);
    if (!is_font_installed(name)) {
      char16_t def[KX_LOGFONT_FACE_SIZE + 1] = {};
      if (ZP_GetDefaultFaceName(def, KX_LOGFONT_FACE_SIZE + 1)) kx_wcsncpy(lf.face_name, def, KX_LOGFONT_FACE_SIZE);
    }
  }
  FreeTypeFont* realised = CreateFreeTypeFont(&lf);
  if (!realised) return 0;
  // The old font goes only once the new one exists, so a failed attempt changes nothing here.
  // Pointers fetched earlier from Font_GetFreeTypeFont are dead from this point.
  DeleteFreeTypeFont(font->realised);
  font->realised = realised;
  return 1;
}

FreeTypeFont* Font_GetFreeTypeFont(ZP_FONT* font) {
  if (!font) return nullptr;
  // A failure is not recorded, so the next call tries again.
  if (!font->realised && !Font_FreeType_Create(font)) return nullptr;
  return font->realised;
}
