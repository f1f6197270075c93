/*
 * Draws a resource image or one line of text onto a canvas, picking the drawing call by the type
 * that the resource lookup reports. The looked-up object is cast after that type has been
 * compared, so another kind of resource is refused instead of misread. Without a text environment,
 * text goes through the widget drawing and its width becomes an estimate.
 */
#include "app/local/app_draw.h"

#include <cstring>

#include "toolkit/canvas/canvas.h"
#include "toolkit/graphic/font/textenv.h"
#include "toolkit/resource/resource.h"
#include "toolkit/widget/widget.h"

namespace {

TEXTENV* font_env(const char* font) {
  int type = 0;
  void* object = get_resouece_data(get_resource2("fonts", font), &type);
  return object && type == RESOURCE_TYPE_TEXTENV ? static_cast<TEXTENV*>(object) : nullptr;
}

}  // namespace

int app_draw_image(CANVAS* canvas, RESOURCE* image, const KX_RECT* rect, bool fill) {
  int type = 0;
  void* object = get_resouece_data(image, &type);
  if (!canvas || !object || !rect) return 1;
  if (type == RESOURCE_TYPE_CANVAS) {
    auto* src = static_cast<CANVAS*>(object);
    return fill ? blend_fill_canvas(canvas, src, rect, nullptr, 255, 7) : blend_canvas(canvas, src, rect, nullptr, 255, 7);
  }
  if (type == RESOURCE_TYPE_BITMAP) {
    auto* src = static_cast<KX_BITMAP*>(object);
    return fill ? blend_fill_bitmap_to_canvas(canvas, src, rect, nullptr, 255, 7)
                : blend_bitmap_to_canvas(canvas, src, rect, nullptr, 255, 7);
  }
  return 1;
}

int app_draw_text(CANVAS* canvas, const char* font, const char* text, const KX_RECT* rect) {
  if (!canvas || !text || !*text || !rect) return 1;
  if (TEXTENV* env = font_env(font))
    return draw_single_line_text(canvas, env, text, static_cast<int>(std::strlen(text)), rect);
  return widget_draw_content(nullptr, canvas, rect, text, 0xFF000000u, 0);
}

int app_text_width(const char* font, const char* text, int length) {
  TEXTENV* env = font_env(font);
  KX_SIZE size{0, 0};
  // The estimate is 8 points per byte: 5 bytes give 40, and a length of 0 gives 0.
  if (!env || !text || length <= 0 || get_single_line_text_extent(env, text, length, &size) != 0) return length * 8;
  return size.x;
}
