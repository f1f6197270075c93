/*
 * Creates, copies and frees logical-font records and passes them to the engine to make counted
 * font objects. create_logfont fills a zeroed record that holds the face name both as UTF-16 and
 * as the caller's GBK bytes. A record belongs to whoever received it until destroy_logfont, while
 * a ZP_FONT is shared by reference, so each clone_font needs its own destroy_font.
 */
#include "toolkit/graphic/font/logfont.h"

#include <cstring>

#include "runtime/common/codepage.h"
#include "runtime/common/mempool.h"
#include "runtime/common/str.h"
#include "toolkit/graphic/font/zp_graphic.h"
#include "toolkit/graphic/zeroed.h"

KX_LOGFONT* create_logfont(int height, int bold, const char* face) {
  if (!face) face = "";
  const int length = kx_strlen(face);
  if (length > KX_LOGFONT_FACE_SIZE) return nullptr;
  KX_LOGFONT* lf = graphic_alloc_zeroed<KX_LOGFONT>();
  if (!lf) return nullptr;
  lf->height = height;
  lf->weight = bold ? KX_FONT_WEIGHT_BOLD : KX_FONT_WEIGHT_NORMAL;
  lf->use_glyph_cache = 1;
  lf->subpixel_order = 1;
  if (length > 0) {
    // One unit more than the field: the converter wants room for its
    // terminator, while the field takes 32 units without one.
    char16_t units[KX_LOGFONT_FACE_SIZE + 1];
    int count = KX_LOGFONT_FACE_SIZE + 1;
    // The count goes in as the buffer's capacity and comes back as the units produced; a full 32
    // units leave face_name without a terminator.
    if (kx_gbk_2_unicode(face, length, units, &count) != 0 || count > KX_LOGFONT_FACE_SIZE) {
      kx_free(lf);
      return nullptr;
    }
    std::memcpy(lf->face_name, units, size_t(count) * sizeof(char16_t));
    std::memcpy(lf->face_name_gbk, face, size_t(length));
  }
  return lf;
}

KX_LOGFONT* clone_logfont(const KX_LOGFONT* logfont) {
  if (!logfont) return nullptr;
  KX_LOGFONT* copy = graphic_alloc_zeroed<KX_LOGFONT>();
  if (copy) *copy = *logfont;
  return copy;
}

void destroy_logfont(KX_LOGFONT* logfont) { kx_free(logfont); }

int get_logfont_width(const KX_LOGFONT* logfont) { return logfont ? logfont->height : -1; }

ZP_FONT* create_font(const KX_LOGFONT* logfont) { return logfont ? ZP_CreateFont(logfont) : nullptr; }

int destroy_font(ZP_FONT* font) {
  ZP_ReleaseFont(font);
  return 0;
}

ZP_FONT* clone_font(ZP_FONT* font) {
  ZP_AddRefFont(font);
  return font;
}
