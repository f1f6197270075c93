/*
 * Lays out, aligns, clips, shortens and draws text on a bitmap, and starts and stops the globals
 * behind it. The drawing entries of the ops table measure first, filling a FreeTypeLineInfo with
 * advances and line nodes, then send runs through FreeTypeTextOut, which paints background, shadow
 * and glyphs in that order. Text that does not fit is cut by EllipsisLine for a single line and by
 * ForceDoEllipsis for wrapped text. InitTextEngine must run before an environment without a font
 * can get the default one. A painter only borrows its environment, which must outlive its use
 * there.
 */
#include "toolkit/graphic/font/text_painter.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "runtime/common/mempool.h"
#include "toolkit/eui/eui_rect.h"
#include "toolkit/graphic/bitmap/bitmap.h"
#include "toolkit/graphic/font/freetype_text.h"
#include "toolkit/graphic/font/freetype_text_method.h"
#include "toolkit/graphic/font/freetype_font.h"
#include "toolkit/graphic/font/zp_font.h"
#include "toolkit/graphic/font/zp_textenv.h"
#include "toolkit/graphic/zeroed.h"

TextGlobal* g_lpTextGlobal = nullptr;

namespace {

bool has_text(const char16_t* text, int count) { return text && count > 0; }

// The room reserved for the dots is two and a half dot advances rounded up: an advance of 5 gives
// 10 + 2 + 1 = 13. -1 means the dot could not be measured, and the callers then overwrite
// characters without computing a fit.
int ellipsis_width(TEXTENV* env) {
  KX_SIZE dot{};
  if (!FreeTypeGetTextExtentPoint(env, u".", 1, -1, &dot, nullptr) || dot.x <= 0) return -1;
  const int d = dot.x;
  return 2 * d + d / 2 + (d & 1);
}

// Runs `body` with the environment's format flags cleared.
template <class F>
int with_flags_cleared(TEXTENV* env, F body) {
  const int32_t saved = env->format;
  env->format = 0;
  const int r = body();
  env->format = saved;
  return r;
}

int FreeTypeTextPainter_DrawSinglelineText(ITextPainter* painter, KX_BITMAP* target, const char16_t* text, int count,
                                           const KX_RECT* rect, int flags, const GraphicHint* hint) {
  TEXTENV* env = painter ? painter->env : nullptr;
  if (!has_text(text, count) || !env || !rect) return 0;
  KX_RECT visible;
  // A rect wholly off the bitmap, or a null target, counts as success with nothing drawn.
  if (!IntersectBitmapRect(&visible, target, rect)) return 1;
  if (!FreeTypeTextEnvFont(env)) return 0;
  FreeTypeLineInfo info;
  if (!InitFreeTypeLineInfo(&info, count, 1, 0)) return 0;
  KX_SIZE size{};
  if (!FreeTypeGetTextExtentPoint(env, text, count, -1, &size, &info)) {
    UnInitFreeTypeLineInfo(&info);
    return 0;
  }
  const KX_RECT& box = *rect;
  const int W = box.right - box.left, H = box.bottom - box.top;
  int w = size.x, h = size.y;
  const char16_t* out = text;
  char16_t* shortened = nullptr;
  int n = count;
  // The cut comes after the character whose advance plus spacing reaches the box width. That
  // character is kept, so without an ellipsis flag it is clipped at the edge. With advances of 10,
  // no spacing and W = 35 the sums run 10, 20, 30, 40, giving n = 4.
  if (w > W) {
    w = W;
    int sum = 0;
    for (int i = 0; i < count; ++i) {
      sum += info.advances[i] + env->char_spacing;
      if (sum >= W) {
        n = i + 1;
        break;
      }
    }
    if (flags & 0xC0) {
      int kept = n;
      // EllipsisLine reads info.advances, so the line info is released only after it. It may hand
      // back text itself, which is why the free below compares pointers.
      shortened = EllipsisLine(env, text, n, W, info.advances, &kept);
      if (shortened) {
        out = shortened;
        n = kept;
      }
    }
  }
  UnInitFreeTypeLineInfo(&info);
  if (h > H) h = H;
  KX_RECT tb;
  // Right beats centre, and bottom beats top. With neither vertical flag the text is centred: a
  // box from 10 to 50 and a height of 16 give a top of 10 + 24 / 2 = 22.
  if (flags & 0x02) {
    tb.right = box.right;
    tb.left = tb.right - w;
  } else {
    tb.left = box.left + ((flags & 0x01) ? (W - w) / 2 : 0);
    tb.right = tb.left + w;
  }
  if (flags & 0x08) {
    tb.bottom = box.bottom;
    tb.top = tb.bottom - h;
  } else {
    tb.top = (flags & 0x04) ? box.top : box.top + (H - h) / 2;
    tb.bottom = tb.top + h;
  }
  const int mode = env->bkn_mode == 1 ? 3 : 2;
  const int drawn = with_flags_cleared(
      env, [&] { return FreeTypeTextOut(env, target, tb.left, tb.top, &tb, out, n, mode, hint); });
  if (shortened && shortened != text) kx_free(shortened);
  return drawn ? tb.bottom : 0;
}

int FreeTypeTextPainter_DrawMultilineText(ITextPainter* painter, KX_BITMAP* target, const char16_t* text, int count,
                                          const KX_RECT* rect, int flags, const GraphicHint* hint) {
  TEXTENV* env = painter ? painter->env : nullptr;
  if (!has_text(text, count) || !env || !rect) return 0;
  KX_RECT visible;
  if (!IntersectBitmapRect(&visible, target, rect)) return 1;
  FreeTypeFont* font = FreeTypeTextEnvFont(env);
  if (!font) return 0;
  const KX_RECT& box = *rect;
  FreeTypeLineInfo info;
  if (!InitFreeTypeLineInfo(&info, count, 0, 1)) return 0;
  KX_SIZE size{};
  if (!FreeTypeGetTextExtentPoint(env, text, count, box.right - box.left, &size, &info)) {
    UnInitFreeTypeLineInfo(&info);
    return 0;
  }
  const int pitch = font->line_height + env->line_gap;
  const int h = size.y;
  int top;
  // Here top beats bottom, the reverse of the single-line order. Centred text taller than the box
  // starts above it: a height of 100 in a box from 0 to 60 gives a top of -20.
  if (flags & 0x04)
    top = box.top;
  else if (flags & 0x08)
    top = box.bottom - h;
  else
    top = box.top + (box.bottom - box.top - h) / 2;
  KX_RECT lb{box.left, top, box.right, top + pitch};
  with_flags_cleared(env, [&] {
    for (FreeTypeLineNode* node = info.lines; node; node = node->next) {
      // Lines wholly above the box are not drawn but still move the line box down, which keeps
      // later lines in place.
      if (lb.bottom <= box.top) {
        lb.top += pitch;
        lb.bottom += pitch;
        continue;
      }
      const char16_t* start = text + node->start;
      if (!(flags & 0xC0)) {
        if (lb.bottom >= box.bottom) {
          KX_RECT cut = lb;
          cut.bottom = box.bottom;
          DrawLine(env, target, start, node->length, node->width, 0, &cut, flags, hint);
          break;
        }
      } else if (lb.bottom + font->line_height > box.bottom && node->next) {
        // Another full line would pass the bottom and more text follows, so the dots go here. With
        // line height 16, gap 4 and a box from 0 to 50 aligned to the top, line one ends at 20 and
        // 20 + 16 fits; line two ends at 40 and 56 does not, so line two is shortened.
        int n = 0, width = 0;
        char16_t* cut = ForceDoEllipsis(env, start, node->length, box.right - box.left, info.advances + node->start,
                                        &n, &width);
        if (cut) {
          DrawLine(env, target, cut, n, width, 0, &lb, flags, hint);
          if (cut != start) kx_free(cut);
        }
        break;
      }
      DrawLine(env, target, start, node->length, node->width, 0, &lb, flags, hint);
      lb.top += pitch;
      lb.bottom += pitch;
    }
    return 0;
  });
  UnInitFreeTypeLineInfo(&info);
  return 0;
}

int FreeTypeTextPainter_GetSinglelineTextExtent(ITextPainter* painter, const char16_t* text, int count,
                                                KX_SIZE* size) {
  if (size) *size = {0, 0};
  if (!has_text(text, count)) return 1;
  return FreeTypeGetTextExtentPoint(painter ? painter->env : nullptr, text, count, -1, size, nullptr);
}

int FreeTypeTextPainter_GetMultilineTextExtent(ITextPainter* painter, const char16_t* text, int count, int width,
                                               KX_SIZE* size) {
  if (size) *size = {0, 0};
  if (!has_text(text, count)) return 1;
  FreeTypeLineInfo info;
  if (!InitFreeTypeLineInfo(&info, count, 0, 0)) return 0;
  const int r = FreeTypeGetTextExtentPoint(painter ? painter->env : nullptr, text, count, width, size, &info);
  UnInitFreeTypeLineInfo(&info);
  return r;
}

int FreeTypeTextPainter_GetTabbedTextExtent(ITextPainter* painter, const char16_t* text, int count, int stop_count,
                                            const int* stops, KX_SIZE* size) {
  // A null target makes the shared tab routine measure only, with pen and origin both at 0.
  return FreeTypeTabbedTextOutImpl(painter ? painter->env : nullptr, nullptr, text, count, 0, 0, stop_count, stops, 0,
                                   size, nullptr);
}
int FreeTypeTextPainter_TabbedTextOut(ITextPainter* painter, KX_BITMAP* target, const char16_t* text, int count, int x,
                                      int y, int stop_count, const int* stops, int origin, KX_SIZE* size) {
  return FreeTypeTabbedTextOutImpl(painter ? painter->env : nullptr, target, text, count, x, y, stop_count, stops, origin, size, nullptr);
}

void __FreeTypeTextPainter_Destruct(ITextPainter* painter) { __ITextPainter_Destruct(painter); }

// May stop halfway; InitTextEngine then calls UninitTextEngine, whose null checks depend on the
// global having been allocated zeroed.
int TextGlobal_Init(TextGlobal* global) {
  global->default_font = Font_Create(nullptr);
  if (!global->default_font) return 0;
  Font_MarkInnerFont(global->default_font, 1);
  global->painter = FreeTypeTextPainter_New();
  return global->painter ? 1 : 0;
}

void TextGlobal_Uninit(TextGlobal* global) {
  // Environments may hold this font without a counted reference, so none of them may use it after
  // this point.
  if (global->default_font && Font_IsInnerFont(global->default_font)) Font_Delete(global->default_font);
  global->default_font = nullptr;
  if (global->painter) ITextPainter_Delete(global->painter);
  global->painter = nullptr;
}

}  // namespace

void __ITextPainter_Construct(ITextPainter* painter) {
  painter->env = nullptr;
  painter->bitmap = nullptr;
  // Writes into the ops table, so painter->ops must already be allocated. FreeTypeTextPainter_New
  // replaces destruct afterwards and keeps set_text_env.
  painter->ops->destruct = __ITextPainter_Destruct;
  painter->ops->set_text_env = __ITextPainter_SetTextEnv;
}

void __ITextPainter_Destruct(ITextPainter* painter) {
  if (painter->bitmap) kx_free(painter->bitmap);
  painter->bitmap = nullptr;
}

int __ITextPainter_SetTextEnv(ITextPainter* painter, TEXTENV* env) {
  if (!env) return 0;
  painter->env = env;
  if (!env->font && g_lpTextGlobal) env->font = g_lpTextGlobal->default_font;  // inner: not counted
  return 1;
}

ITextPainter* FreeTypeTextPainter_New() {
  auto* painter = graphic_alloc_zeroed<ITextPainter>();
  if (!painter) return nullptr;
  painter->ops = graphic_alloc_zeroed<ITextPainterOps>();
  if (!painter->ops) {
    kx_free(painter);
    return nullptr;
  }
  __ITextPainter_Construct(painter);
  ITextPainterOps* ops = painter->ops;
  ops->destruct = __FreeTypeTextPainter_Destruct;
  ops->draw_singleline = FreeTypeTextPainter_DrawSinglelineText;
  ops->draw_multiline = FreeTypeTextPainter_DrawMultilineText;
  ops->singleline_extent = FreeTypeTextPainter_GetSinglelineTextExtent;
  ops->multiline_extent = FreeTypeTextPainter_GetMultilineTextExtent;
  ops->tabbed_extent = FreeTypeTextPainter_GetTabbedTextExtent;
  ops->tabbed_text_out = FreeTypeTextPainter_TabbedTextOut;
  return painter;
}

void ITextPainter_Delete(ITextPainter* painter) {
  if (!painter) return;
  // The destructor is reached through ops, so it has to run before the table is freed.
  painter->ops->destruct(painter);
  kx_free(painter->ops);
  kx_free(painter);
}

int InitTextEngine(const FONT_ENGINE_CONFIG* settings) {
  InitFontEngine(settings);
  g_lpTextGlobal = graphic_alloc_zeroed<TextGlobal>();
  if (!g_lpTextGlobal || !TextGlobal_Init(g_lpTextGlobal)) {
    UninitTextEngine();
    return 0;
  }
  return 1;
}

int UninitTextEngine() {
  if (g_lpTextGlobal) {
    TextGlobal_Uninit(g_lpTextGlobal);
    kx_free(g_lpTextGlobal);
    g_lpTextGlobal = nullptr;
  }
  // The font engine stops last, once the default font and the painter are gone. This also runs
  // after a failed start, when g_lpTextGlobal may be null.
  UninitFontEngine();
  return 1;
}

int IntersectBitmapRect(KX_RECT* result, const KX_BITMAP* target, const KX_RECT* rect) {
  if (!result || !target || !rect) return 0;
  const KX_RECT whole{0, 0, get_bitmap_width(target), get_bitmap_height(target)};
  return intersect_rect(result, rect, &whole) == 0 ? 1 : 0;
}

int FreeTypeFillSolidRect(KX_BITMAP* target, const KX_RECT* rect, const KX_RECT* excluded, uint32_t color,
                          const GraphicHint*) {
  const uint32_t a = color >> 24;
  KX_RECT r;
  if (a == 0 || !target || !rect || !get_bitmap_buffer(target) || !IntersectBitmapRect(&r, target, rect)) return 1;
  for (int y = r.top; y < r.bottom; ++y) {
    // The row offset is computed in 64 bits, so y times pitch does not overflow an int in a large
    // bitmap.
    uint8_t* p = get_bitmap_buffer(target) + static_cast<int64_t>(y) * get_bitmap_mem_pitch(target) + r.left * 4;
    const bool row_excluded = excluded && y >= excluded->top && y < excluded->bottom;
    for (int x = r.left; x < r.right; ++x, p += 4) {
      if (row_excluded && x >= excluded->left && x < excluded->right) continue;
      if (a == 255)
        std::memcpy(p, &color, 4);
      else
        FreeTypeBlendSolidPixel(p, color);
    }
  }
  return 1;
}

// Finds the unit k where the advances reach the width, then walks back from it turning units into
// dots until the ellipsis fits. With advances of 10, width 35 and an ellipsis width of 10, k is 3
// and the sum 40; two units go, 20 + 10 fits, and the dots land at 2, 3 and 4 for a length of 5.
char16_t* EllipsisLine(TEXTENV* env, const char16_t* text, int n, int width, const int32_t* advances, int* count_out) {
  if (count_out) *count_out = n;
  int sum = 0, k = -1;
  for (int i = 0; i < n; ++i) {
    sum += advances[i];
    if (sum >= width) {
      k = i;
      break;
    }
  }
  // This sum leaves out char_spacing, which the single-line caller counts, so a line judged too
  // wide there can fall short here and come back unchanged.
  if (k < 0) return const_cast<char16_t*>(text);
  // Room for k + 1 copied units, three dots after them and a terminating zero.
  auto* buf = graphic_alloc_zeroed<char16_t>(sizeof(char16_t) * static_cast<uint64_t>(k + 5));
  if (!buf) return const_cast<char16_t*>(text);
  std::memcpy(buf, text, sizeof(char16_t) * static_cast<size_t>(k + 1));
  const int e = ellipsis_width(env);
  if (e < 0) {
    for (int i = k, done = 0; i > 0 && done < 3; --i, ++done) buf[i] = u'.';
    if (count_out) *count_out = k + 1;
    return buf;
  }
  int replaced = 0;
  for (int i = k; i > 0 && replaced < 3 && sum + e > width; --i, ++replaced) {
    buf[i] = u'.';
    sum -= advances[i];
  }
  // With fewer than three units replaced, the dots run on past the old end and any already written
  // are written again. With three, they all lie within the first k + 1 units.
  if (replaced < 3) {
    const int kept = k + 1 - replaced;
    for (int i = 0; i < 3; ++i) buf[kept + i] = u'.';
    if (count_out) *count_out = kept + 3;
  } else if (count_out) {
    *count_out = k + 1;
  }
  return buf;
}

int FreeTypeTextOut(TEXTENV* env, KX_BITMAP* target, int x, int y, const KX_RECT* box, const char16_t* text,
                    int count, int mode, const GraphicHint* hint) {
  if (!text || !env) return 0;
  KX_SIZE size{};
  FreeTypeGetTextExtentPoint(env, text, count, -1, &size, nullptr);
  FreeTypeFont* font = FreeTypeTextEnvFont(env);
  // A slanted last glyph can reach beyond its advance, so the width used in the overlap test below
  // grows by the difference. The ink edge is rounded up from 1/64 pixel and the advance to the
  // nearest from 1/65536: xMax 650 gives 11, an advance of 9.4 gives 9, and the width gains 2.
  if (font && font->italic && count > 0) {
    FT_BBox bbox{};
    FT_Vector advance{};
    if (FreeTypeGetCharOutlineInfo(font, text[count - 1], &bbox, &advance)) {
      const int ink = static_cast<int>((bbox.xMax + 63) >> 6);
      const int adv = static_cast<int>((advance.x + 0x8000) >> 16);
      if (ink > adv) size.x += ink - adv;
    }
  }
  KX_RECT clip{};
  const KX_RECT* clip_ptr = nullptr;
  if (box) {
    clip = {std::min(box->left, box->right), std::min(box->top, box->bottom), std::max(box->left, box->right),
            std::max(box->top, box->bottom)};
    // The background covers the box even when the text turns out to lie outside it, so the fill
    // comes before the overlap test.
    if (mode == 3) FreeTypeFillSolidRect(target, &clip, nullptr, env->bkn_color, hint);
    if (clip.right <= clip.left || clip.bottom <= clip.top) return 1;
    const KX_RECT text_rect{x, y, x + size.x, y + size.y};
    if (intersect_rect(&clip, &clip, &text_rect) != 0 || clip.right <= clip.left || clip.bottom <= clip.top) {
      return 1;
    }
    // The intersection only answered whether there is anything to draw. The clip returns to the
    // full box, so shadow and ink outside the measured text rectangle are not cut off.
    clip = {std::min(box->left, box->right), std::min(box->top, box->bottom), std::max(box->left, box->right),
            std::max(box->top, box->bottom)};
    clip_ptr = &clip;
  }
  if (env->shadow_on) {
    // The shadow fades with the text: alphas of 128 and 128 give 128 * 128 / 255 = 64.
    // FreeTypeDrawText takes no colour argument, so text_color is swapped for the call and
    // restored before the text goes over the shadow.
    const uint32_t alpha = ((env->text_color >> 24) * (env->shadow_color >> 24)) / 255;
    if (alpha) {
      const uint32_t saved = env->text_color;
      env->text_color = (alpha << 24) | (env->shadow_color & 0x00FFFFFF);
      FreeTypeDrawText(env, target, x + env->shadow_x, y + env->shadow_y, clip_ptr, text, count, nullptr, nullptr,
                       hint);
      env->text_color = saved;
    }
  }
  return FreeTypeDrawText(env, target, x, y, clip_ptr, text, count, nullptr, nullptr, hint);
}

// Unlike EllipsisLine, this adds dots even to a line that fits, because the lines after it are
// being dropped. DrawLine aligns by the width returned here.
char16_t* ForceDoEllipsis(TEXTENV* env, const char16_t* text, int n, int width, const int32_t* advances,
                          int* count_out, int* width_out) {
  int sum = 0, m = n;
  for (int i = 0; i < n; ++i) {
    sum += advances[i];
    if (sum >= width) {
      m = i + 1;
      break;
    }
  }
  auto* buf = graphic_alloc_zeroed<char16_t>(sizeof(char16_t) * static_cast<uint64_t>(m + 4));
  if (!buf) return nullptr;
  if (m > 0) std::memcpy(buf, text, sizeof(char16_t) * static_cast<size_t>(m));
  const int e = ellipsis_width(env);
  if (e < 0) {
    for (int i = m - 1, done = 0; i > 0 && done < 3; --i, ++done) buf[i] = u'.';
    *count_out = m;
    *width_out = sum;
    return buf;
  }
  // The dots fit after the line: 30 used of 60 with an ellipsis width of 10 gives three appended
  // dots and a width of 40.
  if (width - sum >= e) {
    for (int i = 0; i < 3; ++i) buf[m + i] = u'.';
    *count_out = m + 3;
    *width_out = sum + e;
    return buf;
  }
  int replaced = 0;
  // Units give way from the end, but never the first one. Four advances of 10 in a width of 45
  // with an ellipsis width of 13: one unit goes, 30 + 13 fits, and dots at 3, 4 and 5 give length
  // 6 and width 43.
  for (int i = m - 1; i > 0 && replaced < 3 && sum + e > width; --i, ++replaced) {
    buf[i] = u'.';
    sum -= advances[i];
  }
  if (replaced < 3) {
    const int kept = m - replaced;
    for (int i = 0; i < 3; ++i) buf[kept + i] = u'.';
    *count_out = kept + 3;
  } else {
    *count_out = m;
  }
  *width_out = sum + e;
  return buf;
}

// Places the line horizontally only, from a width the caller has already measured; the top of the
// box is the top of the line.
int DrawLine(TEXTENV* env, KX_BITMAP* target, const char16_t* text, int count, int width, int, const KX_RECT* box,
             int flags, const GraphicHint* hint) {
  if (count < 1) return 0;
  int x = box->left;
  if (flags & 0x02)
    x = box->right - width;
  else if (flags & 0x01)
    x += (box->right - box->left - width) / 2;
  return FreeTypeTextOut(env, target, x, box->top, box, text, count, env->bkn_mode == 1 ? 3 : 2, hint);
}

// Wraps the text at width to find the first break. size_in and extent must be different objects,
// since extent is cleared before size_in is read.
int FreeTypeTextPainter_GetSinglelineTextExtentEx(ITextPainter* painter, const char16_t* text, int count, int width,
                                                  const KX_SIZE* size_in, int* break_out, KX_SIZE* extent) {
  if (!has_text(text, count) || !size_in || !break_out || !extent) return 1;
  TEXTENV* env = painter ? painter->env : nullptr;
  if (!FreeTypeTextEnvFont(env)) return 0;
  *extent = {0, 0};
  FreeTypeLineInfo info;
  if (!InitFreeTypeLineInfo(&info, count, 0, 1)) return 0;
  KX_SIZE measured{};
  const int r = FreeTypeGetTextExtentPoint(env, text, count, width, &measured, &info);
  // Kept at 1 or more because it divides the height below: three lines measuring 60 in all give 20
  // for one.
  const int lines = std::max(info.line_count, 1);
  // One line reports a break of 0. When size_in is narrower than the measured text, *break_out
  // keeps the caller's value, so the caller has to initialise it.
  if (lines <= 1) {
    *break_out = 0;
  } else if (size_in->x < measured.x) {
    extent->x = 0;
  } else {
    extent->x = size_in->x;
    *break_out = info.lines ? info.lines->length : 0;
  }
  extent->y = std::max(measured.y / lines, size_in->y);
  UnInitFreeTypeLineInfo(&info);
  return r;
}

int FreeTypeTabbedTextOutImpl(TEXTENV* env, KX_BITMAP* target, const char16_t* text, int count, int x, int y,
                              int stop_count, const int* stops, int origin, KX_SIZE* size, const GraphicHint* hint) {
  KX_SIZE local{};
  KX_SIZE* out = size ? size : &local;
  *out = {0, 0};
  FreeTypeFont* font = FreeTypeTextEnvFont(env);
  FreeTypeTextMetric metric{};
  if (!font || !FreeTypeGetTextMetric(font, &metric)) return 0;
  out->y = metric.height;
  if (!text || count <= 0) return 1;
  // One value is an interval; several are positions, then the default interval.
  int interval = std::max(1, 8 * metric.ave_char_width);
  const int* positions = nullptr;
  int position_count = 0;
  if (stops && stop_count == 1) {
    interval = std::max(1, stops[0]);
  } else if (stops && stop_count > 1) {
    positions = stops;
    position_count = stop_count;
  }
  // A stop must lie strictly beyond the pen: with interval 40 and origin 0, pens at 40 and at 50
  // both go to 80. Listed positions are tried in array order and the first match wins, so they
  // need to be ascending.
  auto next_stop = [&](int64_t pen) -> int64_t {
    for (int i = 0; i < position_count; ++i) {
      const int64_t stop = int64_t(origin) + std::max(0, positions[i]);
      if (stop > pen) return stop;
    }
    int64_t into = (pen - origin) % interval;
    // The remainder takes the sign of the pen's offset, so a pen left of the origin is folded
    // back: with interval 40, -5 becomes 35 and the pen moves to 0.
    if (into < 0) into += interval;
    return pen + (interval - into);
  };
  const int mode = env->bkn_mode == 1 ? 3 : 2;
  int64_t pen = x, previous_end = x;
  int start = 0;
  // start may equal count, so text ending in a tab still gets an empty last segment that moves the
  // pen.
  for (int segment = 0; start <= count; ++segment) {
    int end = start;
    while (end < count && text[end] != u'\t') ++end;
    if (segment > 0) pen = next_stop(pen);
    const int n = end - start;
    if (n > 0) {
      KX_SIZE seg{};
      FreeTypeGetTextExtentPoint(env, text + start, n, -1, &seg, nullptr);
      if (target) {
        // The box begins where the last non-empty segment ended, not at the pen, so the background
        // also fills the gap left by one or more tabs.
        const KX_RECT box{int(previous_end), y, int(pen + seg.x), y + metric.height};
        with_flags_cleared(env, [&] {
          return FreeTypeTextOut(env, target, int(pen), y, &box, text + start, n, mode, hint);
        });
      }
      pen += seg.x;
      previous_end = pen;
      out->y = seg.y;
    }
    start = end + 1;
  }
  // The pen is 64 bits wide so that long runs do not wrap it; only the reported width is clamped
  // to int.
  out->x = int(std::clamp<int64_t>(pen - x, INT32_MIN, INT32_MAX));
  return 1;
}
