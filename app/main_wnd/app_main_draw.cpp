/*
 * Draws pictures and text for the main frame and its dialogs, measures text and cuts UTF-8 strings
 * to a buffer. Text environments are looked up by name on each call, so nothing is cached here,
 * and a missing resource only leaves its spot undrawn. Rectangles are in points; the picture path
 * converts them to pixels to choose or make a bitmap of the right size.
 */
#include "app/main_wnd/app_main_draw.h"

#include <cstring>

#include "toolkit/canvas/canvas.h"
#include "toolkit/eui/eui.h"
#include "toolkit/graphic/font/textenv.h"
#include "toolkit/graphic/bitmap/bitmap.h"
#include "toolkit/resource/resource.h"

int app_draw_resource(CANVAS* canvas, RESOURCE* resource, const KX_RECT* rect, int blend_mode) {
  int type = 0;
  void* object = get_resouece_data(resource, &type);
  KX_BITMAP* b = nullptr;
  if (type == RESOURCE_TYPE_BITMAP) b = static_cast<KX_BITMAP*>(object);
  if (type == RESOURCE_TYPE_CANVAS && object) b = get_canvas_bitmap(static_cast<CANVAS*>(object));
  if (!b || !canvas || !rect) return 1;
  // A widget's own canvas starts transparent and is composed over its parent
  // by its alpha: a draw that leaves the alpha untouched would add to the
  // parent's pixels instead of covering them.
  if (blend_mode == 7) blend_mode = 8;
  // The scale turns points into pixels: at scale 2 a 64 by 60 button needs a 128 by 120 bitmap,
  // and one of another size goes through a temporary stretched copy that is freed after blending.
  const int w = (rect->right - rect->left) * get_display_x_scale();
  const int h = (rect->bottom - rect->top) * get_display_y_scale();
  if (w <= 0 || h <= 0) return 1;
  if (b->width == w && b->height == h) return blend_bitmap_to_canvas(canvas, b, rect, nullptr, 255, blend_mode);
  KX_BITMAP* s = stretch_bitmap(b, w, h);
  if (!s) return 1;
  const int rc = blend_bitmap_to_canvas(canvas, s, rect, nullptr, 255, blend_mode);
  destroy_bitmap(s);
  return rc;
}

int app_draw_text(CANVAS* canvas, const char* font, const char* text, const KX_RECT* rect, bool multi_line) {
  auto* env = static_cast<TEXTENV*>(get_resouece_data(get_resource2("fonts", font), nullptr));
  if (!env || !text || !*text) return 1;
  const int n = static_cast<int>(std::strlen(text));
  return multi_line ? draw_multi_line_text(canvas, env, text, n, rect) : draw_single_line_text(canvas, env, text, n, rect);
}

void app_copy_cut_utf8(char* out, size_t size, const char* text) {
  if (!out || size == 0) return;
  size_t n = text ? std::strlen(text) : 0;
  if (n > size - 1) {
    // With size 8 and three 3-byte characters, n starts at 7, inside the third character (bytes 6
    // to 8), and steps back to 6, so two whole characters and the terminator are written.
    n = size - 1;
    // Back to the start of the character the cut falls in.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  if (n) std::memcpy(out, text, n);
  out[n] = 0;
}

int app_text_width(const char* font, const char* text) {
  auto* env = static_cast<TEXTENV*>(get_resouece_data(get_resource2("fonts", font), nullptr));
  KX_SIZE size{0, 0};
  if (!env || !text || !*text ||
      get_single_line_text_extent(env, text, static_cast<int>(std::strlen(text)), &size) != 0)
    return 0;
  return size.x;
}
