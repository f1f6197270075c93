#pragma once
// Font objects: a reference-counted copy of a logical font, realised as a
// FreeType font on first use.
#include <cstdint>

#include "toolkit/graphic/font/logfont.h"

struct FreeTypeFont;

constexpr int32_t ZP_FONT_FLAG_INNER = 1;  // the engine's own: references are not counted

struct ZP_FONT {
  KX_LOGFONT logfont;
  FreeTypeFont* realised;  // owned; null until first use
  int32_t ref_count;
  int32_t flags;
};

// A copy of `logfont`, or the default logical font (height 12, weight 400,
// the service's default face) when it is null. Count 1; null when memory is short.
ZP_FONT* Font_Create(const KX_LOGFONT* logfont);
// Frees the realised font and the object; 1, 0 for null.
int Font_Delete(ZP_FONT* font);
// Inner fonts answer 1 and change nothing; others answer the new count.
int Font_AddRef(ZP_FONT* font);
// Deletes the object when the count falls to 0 or below.
int Font_Release(ZP_FONT* font);
int Font_IsInnerFont(const ZP_FONT* font);
// Returns the previous bit.
int Font_MarkInnerFont(ZP_FONT* font, int on);
KX_LOGFONT* Font_GetLogFont(ZP_FONT* font);

// Realises the object (starting FreeType on first use); 1, or 0.
int Font_FreeType_Create(ZP_FONT* font);
// The realised font, realising it on first use; null when that fails.
FreeTypeFont* Font_GetFreeTypeFont(ZP_FONT* font);
