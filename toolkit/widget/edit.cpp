/*
 * Creates single-line and multi-line text inputs whose text lives in a platform control, and
 * paints that text onto the widget's own canvas. Both public creators run through one helper,
 * which allocates the record, constructs it, makes the view and then fills it, because the text
 * has nowhere to go before a view exists. Around the loss of a view, edit_keep_content copies the
 * text into the record and edit_rebuild_view moves it into the new control, so the copy must be
 * taken while the old control is still there. The setters at the end pass their values to the
 * widget's view.
 */
#include "toolkit/widget/edit.h"

#include <cstring>
#include <string>

#include "runtime/common/mempool.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/eui/eui.h"
#include "toolkit/event/event.h"
#include "toolkit/graphic/font/logfont.h"
#include "toolkit/graphic/font/textenv.h"
#include "toolkit/graphic/pen_brush.h"
#include "toolkit/graphic/zeroed.h"
#include "toolkit/ios_interface/vellmar_delegate.h"
#include "toolkit/widget/container.h"

namespace {

constexpr uint32_t kFieldColor = 0xFFFFFFFFu;
constexpr uint32_t kBorderColor = 0xFF8D91A6u;
constexpr int kStyle = 0x101;
constexpr int kAlignTop = 0x04;  // text alignment: lines from the top, left

// The white field with its border, then the control's text on it (bullets
// for a secure one) in the default face.
int edit_render(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  KX_RECT client{};
  get_widget_client_rect(w, &client);
  const KX_BRUSH brush{kFieldColor, kStyle, nullptr};
  const KX_PEN pen{kBorderColor, kStyle, 1};
  // Canvas pixels: the field covers the whole widget at any display scale.
  draw_rectangle(canvas, &brush, &pen, 0, 0, client.right * get_display_x_scale(),
                 client.bottom * get_display_y_scale());
  edit_draw_text(w, canvas);
  return 0;
}

EDIT* as_edit(WIDGET* w) { return reinterpret_cast<EDIT*>(w); }

// Frees the kept text, the one allocation the record owns beside itself; the record is not freed
// here. In a field whose view was never dropped, kept is still null.
int edit_destroy(WIDGET* w, int, void*, int*) {
  kx_free(as_edit(w)->kept);
  as_edit(w)->kept = nullptr;
  return 0;
}

void* make_view(WIDGET* w, void* parent_view, const KX_RECT* rect, int visible, int attributes, int multiline) {
  // The delegate supplies the controller for the new control; without one a null controller is
  // passed on. One bit of the secure mask is enough to choose 2: attributes 0x02 gives 2, while
  // 0x01 lies outside 0x10E and gives 0.
  VellmarDelegate* d = VellmarDelegate::from(get_module_custom_data());
  return create_edit_view(w, parent_view, rect, visible, attributes, multiline,
                          (attributes & EDIT_ATTR_SECURE_MASK) ? 2 : 0, d ? d->controller() : nullptr);
}

WIDGET* create(int id, WIDGET* parent, const KX_RECT* rect, int visible, int attributes, const char* text,
               int multiline) {
  void* custom = get_module_custom_data();
  // Refused before anything is allocated, so there is nothing to undo.
  if (!custom || !rect) return nullptr;
  EDIT* e = graphic_alloc_zeroed<EDIT>();
  if (!e) return nullptr;
  construct_edit(e, id, parent, rect, visible, attributes);
  e->multiline = multiline;
  // A view is made now for an edit without a parent or under a parent that has its own view,
  // unless the attributes forbid it. Otherwise the view stays null, and the initial text, which
  // needs a control, is not applied.
  if ((!parent || parent->view) && !(attributes & WIDGET_ATTR_NO_VIEW))
    e->widget.view = make_view(&e->widget, parent ? parent->view : nullptr, rect, visible, attributes, multiline);
  if (e->widget.view && text) edit_view_set_content(e->widget.view, text);
  // Like every child, it grows a container it is put in.
  if (parent && (parent->attributes & WIDGET_ATTR_CONTAINER)) insert_sub_widget_pro(parent, &e->widget);
  return &e->widget;
}

}  // namespace

WIDGET* create_edit(int id, WIDGET* parent, const KX_RECT* rect, int visible, int attributes, const char* text) {
  return create(id, parent, rect, visible, attributes, text, 0);
}

WIDGET* create_multiline_edit(int id, WIDGET* parent, const KX_RECT* rect, int visible, int attributes,
                              const char* text) {
  return create(id, parent, rect, visible, attributes, text, 1);
}

// Makes no view and leaves multiline and kept as they are, so the caller must hand in a zeroed
// record: both the destroy handler and edit_keep_content pass kept to kx_free.
int construct_edit(EDIT* e, int id, WIDGET* parent, const KX_RECT* rect, int visible, int attributes) {
  if (!e || !rect) return 1;
  construct_widget(&e->widget, id, parent, rect, visible, attributes, WIDGET_TYPE_EDIT);
  connect_event(&e->widget, EVENT_DESTROY, nullptr, edit_destroy, 1);
  set_widget_render_handler(&e->widget, edit_render);
  set_widget_visible(&e->widget, visible);
  return 0;
}

void edit_keep_content(WIDGET* edit) {
  plat::TextInput* control = edit ? edit_view_control(edit->view) : nullptr;
  if (!control) return;
  const std::string& text = control->text();
  // The new copy is complete before the old one is freed, so a failed allocation leaves the
  // earlier kept text in place. The extra byte is the closing zero: "abc" takes 4 bytes.
  char* copy = graphic_alloc_zeroed<char>(text.size() + 1);
  if (!copy) return;
  std::memcpy(copy, text.c_str(), text.size() + 1);
  kx_free(as_edit(edit)->kept);
  as_edit(edit)->kept = copy;
}

void* edit_rebuild_view(WIDGET* edit, void* parent_view, const KX_RECT* rect) {
  if (!edit || !rect) return nullptr;
  EDIT* e = as_edit(edit);
  void* view = make_view(edit, parent_view, rect, edit->visible, edit->attributes, e->multiline);
  if (view && e->kept) edit_view_set_content(view, e->kept);
  // The kept copy serves one rebuild and is released whether or not a view came back. The view is
  // only returned here, so the caller has to put it in the widget.
  kx_free(e->kept);
  e->kept = nullptr;
  return view;
}

int edit_draw_text(WIDGET* edit, CANVAS* canvas) {
  plat::TextInput* control = edit ? edit_view_control(edit->view) : nullptr;
  if (!control || !canvas) return 1;
  // An empty field counts as drawn, and no font is made for it.
  if (control->text().empty()) return 0;
  KX_RECT client{};
  get_widget_client_rect(edit, &client);
  const std::string shown = control->display_text();
  // The control's font size is in points; fonts are made in pixels.
  KX_LOGFONT* font = create_logfont(int(control->font_size() * get_display_y_scale()), 0, "Helvetica");
  if (!font) return 1;
  int result = 0;
  // Both branches keep 4 free at the left and right, so a client width of 200 gives text from 4 to
  // 196; only the multi-line one also keeps 4 at the top. Neither returns early, so the font is
  // released after both.
  if (as_edit(edit)->multiline) {
    // A text view wraps its text at its width and starts at its top.
    const KX_RECT r{4, 4, client.right - 4, client.bottom};
    TEXTENV* env = create_textenv_ex(font, 0xFF000000u, 0xFFFFFFFFu, 0, kAlignTop);
    if (env) {
      draw_multi_line_text(canvas, env, shown.c_str(), int(shown.size()), &r, 0);
      destroy_textenv(env);
    }
    result = env ? 0 : 1;
  } else {
    const KX_RECT r{4, 0, client.right - 4, client.bottom};
    result = widget_draw_content(font, canvas, &r, shown.c_str(), 0xFF000000u, 0);
  }
  destroy_logfont(font);
  return result;
}

int edit_set_content(WIDGET* edit, const char* text) {
  // A null text leaves the control as it is, and the answer is 0 either way.
  if (edit && text) edit_view_set_content(edit->view, text);
  return 0;
}

int edit_get_content(WIDGET* edit, char* buffer, int length) {
  if (edit && buffer) edit_view_get_content(edit->view, buffer, length);
  return 0;
}

int edit_set_auto_show_keyborad(WIDGET* edit, int show) {
  if (edit) edit_set_show_keyboard(edit->view, show);
  return 0;
}

int edit_set_keyborad_return_type(WIDGET* edit, int type) {
  if (edit) ios_edit_set_keyboard_return_type(edit->view, type);
  return 0;
}

int edit_set_begin_handler(WIDGET* edit, EDIT_HANDLER fn) {
  if (edit) ios_set_edit_begin_handler(edit->view, fn);
  return 0;
}

int edit_set_return_handler(WIDGET* edit, EDIT_HANDLER fn) {
  if (edit) ios_set_edit_return_handler(edit->view, fn);
  return 0;
}
