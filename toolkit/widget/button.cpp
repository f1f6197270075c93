/*
 * Builds the push button and the check box, two widgets that each own a heap copy of their face
 * text. The construct functions set up the widget and connect its destroy and render handlers; the
 * create functions allocate, construct, set the face and then see to the view. The render handlers
 * draw from the stored face and state, and the destroy handlers free the face. A check box changes
 * state in its click handler, which the space key reaches through shortcuts.
 */
#include "toolkit/widget/button.h"

#include <algorithm>
#include <cstring>

#include "runtime/common/errcode.h"
#include "runtime/common/mempool.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/eui/eui.h"
#include "toolkit/event/event.h"
#include "toolkit/graphic/pen_brush.h"
#include "toolkit/graphic/zeroed.h"
#include "toolkit/ios_interface/widget_view.h"
#include "toolkit/widget/container.h"

namespace {

constexpr int kStyle = 0x101;
constexpr int kKeyUp = 257;
constexpr int kKeyOther = 266;
constexpr int kSpace = 0x20;

BUTTON* as_button(WIDGET* w) { return reinterpret_cast<BUTTON*>(w); }
CHECKBOX* as_checkbox(WIDGET* w) { return reinterpret_cast<CHECKBOX*>(w); }

// A copy of text in a new block; null text gives null. false when short.
bool copy_of(const char* text, char** out) {
  *out = nullptr;
  if (!text) return true;
  const size_t n = std::strlen(text);
  // One byte more than the text in a zeroed block supplies the terminator.
  char* p = graphic_alloc_zeroed<char>(n + 1);
  if (!p) return false;
  std::memcpy(p, text, n);
  *out = p;
  return true;
}

// At most size - 1 bytes of text, never ending inside a character, and a
// zero.
void bounded_copy(const char* text, char* buffer, int size) {
  // text must not be null and size must be at least 1, which the callers check: a size of 0 would
  // turn size - 1 into a huge limit.
  size_t n = std::strlen(text);
  if (n > size_t(size - 1)) {
    // text[n] is the first byte left out. While it is a UTF-8 continuation byte, the cut moves
    // back: with "aé" (61 C3 A9) and size 3, n starts at 2, finds A9, drops to 1 and stops at C3,
    // so only "a" is copied.
    n = size_t(size - 1);
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(buffer, text, n);
  buffer[n] = 0;
}

int button_destroy(WIDGET* w, int, void*, int*) {
  kx_free(as_button(w)->face);
  as_button(w)->face = nullptr;
  return 0;
}

int button_render(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  const BUTTON* b = as_button(w);
  if (!is_widget_visible(w) || !b->face) return 0;
  KX_RECT c{};
  get_widget_client_rect(w, &c);
  // Leaves 2 units free on every side: a client area of 100 by 30 gives {2, 2, 98, 28}.
  const KX_RECT r{2, 2, c.right - 2, c.bottom - 2};
  return widget_draw_content(w->font, canvas, &r, b->face, 0xFF181818u, 1);
}

int checkbox_destroy(WIDGET* w, int, void*, int*) {
  kx_free(as_checkbox(w)->face);
  as_checkbox(w)->face = nullptr;
  return 0;
}

// A line of the box given in points, drawn in canvas pixels at the display
// scale. Axis lines are drawn from their lower end: drawn the other way
// round they would draw nothing, and the bevel is meant to show.
void box_line(CANVAS* canvas, const KX_PEN& pen, int x1, int y1, int x2, int y2) {
  // Callers give points and unscaled pens; all scaling happens here. At scale 2 the edge from (2,
  // 13) to (2, 2) is swapped and drawn from (4, 4) to (4, 26), while a slanted line is drawn four
  // times, at offsets 0 and 1 both ways.
  const int sx = get_display_x_scale(), sy = get_display_y_scale();
  KX_PEN wide = pen;
  wide.width = pen.width * std::max(sx, sy);
  if (x1 == x2 || y1 == y2) {
    if (x1 > x2) std::swap(x1, x2);
    if (y1 > y2) std::swap(y1, y2);
    draw_line(canvas, &wide, x1 * sx, y1 * sy, x2 * sx, y2 * sy);
    return;
  }
  // A slanted line is one pixel wide: drawn once per pixel of the scale.
  for (int dx = 0; dx < sx; ++dx)
    for (int dy = 0; dy < sy; ++dy) draw_line(canvas, &wide, x1 * sx + dx, y1 * sy + dy, x2 * sx + dx, y2 * sy + dy);
}

int checkbox_render(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  if (!is_widget_visible(w)) return 0;
  const CHECKBOX* cb = as_checkbox(w);
  KX_PEN pen{w->color, kStyle, 1};
  // The left and top edges take the widget's colour, the right and bottom ones light grey, with a
  // white line one point further out.
  box_line(canvas, pen, 2, 13, 2, 2);
  box_line(canvas, pen, 2, 2, 13, 2);
  pen.color = 0xFFD0D0D0u;
  box_line(canvas, pen, 13, 2, 13, 13);
  box_line(canvas, pen, 13, 13, 2, 13);
  pen.color = 0xFFFFFFFFu;
  box_line(canvas, pen, 1, 14, 14, 14);
  box_line(canvas, pen, 14, 14, 14, 1);
  KX_BRUSH brush{0xFFFFFFFFu, kStyle, nullptr};
  // When enabled, the field is white with a grey outline. When disabled, it is grey, and the
  // outline stays white because the pen still has the colour of the outer edge.
  if (is_widget_enable(w)) {
    pen.color = 0xFFD0D0D0u;
  } else {
    brush.color = 0xFFD0D0D0u;
  }
  const int sx = get_display_x_scale(), sy = get_display_y_scale();
  // Unlike box_line, this call takes canvas pixels, so the scale is applied here.
  draw_rectangle(canvas, &brush, &pen, 3 * sx, 3 * sy, 10 * sx, 10 * sy);
  if (cb->checked == 1) {
    const KX_PEN tick{w->color, kStyle, 2};
    // Three ticks, all running between (4, 7) and (11, 4), with their low points at y 11, 10 and
    // 9. Stacked, they make the mark thicker at the bend.
    const int pts[][4] = {{4, 7, 7, 11}, {7, 11, 11, 4}, {11, 4, 7, 10}, {7, 10, 4, 7}, {4, 7, 7, 9}, {7, 9, 11, 4}};
    for (const auto& p : pts) box_line(canvas, tick, p[0], p[1], p[2], p[3]);
  }
  if (cb->face) {
    KX_RECT c{};
    get_widget_client_rect(w, &c);
    // The text starts at 20, clear of the box, whose outermost line is at 14.
    const KX_RECT r{20, 0, c.right, c.bottom};
    widget_draw_content(w->font, canvas, &r, cb->face, w->color, 0);
  }
  return 0;
}

int checkbox_click(WIDGET* w, int, void*, int*) {
  CHECKBOX* cb = as_checkbox(w);
  // Any value but 1 counts as unchecked, so a stored 2 becomes 1 on the first click and 0 on the
  // second.
  cb->checked = cb->checked == 1 ? 0 : 1;
  update_widget(w);
  return 0;
}

}  // namespace

WIDGET* create_button(int id, WIDGET* parent, const KX_RECT* rect, int visible, int attributes, const char* face) {
  if (!rect) return nullptr;
  BUTTON* b = graphic_alloc_zeroed<BUTTON>();
  if (!b) return nullptr;
  construct_button(b, id, parent, rect, visible, attributes);
  // Has to follow construct_button, which sets face to null and would lose the copy. A failed copy
  // doesn't stop the creation: the button then has no face.
  button_set_face(&b->widget, face);
  if ((!parent || parent->view) && !(attributes & WIDGET_ATTR_NO_VIEW))
    b->widget.view = create_widget_view(&b->widget, parent ? parent->view : nullptr, rect, visible, attributes);
  // A parent that is a container measures its content again, so that it can grow around the
  // button.
  if (parent && (parent->attributes & WIDGET_ATTR_CONTAINER)) insert_sub_widget_pro(parent, &b->widget);
  return &b->widget;
}

int construct_button(BUTTON* b, int id, WIDGET* parent, const KX_RECT* rect, int visible, int attributes) {
  if (!b || !rect) return 1;
  construct_widget(&b->widget, id, parent, rect, visible, attributes, WIDGET_TYPE_WINDOW);
  connect_event(&b->widget, EVENT_DESTROY, nullptr, button_destroy, 1);
  set_widget_render_handler(&b->widget, button_render);
  b->face = nullptr;
  return 0;
}

int button_set_face(WIDGET* w, const char* face) {
  if (!w) return 1;
  BUTTON* b = as_button(w);
  char* copy = nullptr;
  // The copy is made before the old face is freed, so the button's own face may be passed in. If
  // the copy fails, the old face is dropped all the same.
  const bool ok = copy_of(face, &copy);
  kx_free(b->face);
  b->face = copy;
  update_widget(w);
  return ok ? 0 : kx::OUT_OF_MEMORY;
}

int button_get_face(WIDGET* w, char* buffer) {
  if (!w || !buffer) return 1;
  const char* face = as_button(w)->face;
  std::strcpy(buffer, face ? face : "");
  return 0;
}

int button_get_face(WIDGET* w, char* buffer, int size) {
  if (!w || !buffer || size < 1) return 1;
  const char* face = as_button(w)->face;
  bounded_copy(face ? face : "", buffer, size);
  return 0;
}

WIDGET* create_checkbox(int id, WIDGET* parent, const KX_RECT* rect, int visible, int attributes, const char* face) {
  if (!rect) return nullptr;
  CHECKBOX* cb = graphic_alloc_zeroed<CHECKBOX>();
  if (!cb) return nullptr;
  construct_checkbox(cb, id, parent, rect, visible, attributes);
  checkbox_set_face(&cb->widget, face);
  final_init_widget(&cb->widget, parent, rect, visible, attributes);
  return &cb->widget;
}

int construct_checkbox(CHECKBOX* cb, int id, WIDGET* parent, const KX_RECT* rect, int visible, int attributes) {
  if (!cb || !rect) return 1;
  construct_widget(&cb->widget, id, parent, rect, visible, attributes, WIDGET_TYPE_CHECKBOX);
  connect_event(&cb->widget, EVENT_DESTROY, nullptr, checkbox_destroy, 1);
  set_widget_render_handler(&cb->widget, checkbox_render);
  cb->checked = 0;
  cb->face = nullptr;
  connect_event(&cb->widget, EVENT_LCLICK, nullptr, checkbox_click, 1);
  // Both key events are turned into a click on the check box itself, so keyboard and pointer share
  // checkbox_click.
  regist_shortcut(&cb->widget, kKeyUp, 0, kSpace, &cb->widget, EVENT_LCLICK);
  regist_shortcut(&cb->widget, kKeyOther, 0, kSpace, &cb->widget, EVENT_LCLICK);
  return 0;
}

int checkbox_set_face(WIDGET* w, const char* face) {
  if (!w || !face) return 0;
  char* copy = nullptr;
  // Unlike button_set_face, a failed copy returns before anything is freed and the old face stays.
  if (!copy_of(face, &copy)) return kx::OUT_OF_MEMORY;
  kx_free(as_checkbox(w)->face);
  as_checkbox(w)->face = copy;
  return 0;
}

int checkbox_set_value(WIDGET* w, int state) {
  // Stores any state as given and, unlike checkbox_click, doesn't call update_widget.
  if (w) as_checkbox(w)->checked = state;
  return 0;
}

int checkbox_get_value(WIDGET* w) { return w ? as_checkbox(w)->checked : 0; }

int checkbox_get_face(WIDGET* w, char* buffer) {
  if (!w || !buffer || !as_checkbox(w)->face) return 1;
  std::strcpy(buffer, as_checkbox(w)->face);
  return 0;
}

int checkbox_get_face(WIDGET* w, char* buffer, int size) {
  if (!w || !buffer || size < 1 || !as_checkbox(w)->face) return 1;
  bounded_copy(as_checkbox(w)->face, buffer, size);
  return 0;
}
