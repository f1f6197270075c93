#pragma once
// The graphic library's entry points over fonts, text environments and the
// engine's start and stop.
#include <cstdint>

struct ZP_FONT;
struct TEXTENV;
struct KX_LOGFONT;
struct KX_RECT;
struct KX_MASK;

struct GraphicHint {
  const KX_RECT* clip;  // target-bitmap coordinates; null = the whole bitmap
  const KX_MASK* mask;
  const KX_RECT* mask_rect;
  int32_t mask_mode;
};

// Starts the text engine and makes the default hint when the library is not
// running; 0.
int ZP_InitGraphicLib(const void* settings);
// 0 when it was running, else -1.
int ZP_UnInitGraphicLib();
const GraphicHint* ZP_DefaultGraphicHint();
// Answers the previous flag. While it is 0 no font can be prepared.
int ZP_SetFreeTypeEnabled(int flag);

ZP_FONT* ZP_CreateFont(const KX_LOGFONT* logfont);
int ZP_AddRefFont(ZP_FONT* font);
int ZP_ReleaseFont(ZP_FONT* font);
// Copies the default font's face name into `capacity` units: 0 (buffer
// untouched) when the name needs `capacity` units or more, else 1.
int ZP_GetDefaultFaceName(char16_t* buffer, int capacity);

TEXTENV* ZP_CreateTextEnv2(int kind);
int ZP_AddRefTextEnv(TEXTENV* env);
int ZP_ReleaseTextEnv(TEXTENV* env);
// 0 for a null environment; otherwise the previous value.
uint32_t ZP_SetTextColor(TEXTENV* env, uint32_t color);
uint32_t ZP_SetBknColor(TEXTENV* env, uint32_t color);
int ZP_SetBknMode(TEXTENV* env, int mode);
ZP_FONT* ZP_SetTextFont(TEXTENV* env, ZP_FONT* font);
int ZP_SetTextAlignment(TEXTENV* env, int flags);
int ZP_GetTextAlignment(const TEXTENV* env);
int ZP_SetLineGap(TEXTENV* env, int gap);

struct KX_BITMAP;
struct KX_SIZE;

// out = the hint's clip cut to the bitmap, or the whole bitmap without one.
void __ZP_GetHintClipRect(const GraphicHint* hint, KX_RECT* out, const KX_BITMAP* bitmap);
// Draw through the painter into a view of the hint's clip; 0 for a null
// argument or a clip outside the bitmap, else the painter's result.
int ZP_DrawSinglelineText(TEXTENV* env, KX_BITMAP* bitmap, const char16_t* text, int count, const KX_RECT* rect,
                          int flags, const GraphicHint* hint);
int ZP_DrawMultilineText(TEXTENV* env, KX_BITMAP* bitmap, const char16_t* text, int count, const KX_RECT* rect,
                         int flags, const GraphicHint* hint);
int ZP_GetSinglelineTextExtent(TEXTENV* env, const char16_t* text, int count, KX_SIZE* size);
int ZP_GetMultilineTextExtent(TEXTENV* env, const char16_t* text, int count, int width, KX_SIZE* size);
// 0 when env, size, break or extent is null; else the painter's answer.
int ZP_GetSinglelineTextExtentEx(TEXTENV* env, const char16_t* text, int count, int width, const KX_SIZE* size,
                                 int* break_out, KX_SIZE* extent);
