#pragma once
// Drawing helpers the main frame, its dialogs and the update prompt share.
#include <cstddef>

struct CANVAS;
struct RESOURCE;
struct KX_RECT;

// Draws a bitmap or canvas resource over rect (points), stretched when its
// pixels do not match the rectangle at the display scale. 1 when the
// resource holds no image.
int app_draw_resource(CANVAS* canvas, RESOURCE* resource, const KX_RECT* rect, int blend_mode);
// Text in the text environment "fonts"/font: one line, or wrapped over
// several. 1 without the environment or text.
int app_draw_text(CANVAS* canvas, const char* font, const char* text, const KX_RECT* rect, bool multi_line);
// The width in points that text takes in "fonts"/font on one line; 0 when it
// cannot be measured.
int app_text_width(const char* font, const char* text);
// Copies text into out (size bytes with the terminator), cut after the last
// whole UTF-8 character that fits.
void app_copy_cut_utf8(char* out, size_t size, const char* text);
