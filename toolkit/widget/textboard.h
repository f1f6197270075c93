#pragma once
// The text board: a scroll container whose only child is a board widget
// (type 282) holding a long text wrapped to the container's width, with
// 8-point margins left and right. The text is kept as a block of every line
// but the last, and the last line.
#include <cstdint>

#include "runtime/common/list.h"
#include "toolkit/graphic/geometry.h"
#include "toolkit/widget/widget.h"

struct TEXTENV;
struct ZP_FONT;
struct KX_LOGFONT;

struct BOARD_ITEM {
  KX_LOGFONT* logfont;  // owned, may be null
  ZP_FONT* font;        // one reference, may be null
  TEXTENV* env;         // one reference
  int32_t attributes[4];
  KX_RECT rect;  // board coordinates
  char* text;    // owned UTF-8 copy
};

struct BOARD {
  WIDGET widget;   // first, so every widget call works on a board
  tagLIST* items;  // of BOARD_ITEM, in drawing order
};

// Attributes come before visible here; the board inside is always visible.
WIDGET* create_textboard(int id, WIDGET* parent, const KX_RECT* rect, int attributes, int visible);
WIDGET* create_board(int id, WIDGET* parent, const KX_RECT* rect, int attributes, int visible);
// 0; -1 for a null board or text, a first child that is not a board or an
// environment that cannot be referenced; 1025 when memory runs out, also
// while the text is being laid out (the board then shows what was made).
int set_textboard_content(WIDGET* textboard, const char* text, TEXTENV* env);
int set_textboard_vertical_scrollbar_visible(WIDGET* textboard, int flag);
int set_textboard_horizon_scrollbar_visible(WIDGET* textboard, int flag);
int set_textboard_always_bounce_vertical(WIDGET* textboard, int flag);

// Test-only: the board's allocations go through fn (null restores kx_malloc),
// so a test can run the layout out of memory.
using BOARD_ALLOC = void* (*)(uint32_t bytes);
void set_board_allocator_for_test(BOARD_ALLOC fn);
