/*
 * Wraps the text engine for callers that hold UTF-8 text and logical units. Environments are
 * counted objects made here; the draw and measure calls decode text with utf8_units and pass
 * UTF-16 to the ZP_ functions, and the measuring ones turn pixels back with to_logical. In those
 * calls 0 means success and 1 a rejected or failed request, the opposite of the ZP_ measuring
 * functions they test.
 */
#include "toolkit/graphic/font/textenv.h"

#include <vector>

#include "toolkit/eui/eui.h"
#include "toolkit/graphic/font/freetype_text.h"
#include "toolkit/graphic/font/zp_font.h"
#include "toolkit/graphic/font/zp_graphic.h"
#include "toolkit/graphic/font/zp_textenv.h"

namespace {
constexpr int kEllipsisFlag = 0x80;
}

TEXTENV* create_textenv(ZP_FONT* font, uint32_t text_color, uint32_t bkn_color, int bkn_mode, int flags) {
  TEXTENV* env = ZP_CreateTextEnv2(TEXTENV_KIND_FREETYPE);
  if (!env) return nullptr;
  ZP_SetTextFont(env, font);
  ZP_SetTextColor(env, text_color);
  ZP_SetBknColor(env, bkn_color);
  ZP_SetBknMode(env, bkn_mode);
  // 0x80 is one of the two bits the painter tests with 0xC0, so text drawn with these flags is
  // shortened with dots when it does not fit.
  ZP_SetTextAlignment(env, flags | kEllipsisFlag);
  return env;
}

TEXTENV* create_textenv_ex(const KX_LOGFONT* logfont, uint32_t text_color, uint32_t bkn_color, int bkn_mode,
                           int flags) {
  ZP_FONT* font = ZP_CreateFont(logfont);
  TEXTENV* env = create_textenv(font, text_color, bkn_color, bkn_mode, flags);
  // Drops this function's own reference whether or not the environment was made; the environment
  // keeps only what ZP_SetTextFont took.
  if (font) ZP_ReleaseFont(font);
  return env;
}

int destroy_textenv(TEXTENV* env) {
  if (env) ZP_ReleaseTextEnv(env);
  return 0;
}

TEXTENV* clone_textenv(TEXTENV* env) {
  if (env) ZP_AddRefTextEnv(env);
  return env;
}

void set_textenv_linespace(TEXTENV* env, int gap) {
  if (env) ZP_SetLineGap(env, gap);
}

namespace {

// Exactly `length` bytes to UTF-16; a 4-byte sequence becomes its surrogate
// pair. False for malformed input.
bool utf8_units(const char* text, int length, std::vector<char16_t>* units, std::vector<int>* offsets = nullptr) {
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  int i = 0;
  while (i < length) {
    const unsigned c = s[i];
    int extra;
    uint32_t cp;
    if (c < 0x80) {
      extra = 0, cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // extra counts the bytes after the lead, so the last one sits at i + extra. A three-byte lead
    // at 0 needs a length of 3; with 2 it fails here, before a read past the end.
    if (i + extra >= length) return false;  // the sequence runs past the text
    for (int k = 1; k <= extra; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // Turns down overlong forms, such as C0 80 for 0, values past U+10FFFF, and surrogates written
    // as UTF-8.
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    // One byte offset per UTF-16 unit, so both halves of a pair point to the same lead byte. This
    // lets a break counted in units be mapped back to the text.
    if (offsets) offsets->insert(offsets->end(), cp >= 0x10000 ? 2 : 1, i);
    if (cp >= 0x10000) {
      // U+1F600 becomes 0xF600 here, giving 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
      cp -= 0x10000;
      units->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      units->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      units->push_back(static_cast<char16_t>(cp));
    }
    i += extra + 1;
  }
  return !units->empty();
}

// Pixels to logical units, rounded up; a zero scale leaves pixels.
int to_logical(int pixels, int scale) {
  // Rounding up keeps the logical size large enough for the pixels: 7 at scale 2 becomes 4.
  if (scale == 0) return pixels;
  return pixels / scale + (pixels % scale != 0 ? 1 : 0);
}

int draw_text(KX_BITMAP* bitmap, TEXTENV* env, const char* text, int length, const KX_RECT* rect, bool wrapped) {
  if (!bitmap || !text || length < 1) return 1;
  std::vector<char16_t> units;
  if (!utf8_units(text, length, &units)) return 1;
  if (!FreeTypeTextEnvFont(env)) return 1;
  const int flags = ZP_GetTextAlignment(env);
  if (wrapped)
    ZP_DrawMultilineText(env, bitmap, units.data(), static_cast<int>(units.size()), rect, flags, ZP_DefaultGraphicHint());
  else
    ZP_DrawSinglelineText(env, bitmap, units.data(), static_cast<int>(units.size()), rect, flags,
                          ZP_DefaultGraphicHint());
  // 0 says that drawing was attempted; the painter's own result is not passed on.
  return 0;
}

}  // namespace

int get_single_line_text_extent(TEXTENV* env, const char* text, int length, KX_SIZE* size) {
  if (!text || length < 1 || !size) return 1;
  std::vector<char16_t> units;
  if (!utf8_units(text, length, &units)) return 1;
  KX_SIZE px{};
  if (!ZP_GetSinglelineTextExtent(env, units.data(), static_cast<int>(units.size()), &px)) return 1;
  size->x = to_logical(px.x, get_display_x_scale());
  size->y = to_logical(px.y, get_display_y_scale());
  return 0;
}

int get_multi_line_text_extent(TEXTENV* env, const char* text, int length, KX_SIZE* size) {
  if (!text || length < 1 || !size) return 1;
  std::vector<char16_t> units;
  if (!utf8_units(text, length, &units)) return 1;
  const int sx = get_display_x_scale(), sy = get_display_y_scale();
  // size->x comes in as the wrap width in logical units and goes out as the measured width. 120 at
  // scale 2 wraps at 240 pixels; a product below 1 falls back to 300 pixels.
  int limit = size->x * sx;
  if (limit < 1) limit = 300;
  KX_SIZE px{};
  if (!ZP_GetMultilineTextExtent(env, units.data(), static_cast<int>(units.size()), limit, &px)) return 1;
  size->x = to_logical(px.x, sx);
  size->y = to_logical(px.y, sy);
  return 0;
}

int draw_text_single_line(KX_BITMAP* bitmap, TEXTENV* env, const char* text, int length, const KX_RECT* rect) {
  return draw_text(bitmap, env, text, length, rect, false);
}

int draw_text_multi_line(KX_BITMAP* bitmap, TEXTENV* env, const char* text, int length, const KX_RECT* rect) {
  return draw_text(bitmap, env, text, length, rect, true);
}

int get_single_line_text_extent_ex(TEXTENV* env, const char* text, int length, KX_SIZE* size, const char** next,
                                   KX_SIZE* extent, int* kind) {
  if (kind) *kind = 0;
  if (!text || length < 1 || !size || !next || !extent) return 1;
  std::vector<char16_t> units;
  std::vector<int> offsets;
  if (!utf8_units(text, length, &units, &offsets)) return 1;
  const int sx = get_display_x_scale(), sy = get_display_y_scale();
  // The fallback here is 300 logical units, applied before scaling.
  if (size->x <= 0) size->x = 300;
  KX_SIZE avail{size->x * sx, size->y * sy};
  KX_SIZE ext{extent->x * sx, extent->y * sy};
  int brk = 0;
  const int count = static_cast<int>(units.size());
  if (!ZP_GetSinglelineTextExtentEx(env, units.data(), count, avail.x, &avail, &brk, &ext)) return 1;
  size->x = to_logical(avail.x, sx);
  size->y = to_logical(avail.y, sy);
  extent->x = to_logical(ext.x, sx);
  extent->y = to_logical(ext.y, sy);
  auto line_end = [&](int at) {
    if (at < length && text[at] == '\n') {
      if (kind) *kind = 1;
      return at + 1;
    }
    if (at + 1 < length && text[at] == '\r' && text[at + 1] == '\n') {
      if (kind) *kind = 2;
      return at + 2;
    }
    return at;
  };
  if (brk <= 0) {
    // Without a break, next is null unless the text opens with a line ending, which is then
    // skipped.
    const int after = line_end(0);
    *next = after > 0 ? text + after : nullptr;
    return 0;
  }
  // Never between the halves of a surrogate pair: the pair stays whole.
  if (brk < count && brk > 0 && units[brk - 1] >= 0xD800 && units[brk - 1] <= 0xDBFF) ++brk;
  // For the bytes C3 A9 61 0A 62 a break of 2 units maps to offset 3; the newline there sets kind
  // to 1 and next points at byte 4.
  const int n = brk < count ? offsets[brk] : length;
  if (n <= 0) return 1;
  *next = n < length ? text + line_end(n) : nullptr;
  return 0;
}
