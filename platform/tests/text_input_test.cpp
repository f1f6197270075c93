/*
 * Drives a text field and a text view with a simulated keyboard and checks which callbacks fire
 * and in what order. Delegate calls and keyboard notifications go into one log, rec.calls, so a
 * single vector comparison proves their relative order. Tests clear that log between steps so that
 * each comparison covers just the last step. At most one control is the first responder, and that
 * state outlives a test, so TearDown has to give it up.
 */
#include "platform/text_input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/input.h"
#include "platform/notification.h"

namespace text_input_test {

using plat::Ref;
using plat::TextField;
using plat::TextInput;
using plat::TextView;

// Notes every delegate call; can refuse to begin.
class Recorder : public plat::TextFieldDelegate, public plat::TextViewDelegate {
 public:
  std::vector<std::string> calls;
  bool allow_begin = true;
  // The comma expression logs the question first, so a refused attempt is recorded too.
  bool textFieldShouldBeginEditing(TextField*) override { return calls.push_back("should-begin"), allow_begin; }
  void textFieldDidBeginEditing(TextField*) override { calls.push_back("did-begin"); }
  bool textFieldShouldReturn(TextField* f) override {
    calls.push_back("should-return");
    // Resigning inside the callback is what puts "did-end" and "hide" after "should-return" in the
    // log.
    f->resign_first_responder();
    return true;
  }
  void textFieldDidEndEditing(TextField*) override { calls.push_back("did-end"); }
  void textViewDidBeginEditing(TextView*) override { calls.push_back("view-begin"); }
  void textViewDidEndEditing(TextView*) override { calls.push_back("view-end"); }
};

class TextInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& c = plat::NotificationCenter::default_center();
    // Registered under this, the key that TearDown uses to remove both observers. The log entry is
    // "show field" only when the notification's object is the field; for the view it is plain
    // "show".
    c.add_observer(this, plat::kKeyboardDidShowNotification, nullptr,
                   [this](const plat::Notification& n) { rec.calls.push_back(n.object == field.get() ? "show field" : "show"); });
    c.add_observer(this, plat::kKeyboardDidHideNotification, nullptr,
                   [this](const plat::Notification&) { rec.calls.push_back("hide"); });
    field = Ref<TextField>::adopt(new TextField({0, 0, 100, 30}));
    view = Ref<TextView>::adopt(new TextView({0, 40, 100, 100}));
    field->set_delegate(&rec);
    view->set_delegate(&rec);
  }
  void TearDown() override {
    // Resign while the recorder and observers still exist, then remove the observers, whose
    // lambdas hold this.
    if (TextInput* t = TextInput::first_responder()) t->resign_first_responder();
    plat::NotificationCenter::default_center().remove_observers(this);
  }
  Recorder rec;
  Ref<TextField> field;
  Ref<TextView> view;
  plat::InputHarness keys;
};

TEST_F(TextInputTest, BeginningAndEndingEditingPostTheKeyboardAfterTheDelegate) {
  EXPECT_TRUE(field->become_first_responder());
  EXPECT_TRUE(field->become_first_responder());  // already: nothing more
  EXPECT_EQ((std::vector<std::string>{"should-begin", "did-begin", "show field"}), rec.calls);
  rec.calls.clear();
  // Another control takes over: the first resigns before it begins.
  EXPECT_TRUE(view->become_first_responder());
  EXPECT_EQ((std::vector<std::string>{"did-end", "hide", "view-begin", "show"}), rec.calls);
  rec.calls.clear();
  // Only the text field's should-begin reads this flag. The refusal must come before the view
  // resigns, so the view stays first responder.
  rec.allow_begin = false;
  EXPECT_FALSE(field->become_first_responder());
  EXPECT_TRUE(view->is_first_responder());
  // A control that goes while editing takes the keyboard with it.
  rec.calls.clear();
  // Without a delegate no "view-end" can be logged, which leaves "hide" as the single entry.
  view->set_delegate(nullptr);
  view.reset();
  EXPECT_EQ(nullptr, TextInput::first_responder());
  EXPECT_EQ((std::vector<std::string>{"hide"}), rec.calls);
}

TEST_F(TextInputTest, TypingGoesToTheFirstResponderInWholeCharacters) {
  keys.type_text("lost");  // nobody edits
  field->become_first_responder();
  int changes = 0;
  field->add_target(this, 1, plat::kControlEventEditingChanged, [&](TextField*) { ++changes; });
  // The same target and action number for the same event must not register twice, or each edit
  // would count double.
  field->add_target(this, 1, plat::kControlEventEditingChanged, [&](TextField*) { ++changes; });  // same pair
  keys.type_text("a\xE4\xB8\xAD");
  keys.type_text("\xE4\xB8");  // malformed: refused
  EXPECT_EQ("a\xE4\xB8\xAD", field->text());
  keys.backspace();
  EXPECT_EQ("a", field->text());
  // One change for the accepted type_text call, although it brought two characters, and one for
  // the backspace, which removed all three bytes of the last character. The refused bytes add
  // none.
  EXPECT_EQ(2, changes);
  // Return goes to the delegate; a text view takes it as a line break.
  rec.calls.clear();
  keys.press_return();
  EXPECT_EQ((std::vector<std::string>{"should-return", "did-end", "hide"}), rec.calls);
  view->become_first_responder();
  keys.type_text("x");
  keys.press_return();
  keys.type_text("y");
  EXPECT_EQ("x\ny", view->text());
  // The handlers hold a reference to the local changes, so they must go before it does.
  field->remove_targets(this);
}

TEST_F(TextInputTest, SecureTextShowsBulletsAndATapBeginsEditing) {
  field->set_secure_text_entry(true);
  // Three characters in four bytes: the display must show three bullets, one for each character
  // and not for each byte.
  field->set_text("pa\xC3\xA9");
  EXPECT_EQ("\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2", field->display_text());
  EXPECT_EQ("pa\xC3\xA9", field->text());
  auto window = Ref<plat::Window>::adopt(new plat::Window({0, 0, 320, 480}));
  window->make_key_and_visible();
  window->add_subview(field.get());
  keys.tap({50, 15});
  EXPECT_TRUE(field->is_first_responder());
  // The window is a local that dies before TearDown runs, so the field is detached first.
  field->remove_from_superview();
}

}  // namespace
