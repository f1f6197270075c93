/*
 * Creates the platform controls behind an edit widget and works on them through untyped view
 * pointers. create_edit_view picks the single-line or multi-line class; the other functions take
 * the pointer back, find the class by dynamic_cast and leave a view of another class alone. Text
 * changes reach a field's handlers through its editing-changed targets, and uninit cuts the links
 * to the widget, the targets and the delegate before the view goes.
 */
#include "toolkit/ios_interface/edit_view.h"

#include <cstring>

#include "platform/notification.h"
#include "toolkit/ios_interface/view_controller.h"
#include "toolkit/widget/widget.h"

namespace {

constexpr float kEditFontSize = 20;

// The sides are subtracted in 64 bits because right - left of two ints can pass the int range.
plat::Rect frame_of(const KX_RECT* r) {
  return {float(r->left), float(r->top), float(int64_t(r->right) - r->left), float(int64_t(r->bottom) - r->top)};
}

plat::View* as_view(void* v) { return static_cast<plat::View*>(v); }

// Bytes of the text up to `length`, never ending inside a character.
size_t whole_characters(const std::string& s, size_t length) {
  if (length >= s.size()) return s.size();
  // s[cut] is the first byte left out; while it is a UTF-8 continuation byte, the cut moves back.
  // For the bytes 61 C3 A9 and length 2, s[2] is A9, so the cut falls to 1 and just the 61 is
  // kept.
  size_t cut = length;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace

TextFieldView::TextFieldView(plat::View* parent, const KX_RECT* rect, int visible, WIDGET* widget, int attr)
    : plat::TextField(frame_of(rect)), iWidget_(widget), iAttr_(attr) {
  IOSWidgetCommon::init(this, parent, visible);
  set_needs_display();
}

TextFieldView::~TextFieldView() {
  plat::NotificationCenter::default_center().remove_observers(this);
  iWidget_ = nullptr;
}

// Editing ends first, while the widget pointer, targets and delegate are still in place; the
// common teardown runs last.
void TextFieldView::uninit() {
  resign_first_responder();  // a field that goes ends its editing
  iWidget_ = nullptr;
  remove_targets(this);
  set_delegate(nullptr);
  IOSWidgetCommon::uninit(this);
}

void TextFieldView::setBeginHandler(WIDGET* edit) {
  if (edit && iBhandler_) iBhandler_(edit);
}

void TextFieldView::setReturnHandler(WIDGET* edit) {
  if (edit && iHandler_) iHandler_(edit);
}

void TextFieldView::editTextChangInEditing(plat::TextField* sender) {
  // The handler is this field's but the edit is the sender's; a null sender or one of another
  // class is ignored.
  if (auto* v = dynamic_cast<TextFieldView*>(sender)) setBeginHandler(v->getiEdit());
}

void TextFieldView::textFieldDidChange(plat::TextField*) {
  if (text_change_handler_) text_change_handler_(text().c_str(), text_change_user_data_);
}

void TextFieldView::draw(plat::DrawContext& ctx, const plat::Rect& dirty) {
  IOSWidgetCommon::drawInContext(ctx, dirty, iWidget_, layered_);
}

TextViewView::TextViewView(plat::View* parent, const KX_RECT* rect, int visible, WIDGET* widget, int attr)
    : plat::TextView(frame_of(rect)), iWidget_(widget), iAttr_(attr) {
  IOSWidgetCommon::init(this, parent, visible);
  set_needs_display();
}

TextViewView::~TextViewView() {
  plat::NotificationCenter::default_center().remove_observers(this);
  iWidget_ = nullptr;
}

void TextViewView::uninit() {
  resign_first_responder();
  iWidget_ = nullptr;
  set_delegate(nullptr);
  IOSWidgetCommon::uninit(this);
}

void TextViewView::draw(plat::DrawContext& ctx, const plat::Rect& dirty) {
  IOSWidgetCommon::drawInContext(ctx, dirty, iWidget_, layered_);
}

plat::TextInput* edit_view_control(void* view) {
  auto* v = as_view(view);
  if (auto* f = dynamic_cast<TextFieldView*>(v)) return f;
  if (auto* t = dynamic_cast<TextViewView*>(v)) return t;
  return nullptr;
}

void* create_edit_view(WIDGET* edit, void* parent_view, const KX_RECT* rect, int visible, int attributes,
                       int multiline, int secure, ViewController* delegate) {
  if (!rect) return nullptr;
  if (multiline) {
    auto* v = new TextViewView(as_view(parent_view), rect, visible, edit, attributes);
    v->set_secure_text_entry(secure != 0);
    v->set_editable(true);
    v->set_autocorrection_type(1);
    v->set_clips_to_bounds(true);
    v->set_text_alignment(0);
    v->set_font_size(kEditFontSize);
    v->set_delegate(delegate);
    return v;
  }
  auto* v = new TextFieldView(as_view(parent_view), rect, visible, edit, attributes);
  // The lambda holds a plain pointer to the field, so uninit must remove the targets before the
  // field is gone.
  v->add_target(v, 1, plat::kControlEventEditingChanged, [v](plat::TextField* s) { v->textFieldDidChange(s); });
  v->set_secure_text_entry(secure != 0);
  v->set_adjusts_font_size_to_fit(false);
  v->set_border_style(0);
  v->set_text_alignment(0);
  v->set_content_vertical_alignment(0);
  v->set_autocorrection_type(1);
  v->set_font_size(kEditFontSize);
  v->set_delegate(delegate);
  return v;
}

int edit_view_set_content(void* view, const char* text) {
  plat::TextInput* c = edit_view_control(view);
  if (c && text) c->set_text(text);
  return 0;
}

int edit_view_get_content(void* view, char* buffer, int length) {
  plat::TextInput* c = edit_view_control(view);
  if (!c || !buffer) return 0;
  // A length of zero or less copies nothing. The terminator goes to buffer[n] and n can equal
  // length, so the buffer needs length + 1 bytes.
  const size_t n = whole_characters(c->text(), length > 0 ? size_t(length) : 0);
  std::memcpy(buffer, c->text().data(), n);
  buffer[n] = 0;
  return 0;
}

int edit_set_show_keyboard(void* view, int show) {
  plat::TextInput* c = edit_view_control(view);
  if (!c) return 0;
  // Only the low byte counts: 1 shows the keyboard, 256 hides it.
  if (show & 0xFF)
    c->become_first_responder();
  else
    c->resign_first_responder();
  return 0;
}

int ios_edit_set_keyboard_return_type(void* view, int type) {
  auto* f = dynamic_cast<TextFieldView*>(as_view(view));
  // A type outside the platform's range becomes 0; a multi-line view is left as it is.
  if (f) f->set_return_key_type(type >= plat::kReturnKeyDefault && type <= plat::kReturnKeyLast ? type : 0);
  return 0;
}

// Although set as a begin handler, fn runs on editing-changed events. Returns 1 for anything but a
// single-line field.
int ios_set_edit_begin_handler(void* view, EDIT_HANDLER fn) {
  auto* f = dynamic_cast<TextFieldView*>(as_view(view));
  if (!f) return 1;
  f->setiBhandler(fn);
  f->add_target(f, 2, plat::kControlEventEditingChanged, [f](plat::TextField* s) { f->editTextChangInEditing(s); });
  return 0;
}

int ios_set_edit_return_handler(void* view, EDIT_HANDLER fn) {
  if (auto* f = dynamic_cast<TextFieldView*>(as_view(view))) {
    f->setiHandler(fn);
    return 0;
  }
  if (auto* t = dynamic_cast<TextViewView*>(as_view(view))) {
    t->setiHandler(fn);
    return 0;
  }
  return 1;
}
