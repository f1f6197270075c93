#pragma once
// Single- and multi-line text controls. There is no on-screen keyboard: the
// control that becomes first responder posts keyboard did-show and the one
// that resigns posts did-hide. Text arrives as UTF-8 from the input harness
// (or a backend) and goes to the first responder. A tap on a control makes
// it first responder. The controls draw nothing themselves: the views built
// on them draw their text. Text is wiped from memory when replaced or when
// the control goes; a secure control's text is never logged.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/view.h"

namespace plat {

class TextField;
class TextView;

// What a field asks and tells its delegate (answers default to yes).
class TextFieldDelegate {
 public:
  virtual ~TextFieldDelegate() = default;
  virtual bool textFieldShouldBeginEditing(TextField*) { return true; }
  virtual void textFieldDidBeginEditing(TextField*) {}
  virtual bool textFieldShouldReturn(TextField*) { return true; }
  virtual bool textFieldShouldEndEditing(TextField*) { return true; }
  virtual void textFieldDidEndEditing(TextField*) {}
  virtual bool textFieldShouldClear(TextField*) { return true; }
};

class TextViewDelegate {
 public:
  virtual ~TextViewDelegate() = default;
  virtual void textViewDidBeginEditing(TextView*) {}
  virtual void textViewDidEndEditing(TextView*) {}
};

// Return-key types as the platform numbers them (0 default ... 10).
constexpr int kReturnKeyDefault = 0;
constexpr int kReturnKeyLast = 10;
// The control event of a changed text.
constexpr uint32_t kControlEventEditingChanged = 0x20000;

class TextInput : public View {
 public:
  // The control that edits now, or null.
  static TextInput* first_responder();

  const std::string& text() const { return text_; }
  void set_text(std::string_view utf8);
  bool secure_text_entry() const { return secure_; }
  void set_secure_text_entry(bool on) { secure_ = on; }
  float font_size() const { return font_size_; }
  void set_font_size(float points) { font_size_ = points; }
  int text_alignment() const { return alignment_; }
  void set_text_alignment(int a) { alignment_ = a; }
  int autocorrection_type() const { return autocorrection_; }
  void set_autocorrection_type(int t) { autocorrection_ = t; }
  // What is shown: the text, or one bullet (U+2022) per character when secure.
  std::string display_text() const;

  bool is_first_responder() const { return first_responder() == this; }
  // Becoming first responder resigns the one before; false when refused.
  bool become_first_responder();
  bool resign_first_responder();

  // Typing into this control (the harness calls them on the first responder).
  virtual void insert_text(std::string_view utf8);
  void delete_backward();  // the last whole character
  virtual void insert_return() = 0;

  void touches_began(const TouchSet&, const TouchEvent&) override {}
  void touches_moved(const TouchSet&, const TouchEvent&) override {}
  void touches_ended(const TouchSet&, const TouchEvent&) override;
  void touches_cancelled(const TouchSet&, const TouchEvent&) override {}

 protected:
  explicit TextInput(Rect frame);
  ~TextInput() override;
  // Hooks of the two kinds of control.
  virtual bool should_begin() { return true; }
  virtual void did_begin() {}
  virtual bool should_end() { return true; }
  virtual void did_end() {}
  virtual void text_changed() {}
  void replace_text(std::string next);

 private:
  std::string text_;
  bool secure_ = false;
  float font_size_ = 17;
  int alignment_ = 0;
  int autocorrection_ = 0;
};

class TextField : public TextInput {
 public:
  using Action = std::function<void(TextField*)>;
  explicit TextField(Rect frame = {}) : TextInput(frame) {}

  TextFieldDelegate* delegate() const { return delegate_; }
  void set_delegate(TextFieldDelegate* d) { delegate_ = d; }  // not retained
  int return_key_type() const { return return_key_; }
  void set_return_key_type(int type) { return_key_ = type; }
  int border_style() const { return border_; }
  void set_border_style(int s) { border_ = s; }
  bool adjusts_font_size_to_fit() const { return adjusts_; }
  void set_adjusts_font_size_to_fit(bool on) { adjusts_ = on; }
  int content_vertical_alignment() const { return valign_; }
  void set_content_vertical_alignment(int a) { valign_ = a; }

  // Control-event targets: one action per (target, tag) and event mask;
  // adding the same pair again changes nothing.
  void add_target(const void* target, int tag, uint32_t events, Action action);
  void remove_targets(const void* target);

  // Asks the delegate; a yes leaves the text as it is (a field has one line).
  void insert_return() override;

 protected:
  ~TextField() override = default;
  bool should_begin() override;
  void did_begin() override;
  bool should_end() override;
  void did_end() override;
  void text_changed() override;

 private:
  struct Target {
    const void* target;
    int tag;
    uint32_t events;
    std::shared_ptr<Action> action;
  };
  TextFieldDelegate* delegate_ = nullptr;
  int return_key_ = kReturnKeyDefault;
  int border_ = 0;
  bool adjusts_ = false;
  int valign_ = 0;
  std::vector<Target> targets_;
};

class TextView : public TextInput {
 public:
  explicit TextView(Rect frame = {}) : TextInput(frame) {}
  TextViewDelegate* delegate() const { return delegate_; }
  void set_delegate(TextViewDelegate* d) { delegate_ = d; }  // not retained
  bool editable() const { return editable_; }
  void set_editable(bool on) { editable_ = on; }
  // A line break goes into the text.
  void insert_return() override { insert_text("\n"); }
  void insert_text(std::string_view utf8) override;

 protected:
  ~TextView() override = default;
  void did_begin() override;
  void did_end() override;

 private:
  TextViewDelegate* delegate_ = nullptr;
  bool editable_ = true;
};

}  // namespace plat
