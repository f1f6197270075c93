/*
 * Creates, counts and changes text environments, the settings that measuring and drawing read.
 * Defaults come from the running text engine, which lends its painter and default font. The
 * functions expect a non-null environment; the setters store the value unchecked and answer the
 * old one.
 */
#include "toolkit/graphic/font/zp_textenv.h"

#include "runtime/common/mempool.h"
#include "toolkit/graphic/font/text_painter.h"
#include "toolkit/graphic/font/zp_font.h"
#include "toolkit/graphic/zeroed.h"

TEXTENV* TextEnv_Create2(int kind) {
  auto* env = graphic_alloc_zeroed<TEXTENV>();
  if (env) TextEnv_InitDefault(env, kind);
  return env;
}

void TextEnv_InitDefault(TEXTENV* env, int kind) {
  env->kind = kind;
  // Other kinds, and environments made before the engine runs, keep a null painter; the ZP_
  // measuring and drawing calls then answer 0.
  if (kind == TEXTENV_KIND_FREETYPE && g_lpTextGlobal) env->painter = g_lpTextGlobal->painter;
  env->bkn_mode = 1;
  env->bkn_color = 0xFFFFFFFFu;
  env->text_color = 0xFF000000u;
  // Taken without adding a reference, although the environment releases its font at the end. The
  // two balance for an inner font, whose references are not counted.
  env->font = g_lpTextGlobal ? g_lpTextGlobal->default_font : nullptr;
  env->format = 0;
  env->char_spacing = 0;
  env->line_gap = 0;
  env->cur_x = env->cur_y = 0;
  env->ref_count = 1;
  env->scale = 1.0f;
  env->line_indent = 0;
  env->shadow_on = 0;
  env->shadow_color = 0xC0FFFFFFu;
  env->effect = 0;
  env->effect_color = 0;
}

int TextEnv_AddRef(TEXTENV* env) { return ++env->ref_count; }

namespace {
void __TextEnv_Destruct(TEXTENV* env) {
  if (env->font) Font_Release(env->font);
  kx_free(env);
}
}  // namespace

int TextEnv_Release(TEXTENV* env) {
  const int count = --env->ref_count;
  if (count == 0) __TextEnv_Destruct(env);
  return count;
}

uint32_t TextEnv_SetTextColor(TEXTENV* env, uint32_t color) {
  const uint32_t previous = env->text_color;
  env->text_color = color;
  return previous;
}

uint32_t TextEnv_SetBknColor(TEXTENV* env, uint32_t color) {
  const uint32_t previous = env->bkn_color;
  env->bkn_color = color;
  return previous;
}

int TextEnv_SetBknMode(TEXTENV* env, int mode) {
  const int previous = env->bkn_mode;
  env->bkn_mode = mode;
  return previous;
}

int TextEnv_SetTextAlignment(TEXTENV* env, int flags) {
  const int previous = env->format;
  env->format = flags;
  return previous;
}

int TextEnv_GetTextAlignment(const TEXTENV* env) { return env->format; }

int TextEnv_SetLineGap(TEXTENV* env, int gap) {
  const int previous = env->line_gap;
  env->line_gap = gap;
  return previous;
}

ZP_FONT* TextEnv_SetTextFont(TEXTENV* env, ZP_FONT* font) {
  ZP_FONT* previous = env->font;
  env->font = font;
  if (font) Font_AddRef(font);
  if (previous) Font_Release(previous);
  // The answer carries no reference: a caller who wants to go on using the old font must take one
  // before this call.
  return previous;
}
