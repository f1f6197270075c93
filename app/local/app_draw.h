#pragma once
// Drawing helpers of the local and Wi-Fi windows: images and text
// environments looked up in the resource tree by their path of names.
#include <cstdint>

struct CANVAS;
struct RESOURCE;
struct KX_RECT;

// The image at rect (logical points); tiled over the rectangle when `fill` is
// set, else drawn from its top-left. 1 when the resource is missing.
int app_draw_image(CANVAS* canvas, RESOURCE* image, const KX_RECT* rect, bool fill = false);
// One line in the text environment "fonts"/font; the default font when the
// bundle has none of that name.
int app_draw_text(CANVAS* canvas, const char* font, const char* text, const KX_RECT* rect);
// The width in points that the text takes in the font.
int app_text_width(const char* font, const char* text, int length);
