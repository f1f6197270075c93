#pragma once
// The toolkit's own text-environment calls.
#include <cstdint>

struct TEXTENV;
struct ZP_FONT;
struct KX_LOGFONT;

// An environment of kind 1 with the font (a reference is added; null means
// the default font), colours, mode and flags | 0x80 (every such environment
// ends a line that does not fit with dots). Null when creation fails.
TEXTENV* create_textenv(ZP_FONT* font, uint32_t text_color, uint32_t bkn_color, int bkn_mode, int flags);
// The same with a new font object made from `logfont`; the environment holds
// its only reference. The caller keeps its logical font.
TEXTENV* create_textenv_ex(const KX_LOGFONT* logfont, uint32_t text_color, uint32_t bkn_color, int bkn_mode,
                           int flags);
// 0; null ignored.
int destroy_textenv(TEXTENV* env);
// Adds a reference and returns the same environment.
TEXTENV* clone_textenv(TEXTENV* env);
void set_textenv_linespace(TEXTENV* env, int gap);

struct KX_BITMAP;
struct KX_RECT;
struct KX_SIZE;

// UTF-8 text of exactly `length` bytes, sizes in logical units rounded up.
// 0, or 1 for a null or empty text, malformed UTF-8 or a failed measurement.
int get_single_line_text_extent(TEXTENV* env, const char* text, int length, KX_SIZE* size);
// size->x on entry: the width to wrap at (below 1 pixel: 300 pixels).
int get_multi_line_text_extent(TEXTENV* env, const char* text, int length, KX_SIZE* size);
// The rectangle is in bitmap pixels. 1 for a null bitmap or a text that
// cannot be converted or whose font cannot be prepared; else 0.
int draw_text_single_line(KX_BITMAP* bitmap, TEXTENV* env, const char* text, int length, const KX_RECT* rect);
int draw_text_multi_line(KX_BITMAP* bitmap, TEXTENV* env, const char* text, int length, const KX_RECT* rect);
// Where the first line breaks: *next points into `text` after the first line
// and a line end that follows it ("\n": kind 1, "\r\n": kind 2), or null when
// the whole text fits. size (available; width <= 0 means 300) and extent are
// logical. 0, or 1 on failure.
int get_single_line_text_extent_ex(TEXTENV* env, const char* text, int length, KX_SIZE* size, const char** next,
                                   KX_SIZE* extent, int* kind);
