#pragma once
// The static text (type 259): one line with an optional box and sunken
// frame; while it does not fit it scrolls a character step every 250 ms
// once it had the focus.
#include <cstdint>

#include "toolkit/graphic/geometry.h"
#include "toolkit/widget/widget.h"

constexpr int32_t TEXT_SCROLL_TIMER = 0xBF0002;
constexpr int32_t TEXT_SCROLL_PERIOD_MS = 250;

struct TEXT {
  WIDGET widget;
  char* content;          // owned; null: none
  int32_t scroll_offset;  // bytes; always at a character start
  int32_t format;         // text-environment format flags
};

WIDGET* create_text(int id, WIDGET* parent, const KX_RECT* rect, int visible, int attributes, const char* content);
int construct_text(TEXT* text, int id, WIDGET* parent, const KX_RECT* rect, int visible, int attributes);
// 1 for a null content; 1025 when the copy cannot be made; else 0.
int text_set_content(WIDGET* text, const char* content);
// 1 for a null buffer; else min(content length, length) bytes, no zero.
int text_get_content(WIDGET* text, char* buffer, int length);
int text_get_content_leng(WIDGET* text);
int text_set_align(WIDGET* text, int format);
