#include "toolkit/widget/text.h"

#include <algorithm>
#include <cstring>

#include "runtime/common/errcode.h"
#include "runtime/common/mempool.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/eui/eui.h"
#include "toolkit/event/event.h"
#include "toolkit/graphic/font/logfont.h"
#include "toolkit/graphic/font/textenv.h"
#include "toolkit/graphic/pen_brush.h"
#include "toolkit/graphic/zeroed.h"
#include "toolkit/timer/timer.h"

namespace {

constexpr int kStyle = 0x101;
constexpr int32_t kNoBackground = 0x10;
constexpr int32_t kSunken = 0x20;
constexpr int kStep = 2;       // bytes, then on to the next character start
constexpr int kTailRoom = 30;  // points the rest must leave free to start over

TEXT* as_text(WIDGET* w) { return reinterpret_cast<TEXT*>(w); }

// The one-line width of text[0, length) in the widget's font (12-pixel
// "song" without one); -1 when it cannot be measured.
int width_of(WIDGET* w, const char* text, int length) {
  if (length < 1) return 0;
  KX_LOGFONT* temporary = w->font ? nullptr : create_logfont(12, 0, "song");
  const KX_LOGFONT* used = w->font ? w->font : temporary;
  TEXTENV* env = used ? create_textenv_ex(used, w->color, 0xFFFFFFFFu, 0, 0) : nullptr;
  KX_SIZE size{-1, 0};
  if (!env || get_single_line_text_extent(env, text, length, &size) != 0) size.x = -1;
  destroy_textenv(env);
  destroy_logfont(temporary);
  return size.x;
}

int text_destroy(WIDGET* w, int, void*, int*) {
  kx_free(as_text(w)->content);
  as_text(w)->content = nullptr;
  return 0;
}

int text_focus(WIDGET* w, int, void*, int*) {
  if (is_widget_focus(w)) add_timer(w, TEXT_SCROLL_TIMER, TEXT_SCROLL_PERIOD_MS);
  return 0;
}

int text_timer(WIDGET* w, int, void* param, int*) {
  if (event_value_of(param) != TEXT_SCROLL_TIMER) return 1;
  TEXT* t = as_text(w);
  const int length = t->content ? int(std::strlen(t->content)) : 0;
  if (length > 0) {
    KX_RECT c{};
    get_widget_client_rect(w, &c);
    const int whole = width_of(w, t->content, length);
    if (whole < c.right) return 0;  // it fits: nothing moves
    const int rest = width_of(w, t->content + t->scroll_offset, length - t->scroll_offset);
    if (rest + kTailRoom > c.right) {
      // A 2-byte step lands inside a 3-byte character: go on to the next
      // character start, so the rest is whole text that can be drawn.
      int next = std::min(t->scroll_offset + kStep, length);
      while (next < length && (static_cast<unsigned char>(t->content[next]) & 0xC0) == 0x80) ++next;
      t->scroll_offset = next;
    } else {
      t->scroll_offset = 0;
    }
    update_widget(w);
    return 0;
  }
  t->scroll_offset = 0;
  remove_timer(w, TEXT_SCROLL_TIMER);
  update_widget(w);
  return 0;
}

int text_render(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  if (!is_widget_visible(w)) return 0;
  const TEXT* t = as_text(w);
  KX_RECT c{};
  get_widget_client_rect(w, &c);
  // The box and frame are drawn in canvas pixels over the whole widget.
  const int wd = c.right * get_display_x_scale(), h = c.bottom * get_display_y_scale();
  KX_PEN pen{w->color, kStyle, 1};
  const KX_BRUSH brush{w->background_color, kStyle, nullptr};
  if (!(w->attributes & kNoBackground)) draw_rectangle(canvas, &brush, &pen, 0, 0, wd, h);
  if (w->attributes & kSunken) {
    // Dark above and left, light below and right, a grey ring inside: the
    // frame's lines lie on the canvas and run from their lower end (a line
    // drawn the other way round draws nothing).
    pen.color = 0xFF000000u;
    draw_line(canvas, &pen, 0, 0, 0, h);
    draw_line(canvas, &pen, 0, 0, wd, 0);
    pen.color = 0xFFFFFFFFu;
    draw_line(canvas, &pen, wd - 1, 0, wd - 1, h);
    draw_line(canvas, &pen, 0, h - 1, wd, h - 1);
    pen.color = 0xFFD0D0D0u;
    draw_line(canvas, &pen, 1, 1, 1, h - 1);
    draw_line(canvas, &pen, 1, 1, wd - 1, 1);
    draw_line(canvas, &pen, wd - 2, 1, wd - 2, h - 1);
    draw_line(canvas, &pen, 1, h - 2, wd - 1, h - 2);
  }
  if (t->content && t->content[t->scroll_offset]) {
    const KX_RECT r{2, 2, c.right - 2, c.bottom - 2};
    widget_draw_content(w->font, canvas, &r, t->content + t->scroll_offset, w->color, t->format);
  }
  return 0;
}

}  // namespace

WIDGET* create_text(int id, WIDGET* parent, const KX_RECT* rect, int visible, int attributes, const char* content) {
  if (!rect) return nullptr;
  TEXT* t = graphic_alloc_zeroed<TEXT>();
  if (!t) return nullptr;
  construct_text(t, id, parent, rect, visible, attributes);
  text_set_content(&t->widget, content);
  final_init_widget(&t->widget, parent, rect, visible, attributes);
  return &t->widget;
}

int construct_text(TEXT* t, int id, WIDGET* parent, const KX_RECT* rect, int visible, int attributes) {
  if (!t || !rect) return 1;
  construct_widget(&t->widget, id, parent, rect, visible, attributes, WIDGET_TYPE_STATIC);
  connect_event(&t->widget, EVENT_DESTROY, nullptr, text_destroy, 1);
  connect_event(&t->widget, EVENT_SET_FOCUS, nullptr, text_focus, 1);
  connect_event(&t->widget, EVENT_TIMER, nullptr, text_timer, 0);
  set_widget_render_handler(&t->widget, text_render);
  t->content = nullptr;
  t->scroll_offset = 0;
  t->format = 0;
  return 0;
}

int text_set_content(WIDGET* w, const char* content) {
  if (!w || !content) return 1;
  const size_t n = std::strlen(content);
  char* copy = graphic_alloc_zeroed<char>(n + 1);
  if (!copy) return kx::OUT_OF_MEMORY;
  std::memcpy(copy, content, n);
  kx_free(as_text(w)->content);
  as_text(w)->content = copy;
  as_text(w)->scroll_offset = 0;
  return 0;
}

int text_get_content(WIDGET* w, char* buffer, int length) {
  if (!w || !buffer) return 1;
  const char* c = as_text(w)->content;
  const size_t n = c ? std::min(std::strlen(c), size_t(std::max(length, 0))) : 0;
  if (n) std::memcpy(buffer, c, n);
  return 0;
}

int text_get_content_leng(WIDGET* w) {
  if (!w) return -1;
  return as_text(w)->content ? int(std::strlen(as_text(w)->content)) : 0;
}

int text_set_align(WIDGET* w, int format) {
  if (!w) return 1;
  as_text(w)->format = format;
  return 0;
}
