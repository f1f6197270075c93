/*
 * Drives single-line and multi-line edit widgets through their C functions and checks content,
 * handler calls, keyboard notifications and drawn pixels. A fixture launches the delegate's
 * window, builds fields in it and types through an input harness, which reaches whichever control
 * is first responder. The handlers are plain functions, so they report through one shared log that
 * is emptied before each test. Drawing tests render a widget and read its canvas bitmap as 32-bit
 * pixels, while the container tests step the clock and the run loop by hand so that scrolling can
 * finish before the offset is read.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "testing/support/log_capture.h"
#include "platform/input.h"
#include "platform/notification.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/tests/delegate_fixture.h"
#include "toolkit/widget/container.h"
#include "toolkit/widget/edit.h"

namespace {

// The handlers get only a WIDGET pointer and have no other way to reach a test's locals. The list
// outlives each test, which is why SetUp clears it.
std::vector<std::string>& log() {
  static std::vector<std::string> l;
  return l;
}
int on_begin(WIDGET*) { return log().push_back("begin"), 0; }
int on_return(WIDGET*) {
  // The field has already resigned when this runs.
  log().push_back(plat::TextInput::first_responder() ? "return while editing" : "return");
  return 0;
}

// The length leaves out the terminator: content(e, 5) passes a 6-byte buffer and expects up to 5
// bytes of text. The '#' fill means that the terminator ending the returned string has to come
// from edit_get_content.
std::string content(WIDGET* e, int length) {
  std::vector<char> buf(size_t(length) + 1, '#');
  edit_get_content(e, buf.data(), length);
  return std::string(buf.data());
}

// Order matters at both ends. The base SetUp runs before launch(), and the window is read only
// after it; TearDown ends any editing before the base class takes the rest down.
class Edit : public kxtest::DelegateTest {
 protected:
  void SetUp() override {
    DelegateTest::SetUp();
    log().clear();
    launch();
    win_ = reinterpret_cast<WIDGET*>(window());
  }
  void TearDown() override {
    // The first responder is reached through a static call and so is not tied to one test; a field
    // left editing here would still hold the keyboard when the next test starts.
    plat::TextInput* t = plat::TextInput::first_responder();
    if (t) t->resign_first_responder();
    DelegateTest::TearDown();
  }
  // The default rectangle is 200 by 40. Several fields made in one test share the same id and
  // parent, so tests tell them apart by pointer alone.
  WIDGET* field(int attributes = 0, const char* text = nullptr, KX_RECT r = {10, 40, 210, 80}) {
    return create_edit(1, win_, &r, 1, attributes, text);
  }
  plat::TextInput* control(WIDGET* e) { return edit_view_control(e->view); }
  WIDGET* win_ = nullptr;
  plat::InputHarness keys_;
};

TEST_F(Edit, ContentComesBackCutAfterTheLastWholeCharacter) {
  WIDGET* e = field(0, "abcdefg");
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(WIDGET_TYPE_EDIT, get_widget_type(e));
  EXPECT_EQ("abcde", content(e, 5));
  EXPECT_EQ("abcdefg", content(e, 50));
  edit_set_content(e, "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97");  // three CJK characters of 3 bytes
  // The length counts bytes, and a character that does not fit whole is dropped. With 3-byte
  // characters, 5 bytes hold one character (3 bytes) and 2 bytes hold none, giving an empty
  // string.
  struct Case {
    int length;
    const char* want;
  } cases[] = {{0, ""}, {2, ""}, {3, "\xE4\xB8\xAD"}, {5, "\xE4\xB8\xAD"}, {6, "\xE4\xB8\xAD\xE6\x96\x87"}};
  for (const Case& k : cases) EXPECT_EQ(k.want, content(e, k.length)) << k.length;
  // Null edit, buffer and text are ignored.
  char untouched[4] = "xyz";
  edit_get_content(nullptr, untouched, 3);
  edit_get_content(e, nullptr, 3);
  edit_set_content(e, nullptr);
  EXPECT_STREQ("xyz", untouched);
  EXPECT_EQ("\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97", content(e, 20));
}

TEST_F(Edit, NoEditWithoutAnApplicationDelegate) {
  void* d = get_module_custom_data();
  // Creating an edit needs the delegate held in the module's custom data. The pointer is put back
  // before the second field is made, and the fixture's teardown then finds the module as it was.
  set_module_custom_data(nullptr);
  EXPECT_EQ(nullptr, field());
  set_module_custom_data(d);
  EXPECT_NE(nullptr, field());
}

TEST_F(Edit, TypingRunsTheBeginHandlerOnBeginAndEveryChange) {
  WIDGET* e = field();
  edit_set_begin_handler(e, on_begin);
  edit_set_begin_handler(e, on_begin);  // once is enough
  edit_set_auto_show_keyborad(e, 1);
  keys_.type_text("a");
  keys_.type_text("b");
  keys_.type_text("c");
  // One call for beginning to edit plus one for each of the three letters makes 4; had the second
  // registration added a handler, there would be more. The backspace below is a change too and
  // makes it 5.
  EXPECT_EQ(4u, log().size());
  EXPECT_EQ("abc", content(e, 10));
  keys_.backspace();
  EXPECT_EQ("ab", content(e, 10));
  EXPECT_EQ(5u, log().size());
}

TEST_F(Edit, ReturnResignsThenCallsTheHandlerOnlyOnASingleLine) {
  WIDGET* e = field();
  edit_set_return_handler(e, on_return);
  std::vector<std::string> keyboard;
  auto& centre = plat::NotificationCenter::default_center();
  // The address of the local vector serves as the observer's key, and the callbacks capture that
  // vector by reference. Both observers must therefore be removed before the test returns.
  centre.add_observer(&keyboard, plat::kKeyboardDidShowNotification, nullptr,
                      [&](const plat::Notification&) { keyboard.push_back("show"); });
  centre.add_observer(&keyboard, plat::kKeyboardDidHideNotification, nullptr,
                      [&](const plat::Notification&) { keyboard.push_back("hide"); });
  // A tap on the field begins editing.
  KX_RECT r{};
  get_widget_rect(e, &r);
  // Passing 1 makes the control first responder at once, which stands in for the tap.
  edit_set_auto_show_keyborad(e, 1);
  EXPECT_TRUE(control(e)->is_first_responder());
  // While a field is edited the controller holds its rectangle; once return has ended the editing,
  // the top is back at 0, as checked below.
  EXPECT_EQ(r.top, d_->controller()->editRect().top);
  keys_.press_return();
  EXPECT_EQ((std::vector<std::string>{"return"}), log());
  EXPECT_EQ((std::vector<std::string>{"show", "hide"}), keyboard);
  EXPECT_EQ(0, d_->controller()->editRect().top);
  // A multi-line edit takes return as a line break.
  const KX_RECT m{10, 100, 210, 200};
  WIDGET* multi = create_multiline_edit(2, win_, &m, 1, 0, "one");
  edit_set_return_handler(multi, on_return);
  edit_set_begin_handler(multi, on_begin);  // no effect on a multi-line edit
  edit_set_auto_show_keyborad(multi, 1);
  keys_.press_return();
  keys_.type_text("two");
  EXPECT_EQ("one\ntwo", content(multi, 20));
  // The one entry is still the single-line field's "return": neither handler set on the multi-line
  // edit has run, although a line break and three letters were entered.
  EXPECT_EQ(1u, log().size());
  EXPECT_TRUE(control(multi)->is_first_responder());
  // Passing 0 ends the editing, so no control is first responder afterwards.
  edit_set_auto_show_keyborad(multi, 0);
  EXPECT_EQ(nullptr, plat::TextInput::first_responder());
  centre.remove_observers(&keyboard);
}

TEST_F(Edit, ReturnKeyTypesAndSecureEntry) {
  WIDGET* e = field();
  auto* f = dynamic_cast<plat::TextField*>(control(e));
  ASSERT_NE(nullptr, f);
  // Types 6, 9 and 10 are kept, while 11 and -1 become 0. As 11 follows 10, the 0 shows that an
  // unknown type replaces the earlier one and does not leave it standing.
  struct Case {
    int type, want;
  } cases[] = {{6, 6}, {10, 10}, {11, 0}, {-1, 0}, {9, 9}};
  for (const Case& k : cases) {
    edit_set_keyborad_return_type(e, k.type);
    EXPECT_EQ(k.want, f->return_key_type()) << k.type;
  }
  // Either bit, 0x100 or 0x2, is enough to make a field secure. 270 is 0x10E and has both; 0x10,
  // tried after the loop, has neither.
  for (int attributes : {270, 0x100, 0x2}) {
    WIDGET* s = field(attributes, "pw\xE4\xB8\xAD");
    EXPECT_TRUE(control(s)->secure_text_entry()) << attributes;
    // One bullet stands for one character, not one byte: the text is 5 bytes long but 3
    // characters, so 3 bullets are shown.
    EXPECT_EQ("\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2", control(s)->display_text());
    EXPECT_EQ("pw\xE4\xB8\xAD", content(s, 10));  // the program still reads it
  }
  EXPECT_FALSE(control(field(0x10))->secure_text_entry());
}

TEST_F(Edit, ASecureFieldDrawsBulletsAndItsTextReachesNoOutput) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // Even debug lines never carry it.
  WIDGET* secret = nullptr;
  // The whole life of the typed text, from creating the field to pressing return, runs inside this
  // call so that lines logged at debug level are collected as well. The widget is handed out
  // through the captured pointer for the drawing checks.
  const std::string logged = kxtest::logged_at_debug([&] {
    secret = field(270, nullptr, {0, 0, 200, 40});
    edit_set_auto_show_keyborad(secret, 1);
    keys_.type_text("hunter2");
    keys_.press_return();
  });
  const std::string out = logged + testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::string::npos, out.find("hunter2"));
  // Seven bullets, one for each character of the typed text. An ordinary field holding them must
  // give the same bitmap, byte for byte, as the secure one.
  WIDGET* shown = field(0, "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2",
                        {0, 0, 200, 40});
  KX_RECT all{0, 0, 200, 40};
  ASSERT_EQ(0, render_widget(secret, &all));
  const KX_BITMAP* a = get_canvas_bitmap(secret->canvas);
  std::vector<uint8_t> bullets(a->buffer, a->buffer + size_t(a->pitch) * a->height);
  ASSERT_EQ(0, render_widget(shown, &all));
  const KX_BITMAP* b = get_canvas_bitmap(shown->canvas);
  EXPECT_EQ(bullets, std::vector<uint8_t>(b->buffer, b->buffer + size_t(b->pitch) * b->height));
  // The white field and its border.
  auto px = [](const KX_BITMAP* bm, int x, int y) {
    uint32_t v;
    // The pitch is the length of a row in bytes and x counts 4-byte pixels. Copying the bytes
    // avoids reading a byte buffer through a pointer of another type.
    std::memcpy(&v, bm->buffer + y * bm->pitch + x * 4, 4);
    return v;
  };
  EXPECT_EQ(0xFF8D91A6u, px(a, 0, 0));
  EXPECT_EQ(0xFF8D91A6u, px(a, a->width - 1, a->height - 1));  // the border goes round the whole field
  EXPECT_EQ(0xFFFFFFFFu, px(a, 3, 3));
  EXPECT_EQ(0xFFFFFFFFu, px(a, a->width - 3, 3));
  int marked = 0;
  for (int y = 0; y < a->height; ++y)
    for (int x = 8; x < a->width - 8; ++x) marked += px(a, x, y) != 0xFFFFFFFFu;
  EXPECT_GT(marked, 100);  // the bullets are drawn on the white field
}

// A field with a paint handler of its own (a picture behind the text)
// still shows what is typed: the handler draws its background, then the
// control's text, as the default paint does over its white field.
int red_field(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  // The fill covers the whole client rectangle, not the rectangle passed in, and has to come
  // before the text or it would paint over it. The test below looks for this same colour.
  KX_RECT all{};
  get_widget_client_rect(w, &all);
  fill_canvas(canvas, 0xFFC03020u, &all);
  return edit_draw_text(w, canvas);
}

TEST_F(Edit, AFieldPaintedByItsOwnHandlerDrawsItsTextOverItsBackground) {
  WIDGET* e = field(0, nullptr, {0, 0, 200, 40});
  set_widget_render_handler(e, red_field);
  KX_RECT all{0, 0, 200, 40};
  // Which pixels differ from the given colour.
  auto marks = [&](WIDGET* w, uint32_t background) {
    EXPECT_EQ(0, render_widget(w, &all));
    const KX_BITMAP* b = get_canvas_bitmap(w->canvas);
    std::vector<bool> out;
    for (int y = 0; y < b->height; ++y)
      for (int x = 0; x < b->width; ++x) {
        uint32_t v;
        std::memcpy(&v, b->buffer + y * b->pitch + x * 4, 4);
        out.push_back(v != background);
      }
    return out;
  };
  const std::vector<bool> empty = marks(e, 0xFFC03020u);
  EXPECT_EQ(std::vector<bool>(empty.size(), false), empty) << "nothing but the handler's fill";
  edit_set_auto_show_keyborad(e, 1);
  keys_.type_text("a b");
  const std::vector<bool> typed = marks(e, 0xFFC03020u);
  EXPECT_GT(std::count(typed.begin(), typed.end(), true), 20);
  // The default paint marks the same pixels for the same text (its white
  // field's border aside).
  WIDGET* plain = field(0, "a b", {0, 0, 200, 40});
  const std::vector<bool> shown = marks(plain, 0xFFFFFFFFu);
  const KX_BITMAP* p = get_canvas_bitmap(plain->canvas);
  int differ = 0;
  // Both fields are 200 by 40, so equal indexes mean equal pixels. The outer 2 pixels are left out
  // because only the default paint draws a border there.
  for (int y = 2; y < p->height - 2; ++y)
    for (int x = 2; x < p->width - 2; ++x) differ += shown[size_t(y * p->width + x)] != typed[size_t(y * p->width + x)];
  EXPECT_EQ(0, differ);
  EXPECT_EQ(1, edit_draw_text(nullptr, plain->canvas));
  EXPECT_EQ(1, edit_draw_text(plain, nullptr));
}

// A field already in view keeps the content where it is: the next field
// stays under the finger.
TEST_F(Edit, AContainerLeavesAFieldInViewWhereItIs) {
  const KX_RECT r{0, 0, 320, 400};
  WIDGET* c = create_container(3, win_, &r, 0, 1);
  // The plain child is taller than the 400-high container, which gives it room to scroll.
  const KX_RECT tall{0, 0, 320, 2000};
  create_widget(0, c, &tall, 1, 0, WIDGET_TYPE_PLAIN);
  container_register_keyboard_notify(c);
  const KX_RECT fr{111, 106, 284, 128};
  WIDGET* e = create_edit(4, c, &fr, 1, 0, nullptr);
  edit_set_auto_show_keyborad(e, 1);
  // Twenty steps of 17 move the clock on by 340, giving a scroll, if one had been started, time to
  // show in the offset.
  for (int i = 0; i < 20; ++i) {
    kx_clock_advance(17);
    loop().run_once(0);
  }
  // Shows that the field really is being edited; without this, an offset of 0 could merely mean
  // that nothing had happened.
  ASSERT_EQ(106, d_->controller()->editRect().top);
  KX_POINT o{};
  get_container_content_offset(c, &o);
  EXPECT_EQ(0, o.y);
  destroy_widget(c);
}

// Rows of the widget's canvas that hold any pixel other than white or the
// field's border colour.
std::vector<int> inked_rows(WIDGET* w) {
  KX_RECT all{};
  get_widget_client_rect(w, &all);
  EXPECT_EQ(0, render_widget(w, &all));
  const KX_BITMAP* b = get_canvas_bitmap(w->canvas);
  std::vector<int> rows;
  // Rows come out in rising order, each at most once because of the break, and in bitmap pixels
  // rather than points. The outer 2 pixels are skipped on every side.
  for (int y = 2; y < b->height - 2; ++y)
    for (int x = 2; x < b->width - 2; ++x) {
      uint32_t v;
      std::memcpy(&v, b->buffer + y * b->pitch + x * 4, 4);
      if (v != 0xFFFFFFFFu && v != 0xFF8D91A6u) {
        rows.push_back(y);
        break;
      }
    }
  return rows;
}

TEST_F(Edit, TextIsDrawnAtTheControlsPointSize) {
  // "国" fills most of its em: at 20 points on a 2x display it is well over
  // 24 pixels tall.
  WIDGET* e = field(0, "\xE5\x9B\xBD\xE5\x9B\xBD", {0, 0, 200, 40});
  // The limits below are in pixels and hold only at this scale: 20 points times 2 gives the upper
  // limit of 40.
  ASSERT_EQ(2, get_display_y_scale());
  const std::vector<int> rows = inked_rows(e);
  ASSERT_FALSE(rows.empty());
  EXPECT_GT(rows.back() - rows.front() + 1, 26);
  EXPECT_LE(rows.back() - rows.front() + 1, 40);
}

TEST_F(Edit, AMultiLineFieldWrapsItsTextFromTheTop) {
  const KX_RECT r{0, 0, 200, 160};
  WIDGET* e =
      create_multiline_edit(1, win_, &r, 1, 0, "A description long enough to need several lines in a narrow field.");
  ASSERT_NE(nullptr, e);
  const std::vector<int> rows = inked_rows(e);
  ASSERT_FALSE(rows.empty());
  EXPECT_LT(rows.front(), 16 * get_display_y_scale()) << "the first line sits at the top";
  int lines = 1;
  // A jump of more than one row starts a new line of text: rows 5, 6, 7, 12 give 2 lines, because
  // 12 is greater than 7 + 1.
  for (size_t i = 1; i < rows.size(); ++i) lines += rows[i] > rows[i - 1] + 1;
  EXPECT_GE(lines, 3) << "the text wraps at the field's width";
}

TEST_F(Edit, TheTextOutlivesItsViewBeingFreedAndRebuilt) {
  const KX_RECT r{0, 0, 200, 100};
  struct Case {
    bool multiline;
    int attributes;
  } cases[] = {{false, 0}, {false, 270}, {true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.multiline);
    WIDGET* e = c.multiline ? create_multiline_edit(1, win_, &r, 1, c.attributes, "first")
                            : create_edit(1, win_, &r, 1, c.attributes, "first");
    ASSERT_NE(nullptr, e);
    // Replaces the text given at creation, so a view rebuilt from that first text would be
    // noticed.
    edit_set_content(e, "typed \xE4\xB8\xAD");
    // Only the view goes; the widget itself stays valid, and the text must come back from it once
    // a new view is built.
    free_widget_view(e);
    EXPECT_EQ(nullptr, e->view);
    recovery_widget_view(e, win_);
    ASSERT_NE(nullptr, control(e)) << "the rebuilt view is a text control again";
    EXPECT_EQ(c.multiline, dynamic_cast<plat::TextView*>(static_cast<plat::View*>(e->view)) != nullptr);
    // The only attributes other than 0 in the table are 270, which is secure, so this comparison
    // is enough here.
    EXPECT_EQ(c.attributes != 0, control(e)->secure_text_entry());
    EXPECT_EQ("typed \xE4\xB8\xAD", content(e, 50));
    destroy_widget(e);
  }
}

TEST_F(Edit, ADestroyedFieldEndsItsEditingAndAContainerFollowsTheKeyboard) {
  const KX_RECT r{0, 0, 320, 400};
  WIDGET* c = create_container(3, win_, &r, 0, 1);
  const KX_RECT tall{0, 0, 320, 2000};
  create_widget(0, c, &tall, 1, 0, WIDGET_TYPE_PLAIN);
  container_register_keyboard_notify(c);
  const KX_RECT fr{10, 700, 300, 740};
  WIDGET* e = create_edit(4, c, &fr, 1, 0, nullptr);
  edit_set_auto_show_keyborad(e, 1);
  for (int i = 0; i < 20; ++i) {
    kx_clock_advance(17);
    loop().run_once(0);
  }
  KX_POINT o{};
  get_container_content_offset(c, &o);
  // The field's top is at 700, below the 400-high container, so the content has moved up by 700 to
  // bring it to the top edge.
  EXPECT_EQ(700, o.y);
  // Destroyed while still being edited: the control must give up first responder and the
  // controller's rectangle must be reset, with no call to end the editing.
  destroy_widget(e);
  EXPECT_EQ(nullptr, plat::TextInput::first_responder());
  EXPECT_EQ(0, d_->controller()->editRect().top);
  // The way back takes time as well, so the loop is run again before the offset is expected to be
  // 0.
  for (int i = 0; i < 20; ++i) {
    kx_clock_advance(17);
    loop().run_once(0);
  }
  get_container_content_offset(c, &o);
  EXPECT_EQ(0, o.y);
}

}  // namespace
