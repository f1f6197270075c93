/*
 * Fronts the font, text-environment and painter code with calls that check for null before they
 * pass on, because the inner functions dereference their arguments unchecked. Measuring and
 * drawing go to the painter stored in the environment, after that painter has been told which
 * environment to use. Drawing also narrows the target to a view of the clipped area and shifts the
 * coordinates to match. The default hint is shared state: it exists only while the library runs
 * and serves draws that bring no hint.
 */
#include "toolkit/graphic/font/zp_graphic.h"

#include "runtime/common/mempool.h"
#include "toolkit/eui/eui_rect.h"
#include "toolkit/eui/eui_wstring.h"
#include "toolkit/graphic/bitmap/bitmap.h"
#include "toolkit/graphic/font/freetype_font.h"
#include "toolkit/graphic/font/text_painter.h"
#include "toolkit/graphic/font/zp_font.h"
#include "toolkit/graphic/font/zp_textenv.h"
#include "toolkit/graphic/zeroed.h"

namespace {
// Doubles as the running flag: the start and stop calls test it for null.
GraphicHint* g_defaultHint = nullptr;
}

// The toolkit may be stopped and started again in one process (tests do),
// so a stopped library starts again on the next call.
int ZP_InitGraphicLib(const void* settings) {
  if (g_defaultHint) return 0;
  InitTextEngine(static_cast<const FONT_ENGINE_CONFIG*>(settings));
  // Zeroed, so it has no clip and drawing with it may cover the whole bitmap.
  g_defaultHint = graphic_alloc_zeroed<GraphicHint>();
  if (g_defaultHint) g_defaultHint->mask_mode = 1;
  return 0;
}

int ZP_UnInitGraphicLib() {
  if (!g_defaultHint) return -1;
  UninitTextEngine();
  kx_free(g_defaultHint);
  g_defaultHint = nullptr;
  return 0;
}

const GraphicHint* ZP_DefaultGraphicHint() { return g_defaultHint; }

int ZP_SetFreeTypeEnabled(int flag) {
  const int previous = g_fontConfig.freetype_enabled;
  g_fontConfig.freetype_enabled = flag;
  return previous;
}

ZP_FONT* ZP_CreateFont(const KX_LOGFONT* logfont) { return Font_Create(logfont); }
int ZP_AddRefFont(ZP_FONT* font) { return font ? Font_AddRef(font) : 0; }
int ZP_ReleaseFont(ZP_FONT* font) { return font ? Font_Release(font) : 0; }

// The name must leave room for a terminator: 11 units fit a capacity of 12 but not of 11. The scan
// stops at the field's size because a full field has no terminator. Font_FreeType_Create passes
// the field size plus one, so there any name fits.
int ZP_GetDefaultFaceName(char16_t* buffer, int capacity) {
  if (!buffer || capacity <= 0 || !g_lpTextGlobal || !g_lpTextGlobal->default_font) return 0;
  const char16_t* name = g_lpTextGlobal->default_font->logfont.face_name;
  size_t length = 0;
  while (length < size_t(KX_LOGFONT_FACE_SIZE) && name[length]) ++length;
  if (length >= size_t(capacity)) return 0;
  // Clears the whole buffer, which also supplies the terminator.
  for (int i = 0; i < capacity; ++i) buffer[i] = 0;
  for (size_t i = 0; i < length; ++i) buffer[i] = name[i];
  return 1;
}

TEXTENV* ZP_CreateTextEnv2(int kind) { return TextEnv_Create2(kind); }
int ZP_AddRefTextEnv(TEXTENV* env) { return env ? TextEnv_AddRef(env) : 0; }
int ZP_ReleaseTextEnv(TEXTENV* env) { return env ? TextEnv_Release(env) : 0; }
// A null environment and a previous value of 0 give the same answer, here and in the setters
// below.
uint32_t ZP_SetTextColor(TEXTENV* env, uint32_t color) { return env ? TextEnv_SetTextColor(env, color) : 0; }
uint32_t ZP_SetBknColor(TEXTENV* env, uint32_t color) { return env ? TextEnv_SetBknColor(env, color) : 0; }
int ZP_SetBknMode(TEXTENV* env, int mode) { return env ? TextEnv_SetBknMode(env, mode) : 0; }
ZP_FONT* ZP_SetTextFont(TEXTENV* env, ZP_FONT* font) { return env ? TextEnv_SetTextFont(env, font) : nullptr; }
int ZP_SetTextAlignment(TEXTENV* env, int flags) { return env ? TextEnv_SetTextAlignment(env, flags) : 0; }
int ZP_GetTextAlignment(const TEXTENV* env) { return env ? TextEnv_GetTextAlignment(env) : 0; }
int ZP_SetLineGap(TEXTENV* env, int gap) { return env ? TextEnv_SetLineGap(env, gap) : 0; }

void __ZP_GetHintClipRect(const GraphicHint* hint, KX_RECT* out, const KX_BITMAP* bitmap) {
  const KX_RECT whole{0, 0, get_bitmap_width(bitmap), get_bitmap_height(bitmap)};
  if (hint && hint->clip)
    intersect_rect(out, hint->clip, &whole);
  else
    *out = whole;
}

namespace {

// Draws in the coordinates of the clipped view instead of the bitmap. With a clip of (10, 20, 110,
// 70), a text rectangle starting at (15, 25) moves to (5, 5) and the view's own clip becomes (0,
// 0, 100, 50). An environment without a painter draws nothing and gives 0.
int draw_through_view(TEXTENV* env, KX_BITMAP* bitmap, const char16_t* text, int count, const KX_RECT* rect,
                      int flags, const GraphicHint* hint, bool wrapped) {
  if (!env || !bitmap || !text || !rect || !env->painter) return 0;
  if (!hint) hint = ZP_DefaultGraphicHint();
  KX_RECT clip{};
  __ZP_GetHintClipRect(hint, &clip, bitmap);
  KX_BITMAP* view = clip_bitmap(bitmap, &clip);
  if (!view) return 0;
  KX_RECT moved = *rect;
  offset_rect(&moved, -clip.left, -clip.top);
  const KX_RECT view_clip{0, 0, clip.right - clip.left, clip.bottom - clip.top};
  // The caller's hint is const and its clip is in bitmap coordinates, so a copy carries the new
  // clip. That clip is a local: the painter may use it only during the call.
  GraphicHint copy{};
  if (hint) copy = *hint;
  copy.clip = &view_clip;
  ITextPainter* painter = env->painter;
  // Environments share one painter, so it must be pointed at this one before each draw.
  painter->ops->set_text_env(painter, env);
  const int r = wrapped ? painter->ops->draw_multiline(painter, view, text, count, &moved, flags, &copy)
                        : painter->ops->draw_singleline(painter, view, text, count, &moved, flags, &copy);
  destroy_bitmap(view);
  return r;
}

}  // namespace

int ZP_DrawSinglelineText(TEXTENV* env, KX_BITMAP* bitmap, const char16_t* text, int count, const KX_RECT* rect,
                          int flags, const GraphicHint* hint) {
  return draw_through_view(env, bitmap, text, count, rect, flags, hint, false);
}

int ZP_DrawMultilineText(TEXTENV* env, KX_BITMAP* bitmap, const char16_t* text, int count, const KX_RECT* rect,
                         int flags, const GraphicHint* hint) {
  return draw_through_view(env, bitmap, text, count, rect, flags, hint, true);
}

// The text is not checked here; a null one reaches the painter as it is.
int ZP_GetSinglelineTextExtent(TEXTENV* env, const char16_t* text, int count, KX_SIZE* size) {
  if (!env || !size || !env->painter) return 0;
  env->painter->ops->set_text_env(env->painter, env);
  return env->painter->ops->singleline_extent(env->painter, text, count, size);
}

int ZP_GetMultilineTextExtent(TEXTENV* env, const char16_t* text, int count, int width, KX_SIZE* size) {
  if (!env || !size || !env->painter) return 0;
  env->painter->ops->set_text_env(env->painter, env);
  return env->painter->ops->multiline_extent(env->painter, text, count, width, size);
}

int ZP_GetSinglelineTextExtentEx(TEXTENV* env, const char16_t* text, int count, int width, const KX_SIZE* size,
                                 int* break_out, KX_SIZE* extent) {
  if (!env || !size || !break_out || !extent || !env->painter) return 0;
  env->painter->ops->set_text_env(env->painter, env);
  // Called by name and not through the painter's ops, so the environment must hold the FreeType
  // painter.
  return FreeTypeTextPainter_GetSinglelineTextExtentEx(env->painter, text, count, width, size, break_out, extent);
}
