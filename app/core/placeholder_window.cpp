/*
 * Builds a plain window with a dark background and one text line, sized 320 by 480 or, in
 * landscape, 480 by 320.
 */
#include "app/core/placeholder_window.h"

#include "toolkit/canvas/canvas.h"
#include "toolkit/eui/eui_rect.h"
#include "toolkit/widget/text.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"

namespace {

int paint_background(WIDGET*, CANVAS* canvas, KX_RECT* dirty) {
  fill_canvas(canvas, 0xFF1E2A38u, dirty);
  return 0;
}

}  // namespace

WINDOW* app_placeholder_window_create(int id, const char* name, bool landscape) {
  KX_RECT r;
  set_rect(&r, 0, 0, landscape ? 480 : 320, landscape ? 320 : 480);
  WINDOW* w = create_window(id, &r, 1, 0);
  if (!w) return nullptr;
  set_window_render_handler(w, paint_background);
  KX_RECT t;
  set_rect(&t, 10, landscape ? 140 : 220, landscape ? 470 : 310, landscape ? 180 : 260);
  // The label takes id + 1, so callers must leave that id free.
  create_text(id + 1, &w->widget, &t, 1, 0, name);
  return w;
}

// Clears the caller's pointer, which makes a second call harmless.
void app_placeholder_window_destroy(WINDOW*& window) {
  if (window) destroy_window(window);
  window = nullptr;
}
