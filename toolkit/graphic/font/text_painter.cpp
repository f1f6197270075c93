#include "toolkit/graphic/font/text_painter.h"

#include <algorithm>
#include <cstring>

#include "runtime/common/mempool.h"
#include "toolkit/eui/eui_rect.h"
#include "toolkit/graphic/bitmap/bitmap.h"
#include "toolkit/graphic/font/freetype_text.h"
#include "toolkit/graphic/font/freetype_font.h"
#include "toolkit/graphic/font/zp_font.h"
#include "toolkit/graphic/font/zp_textenv.h"
#include "toolkit/graphic/zeroed.h"

TextGlobal* g_lpTextGlobal = nullptr;

namespace {

// The drawing and measuring operations are filled in by the text painter
// proper; until then they answer as a painter that cannot use its font.
int FreeTypeTextPainter_DrawSinglelineText(ITextPainter*, KX_BITMAP*, const char16_t*, int, const KX_RECT*, int,
                                           const GraphicHint*) {
  return 0;
}
int FreeTypeTextPainter_DrawMultilineText(ITextPainter*, KX_BITMAP*, const char16_t*, int, const KX_RECT*, int,
                                          const GraphicHint*) {
  return 0;
}
int FreeTypeTextPainter_GetSinglelineTextExtent(ITextPainter*, const char16_t*, int, KX_SIZE*) { return 0; }
int FreeTypeTextPainter_GetMultilineTextExtent(ITextPainter*, const char16_t*, int, int, KX_SIZE*) { return 0; }
int FreeTypeTextPainter_GetTabbedTextExtent(ITextPainter*, const char16_t*, int, int, const int*, KX_SIZE*) {
  return 0;
}
int FreeTypeTextPainter_TabbedTextOut(ITextPainter*, KX_BITMAP*, const char16_t*, int, int, int, int, const int*, int,
                                      KX_SIZE*) {
  return 0;
}

void __FreeTypeTextPainter_Destruct(ITextPainter* painter) { __ITextPainter_Destruct(painter); }

int TextGlobal_Init(TextGlobal* global) {
  global->default_font = Font_Create(nullptr);
  if (!global->default_font) return 0;
  Font_MarkInnerFont(global->default_font, 1);
  global->painter = FreeTypeTextPainter_New();
  return global->painter ? 1 : 0;
}

void TextGlobal_Uninit(TextGlobal* global) {
  if (global->default_font && Font_IsInnerFont(global->default_font)) Font_Delete(global->default_font);
  global->default_font = nullptr;
  if (global->painter) ITextPainter_Delete(global->painter);
  global->painter = nullptr;
}

}  // namespace

void __ITextPainter_Construct(ITextPainter* painter) {
  painter->env = nullptr;
  painter->bitmap = nullptr;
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
