/*
 * Keeps one text control at a time as first responder and edits its UTF-8 text. A tap asks the
 * control's hooks, makes the previous holder resign, then tells the delegate and posts the
 * keyboard notification. Typed text is checked, built into a new string and swapped in by
 * replace_text, which wipes the old bytes and marks the view for redraw; text_changed then runs
 * the field's actions. The shared pointer to the first responder holds no reference, so the
 * destructor has to clear it.
 */
#include "platform/text_input.h"

#include <algorithm>

#include "platform/notification.h"

namespace plat {

namespace {

TextInput* g_first = nullptr;

// Overwrites the bytes before they are released, so no copy of typed text
// (a password among them) stays behind in freed memory.
void wipe(std::string& s) {
  // Writing through volatile stops the compiler from dropping stores to a buffer that is about to
  // be freed.
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
  s.shrink_to_fit();
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: 0xE2 >> 4 is 14, so three bytes. A stray
    // continuation byte such as 0x80 matches no case, gives 0 and is refused.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

}  // namespace

TextInput* TextInput::first_responder() { return g_first; }

TextInput::TextInput(Rect frame) : View(frame) {}

TextInput::~TextInput() {
  if (g_first == this) {
    g_first = nullptr;
    NotificationCenter::default_center().post(kKeyboardDidHideNotification, this);
  }
  wipe(text_);
}

void TextInput::replace_text(std::string next) {
  wipe(text_);
  text_ = std::move(next);
  set_needs_display();
}

// Unlike typing, this does not call text_changed, so a field's actions do not run for text set by
// code.
void TextInput::set_text(std::string_view utf8) {
  if (!valid_utf8(utf8)) return;
  replace_text(std::string(utf8));
}

std::string TextInput::display_text() const {
  if (!secure_) return text_;
  std::string out;
  for (unsigned char c : text_)
    if ((c & 0xC0) != 0x80) out += "\xE2\x80\xA2";
  return out;
}

bool TextInput::become_first_responder() {
  if (g_first == this) return true;
  // The hooks run delegate code that may drop the last outside reference; this one keeps the
  // control alive until the return.
  Ref<TextInput> keep(this);
  if (!should_begin()) return false;
  if (g_first && !g_first->resign_first_responder()) return false;
  g_first = this;
  did_begin();
  // did_begin may already have resigned or passed the focus on, so the holder is checked again
  // before did-show is posted.
  if (g_first == this) NotificationCenter::default_center().post(kKeyboardDidShowNotification, this);
  return g_first == this;
}

bool TextInput::resign_first_responder() {
  if (g_first != this) return true;
  Ref<TextInput> keep(this);
  if (!should_end()) return false;
  // Cleared before did_end, so a delegate that calls resign again returns at the first check
  // instead of recursing.
  g_first = nullptr;
  did_end();
  NotificationCenter::default_center().post(kKeyboardDidHideNotification, this);
  return true;
}

void TextInput::insert_text(std::string_view utf8) {
  if (utf8.empty() || !valid_utf8(utf8)) return;
  // Appending to text_ in place could reallocate and free the old buffer unwiped, so the joined
  // text is built apart.
  std::string next;
  next.reserve(text_.size() + utf8.size());
  next.append(text_).append(utf8);
  replace_text(std::move(next));
  text_changed();
}

void TextInput::delete_backward() {
  if (text_.empty()) return;
  // Steps back over continuation bytes to the lead byte: for "a" plus a three-byte character, cut
  // goes from 3 to 1 and "a" remains.
  size_t cut = text_.size() - 1;
  while (cut > 0 && (static_cast<unsigned char>(text_[cut]) & 0xC0) == 0x80) --cut;
  replace_text(text_.substr(0, cut));
  text_changed();
}

void TextInput::touches_ended(const TouchSet&, const TouchEvent&) {
  if (user_interaction_enabled()) become_first_responder();
}

void TextField::add_target(const void* target, int tag, uint32_t events, Action action) {
  for (const Target& t : targets_)
    if (t.target == target && t.tag == tag && t.events == events) return;
  targets_.push_back({target, tag, events, std::make_shared<Action>(std::move(action))});
}

void TextField::remove_targets(const void* target) {
  targets_.erase(std::remove_if(targets_.begin(), targets_.end(), [target](const Target& t) { return t.target == target; }),
                 targets_.end());
}

void TextField::insert_return() {
  Ref<TextField> keep(this);
  if (delegate_) delegate_->textFieldShouldReturn(this);
}

bool TextField::should_begin() { return !delegate_ || delegate_->textFieldShouldBeginEditing(this); }
void TextField::did_begin() {
  if (delegate_) delegate_->textFieldDidBeginEditing(this);
}
bool TextField::should_end() { return !delegate_ || delegate_->textFieldShouldEndEditing(this); }
void TextField::did_end() {
  if (delegate_) delegate_->textFieldDidEndEditing(this);
}

void TextField::text_changed() {
  Ref<TextField> keep(this);
  // Actions may add or remove targets: run a copy.
  std::vector<std::shared_ptr<Action>> run;
  // The shared pointers keep a callable alive even if an earlier action removes its target; it
  // still runs this time.
  for (const Target& t : targets_)
    if (t.events & kControlEventEditingChanged) run.push_back(t.action);
  for (auto& a : run) (*a)(this);
}

void TextView::insert_text(std::string_view utf8) {
  if (editable_) TextInput::insert_text(utf8);
}

void TextView::did_begin() {
  if (delegate_) delegate_->textViewDidBeginEditing(this);
}
void TextView::did_end() {
  if (delegate_) delegate_->textViewDidEndEditing(this);
}

}  // namespace plat
