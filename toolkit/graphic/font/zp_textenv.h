#pragma once
// Text environments: font, colours, background mode, format flags and line
// gap, handed to every measuring and drawing call. Reference-counted.
#include <cstdint>

struct ZP_FONT;
struct ITextPainter;

constexpr int32_t TEXTENV_KIND_FREETYPE = 1;

struct TEXTENV {
  int32_t kind;
  ITextPainter* painter;  // the engine's single painter; not owned
  int32_t bkn_mode;       // 1 opaque, anything else transparent
  uint32_t bkn_color;     // 0xAARRGGBB
  uint32_t text_color;
  ZP_FONT* font;  // one reference held; null stands for the engine's default font
  int32_t format;
  int32_t char_spacing;
  int32_t line_gap;
  int32_t cur_x;
  int32_t cur_y;
  int32_t ref_count;
  float scale;
  int32_t line_indent;
  int32_t shadow_on;
  int8_t shadow_x;
  int8_t shadow_y;
  uint32_t shadow_color;
  int32_t effect;  // 0 none, 1 glow, 2 border
  uint32_t effect_color;
};

// Null when memory is short.
TEXTENV* TextEnv_Create2(int kind);
void TextEnv_InitDefault(TEXTENV* env, int kind);
int TextEnv_AddRef(TEXTENV* env);
// Frees the environment (and its font reference) when the count was 1.
int TextEnv_Release(TEXTENV* env);
// Setters answer the previous value.
uint32_t TextEnv_SetTextColor(TEXTENV* env, uint32_t color);
uint32_t TextEnv_SetBknColor(TEXTENV* env, uint32_t color);
int TextEnv_SetBknMode(TEXTENV* env, int mode);
int TextEnv_SetTextAlignment(TEXTENV* env, int flags);
int TextEnv_GetTextAlignment(const TEXTENV* env);
int TextEnv_SetLineGap(TEXTENV* env, int gap);
// Adds a reference to the new font before releasing the old one, so that
// setting the current font again keeps it alive.
ZP_FONT* TextEnv_SetTextFont(TEXTENV* env, ZP_FONT* font);
