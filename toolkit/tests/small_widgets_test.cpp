/*
 * Checks buttons, check boxes and static texts through their getters, through simulated mouse and
 * key events, and through the pixels they draw. pixels() renders a widget into its canvas and
 * copies the result; px() and ink() read whatever the latest render left there, so a render has to
 * come first. Widget rectangles are in points and canvas positions in pixels, hence the factor s.
 * The marquee tests step the manual clock one scroll period at a time and read the text's byte
 * offset.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "toolkit/canvas/canvas.h"
#include "toolkit/event/os_event.h"
#include "toolkit/tests/delegate_fixture.h"
#include "toolkit/widget/button.h"
#include "toolkit/widget/container.h"
#include "toolkit/widget/text.h"

namespace {

// The rectangle is larger than any widget here, so the whole widget is drawn. Returning a copy
// lets two renders be compared after the canvas has been drawn over.
std::vector<uint8_t> pixels(WIDGET* w) {
  KX_RECT all{0, 0, 10000, 10000};
  EXPECT_EQ(0, render_widget(w, &all));
  const KX_BITMAP* b = get_canvas_bitmap(w->canvas);
  return {b->buffer, b->buffer + size_t(b->pitch) * b->height};
}

// There is no bounds check, so x and y must lie inside the canvas. The value reads as 0xAARRGGBB.
uint32_t px(WIDGET* w, int x, int y) {
  const KX_BITMAP* b = get_canvas_bitmap(w->canvas);
  uint32_t v;
  std::memcpy(&v, b->buffer + y * b->pitch + x * 4, 4);
  return v;
}

// Opaque pixels darker than mid-grey in the rectangle (canvas pixels).
int ink(WIDGET* w, int l, int t, int r, int b) {
  // Only the low byte, blue, is tested for darkness: 0xFF000000 counts, 0xFFD0D0D0 does not, and a
  // transparent 0 fails on alpha. The right and bottom edges are excluded.
  int n = 0;
  for (int y = t; y < b; ++y)
    for (int x = l; x < r; ++x) n += (px(w, x, y) >> 24) > 0x80 && (px(w, x, y) & 0xFF) < 0x80;
  return n;
}

// Global because the callback has no access to the fixture; SetUp resets it for each test.
int presses = 0;
int on_press(WIDGET*, int, void*, int*) {
  ++presses;
  return 1;
}

class SmallWidgets : public kxtest::DelegateTest {
 protected:
  void SetUp() override {
    DelegateTest::SetUp();
    launch();
    win_ = reinterpret_cast<WIDGET*>(window());
    presses = 0;
  }
  // The loop runs after every single period, so a repeating timer gets its turn n times instead of
  // once after one long jump.
  void tick(int n = 1) {
    for (int i = 0; i < n; ++i) {
      kx_clock_advance(TEXT_SCROLL_PERIOD_MS);
      loop().run_once(0);
    }
  }
  WIDGET* win_ = nullptr;
};

TEST_F(SmallWidgets, ButtonFacesAndTheirBoundedCopy) {
  const KX_RECT r{10, 10, 110, 50};
  WIDGET* b = create_button(1, win_, &r, 1, 0, "OK");
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(WIDGET_TYPE_WINDOW, get_widget_type(b));
  char buf[8];
  EXPECT_EQ(0, button_get_face(b, buf));
  EXPECT_STREQ("OK", buf);
  EXPECT_EQ(1, button_get_face(b, nullptr));
  // Longer than the caller's buffer: cut after the last whole character.
  button_set_face(b, "ab\xE4\xB8\xAD\xE6\x96\x87");
  // The size includes the terminator. The face is 2 + 3 + 3 bytes, so size 5 has room for four and
  // drops the split character, while 6 holds "ab" and one whole character.
  struct Case {
    int size;
    const char* want;
  } cases[] = {{1, ""}, {3, "ab"}, {5, "ab"}, {6, "ab\xE4\xB8\xAD"}, {8, "ab\xE4\xB8\xAD"}};
  for (const Case& k : cases) {
    // Exactly as long as the size passed and filled with '#', so the string ends only if the copy
    // writes its own terminator.
    std::vector<char> small(size_t(k.size), '#');
    EXPECT_EQ(0, button_get_face(b, small.data(), k.size));
    EXPECT_STREQ(k.want, small.data()) << k.size;
  }
  EXPECT_EQ(1, button_get_face(b, buf, 0));
  // Without a face: "" and only the background.
  button_set_face(b, nullptr);
  // Old content in the buffer proves that the empty face is really written.
  std::strcpy(buf, "xx");
  EXPECT_EQ(0, button_get_face(b, buf));
  EXPECT_STREQ("", buf);
  EXPECT_EQ(0, button_get_face(b, buf, 4));
  EXPECT_STREQ("", buf);
  const auto blank = pixels(b);
  button_set_face(b, "Press");
  const auto faced = pixels(b);
  EXPECT_NE(blank, faced);
  const int s = get_display_x_scale();
  EXPECT_GT(ink(b, 2 * s, 2 * s, 98 * s, 38 * s), 20);
  EXPECT_EQ(0, ink(b, 0, 0, 100 * s, 2 * s));  // nothing above the face's rectangle
}

TEST_F(SmallWidgets, APressOnAButtonsChildIsNoWindowPress) {
  const KX_RECT r{10, 10, 210, 110};
  WIDGET* b = create_button(1, win_, &r, 1, 0, "parent");
  const KX_RECT cr{5, 5, 50, 50};
  WIDGET* child = create_widget(2, b, &cr, 1, 0, WIDGET_TYPE_PLAIN);
  connect_event(child, EVENT_LBUTTON_DOWN, nullptr, on_press, 0);
  // The button itself has the window type, yet the search for the child's owner has to go past it
  // to win_.
  EXPECT_EQ(win_, get_owner_window(child));
  EXPECT_EQ(0, process_os_mouse(child, EVENT_LBUTTON_DOWN, 0, 10, 10));
  EXPECT_EQ(0, process_os_mouse(child, EVENT_LBUTTON_UP, 0, 10, 10));
  EXPECT_EQ(1, presses);
  // A button in a container grows it.
  const KX_RECT cont{0, 0, 320, 400};
  WIDGET* c = create_container(3, win_, &cont, 0, 1);
  const KX_RECT low{0, 900, 100, 950};
  create_button(4, c, &low, 1, 0, "far");
  KX_SIZE size{};
  get_container_size(c, &size);
  // 950 is the bottom edge of the far button, not its height of 50, and lies well below the
  // container's own 400.
  EXPECT_EQ(950, size.y);
}

TEST_F(SmallWidgets, CheckBoxValuesClicksAndTheSpaceKey) {
  const KX_RECT r{10, 10, 210, 40};
  WIDGET* cb = create_checkbox(1, win_, &r, 1, 0, nullptr);
  char buf[8] = "keep";
  EXPECT_EQ(1, checkbox_get_face(cb, buf));
  EXPECT_EQ(1, checkbox_get_face(cb, buf, 8));
  EXPECT_STREQ("keep", buf);
  checkbox_set_face(cb, "Remember me");
  checkbox_set_face(cb, nullptr);  // ignored
  EXPECT_EQ(0, checkbox_get_face(cb, buf, 8));
  // Size 8 leaves seven characters and the terminator.
  EXPECT_STREQ("Remembe", buf);
  const auto unchecked = pixels(cb);
  checkbox_set_value(cb, 5);
  EXPECT_EQ(5, checkbox_get_value(cb));
  EXPECT_EQ(unchecked, pixels(cb));  // 5 shows no tick
  // A click takes 5 to 1, so it is neither 1 - 5 nor a plain negation, which would give 0.
  EXPECT_EQ(0, process_os_event(create_event(cb, EVENT_LCLICK, nullptr, nullptr), OS_RECORD_EVENT, EVENT_LCLICK));
  EXPECT_EQ(1, checkbox_get_value(cb));
  const auto checked = pixels(cb);
  EXPECT_NE(unchecked, checked);
  const int s = get_display_x_scale();
  // The threshold grows with the scale: at scale 2 the area is 12 x 12 pixels and must hold more
  // than 20 dark ones.
  EXPECT_GT(ink(cb, 5 * s, 5 * s, 11 * s, 11 * s), 10 * s);  // the tick, inside the box
  // The box is laid out in points (2 to 14, at the display's scale) with
  // all four bevel edges drawn: dark left and top, grey and white right and
  // bottom.
  EXPECT_EQ(0xFF000000u, px(cb, 2 * s, 8 * s));
  EXPECT_EQ(0xFF000000u, px(cb, 8 * s, 2 * s));
  EXPECT_EQ(0xFFD0D0D0u, px(cb, 13 * s, 8 * s));
  EXPECT_EQ(0xFFD0D0D0u, px(cb, 8 * s, 13 * s));
  EXPECT_EQ(0xFFFFFFFFu, px(cb, 14 * s, 8 * s));
  EXPECT_EQ(0xFFFFFFFFu, px(cb, 8 * s, 14 * s));
  // The value goes 1, 0, 0, 1 over these three keys: event 266 clicks just as the key going up
  // does.
  EXPECT_EQ(0, process_os_key(cb, EVENT_KEY_UP, 0x20, 0));
  EXPECT_EQ(0, checkbox_get_value(cb));
  EXPECT_EQ(0, process_os_key(cb, EVENT_KEY_DOWN, 0x20, 0));  // only the key going up clicks
  EXPECT_EQ(0, checkbox_get_value(cb));
  EXPECT_EQ(0, process_os_key(cb, 266, 0x20, 0));
  EXPECT_EQ(1, checkbox_get_value(cb));
}

TEST_F(SmallWidgets, StaticTextContentAndFrames) {
  const KX_RECT r{10, 10, 210, 40};
  WIDGET* t = create_text(1, win_, &r, 1, 0, "hello");
  char buf[8];
  std::memset(buf, '#', sizeof buf);
  // Here the length counts content bytes alone, unlike button_get_face, so a caller has to add the
  // terminator.
  EXPECT_EQ(0, text_get_content(t, buf, 3));
  EXPECT_EQ(0, std::memcmp(buf, "hel###", 6));  // no terminator written
  EXPECT_EQ(5, text_get_content_leng(t));
  EXPECT_EQ(-1, text_get_content_leng(nullptr));
  EXPECT_EQ(1, text_set_content(t, nullptr));
  EXPECT_EQ(1, text_get_content(t, nullptr, 3));
  // 0x10 | 0x20: the sunken frame without the background box.
  set_widget_color(t, 0xFF0000FF);
  const int s = get_display_x_scale();
  pixels(t);
  EXPECT_EQ(0xFF0000FFu, px(t, 100 * s, 0));  // the box's border in the widget's colour
  WIDGET* sunk = create_text(2, win_, &r, 1, 0x30, "");
  pixels(sunk);
  EXPECT_EQ(0xFF000000u, px(sunk, 100 * s, 0));
  EXPECT_EQ(0xFFD0D0D0u, px(sunk, 100 * s, 1));
  EXPECT_EQ(0u, px(sunk, 100 * s, 15 * s) >> 24);  // no background inside
  // Every edge of the frame shows: black left, grey ring inside, white right
  // and bottom.
  const KX_BITMAP* f = get_canvas_bitmap(sunk->canvas);
  // Frame lines are one canvas pixel wide at any scale, so edge positions are not multiplied by s.
  // The other coordinate is the middle of the side, away from the corners.
  EXPECT_EQ(0xFF000000u, px(sunk, 0, 15 * s));
  EXPECT_EQ(0xFFD0D0D0u, px(sunk, 1, 15 * s));
  EXPECT_EQ(0xFFD0D0D0u, px(sunk, f->width - 2, 15 * s));
  EXPECT_EQ(0xFFD0D0D0u, px(sunk, 100 * s, f->height - 2));
  EXPECT_EQ(0xFFFFFFFFu, px(sunk, f->width - 1, 15 * s));
  EXPECT_EQ(0xFFFFFFFFu, px(sunk, 100 * s, f->height - 1));
}

TEST_F(SmallWidgets, AShortTextNeverScrollsItsTimerKeepsFiring) {
  const KX_RECT r{0, 0, 300, 30};
  WIDGET* t = create_text(1, win_, &r, 1, 0, "short");
  set_widget_focus(t);
  ASSERT_TRUE(is_widget_focus(t));
  tick(6);
  EXPECT_EQ(0, reinterpret_cast<TEXT*>(t)->scroll_offset);
}

TEST_F(SmallWidgets, ACjkMarqueeStepsWholeCharactersAndAlwaysDraws) {
  // scroll_offset counts bytes, so one step is 3 and the 72 bytes hold 24 steps. The 40 ticks
  // below are therefore enough to see the text wrap.
  std::string text;
  for (int i = 0; i < 12; ++i) text += "\xE4\xB8\xAD\xE6\x96\x87";  // 24 characters of 3 bytes
  const KX_RECT r{0, 0, 80, 30};
  WIDGET* t = create_text(1, win_, &r, 1, 0x10, text.c_str());
  set_widget_focus(t);
  std::vector<int> offsets;
  bool wrapped = false;
  for (int i = 0; i < 40; ++i) {
    tick();
    const int o = reinterpret_cast<TEXT*>(t)->scroll_offset;
    EXPECT_EQ(0, o % 3) << "offset " << o << " is inside a character";
    // An offset lower than the one before can only mean a return towards the start.
    if (!offsets.empty() && o < offsets.back()) wrapped = true;
    offsets.push_back(o);
    pixels(t);
    const int s = get_display_x_scale();
    EXPECT_GT(ink(t, 2 * s, 2 * s, 78 * s, 28 * s), 10) << "nothing drawn at offset " << o;
  }
  EXPECT_EQ(3, offsets[0]);
  EXPECT_TRUE(wrapped);  // back to the start once the rest fits
  // Without content the timer stops.
  text_set_content(t, "");
  tick();
  tick(3);
  EXPECT_EQ(0, reinterpret_cast<TEXT*>(t)->scroll_offset);
}

}  // namespace
