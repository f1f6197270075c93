// Mouse, fingers, wheel, keys and typed text through the SDL2 backend.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/notification.h"
#include "platform/scroll_view.h"
#include "platform/tests/sdl/sdl_fixture.h"
#include "platform/text_input.h"

namespace {

using kxtest::SdlTest;
using Lines = std::vector<std::string>;

// One view fills the main window, so a location logged in the view equals the point on the screen.
class SdlInput : public SdlTest {
 protected:
  void SetUp() override {
    SdlTest::SetUp();
    plat::Window* w = window({0, 0, 320, 480}, 0xFF000000);
    view_ = new kxtest::LoggingView({0, 0, 320, 480}, &log_);
    w->add_subview(view_);
    // The superview's reference keeps the view alive from here on; view_ is a plain pointer.
    view_->release();
    open();
    // The list is static and would still hold the records of an earlier test.
    keys().clear();
    // The sink captures nothing and reaches the records through the static keys().
    plat::set_key_record_sink([](int id, int vk, int fk) { keys().push_back({id, vk, fk}); });
  }
  // The first responder resigns before the base class destroys the backend and releases the
  // windows.
  void TearDown() override {
    plat::set_key_record_sink(nullptr);
    if (plat::TextInput* t = plat::TextInput::first_responder()) t->resign_first_responder();
    SdlTest::TearDown();
  }
  struct Key {
    int id, vk, fk;
    bool operator==(const Key&) const = default;
  };
  static std::vector<Key>& keys() {
    static std::vector<Key> k;
    return k;
  }
  kxtest::TouchLog log_;
  kxtest::LoggingView* view_ = nullptr;
};

TEST_F(SdlInput, TheLeftButtonIsOneTouchWithTheRoutersTapCounts) {
  // Window pixels of a scale-2 screen: (200, 300) is the point (100, 150).
  mouse(SDL_MOUSEBUTTONDOWN, 200, 300);
  mouse(SDL_MOUSEBUTTONUP, 200, 300);
  // Two pixels to the right is one point, x = 101, and no time has passed on the manual clock, so
  // this press still counts as the second tap.
  mouse(SDL_MOUSEBUTTONDOWN, 202, 300, SDL_BUTTON_LEFT, 2);
  mouse(SDL_MOUSEBUTTONUP, 202, 300, SDL_BUTTON_LEFT, 2);
  kx_clock_advance(1000);  // too late to count on
  mouse(SDL_MOUSEBUTTONDOWN, 200, 300);
  // 260 pixels are 130 points; the move and the release keep the tap count of their press.
  mouse(SDL_MOUSEMOTION, 260, 300);
  mouse(SDL_MOUSEBUTTONUP, 260, 300);
  EXPECT_EQ((Lines{"began n=1 tap=1 at=100,150", "ended n=1 tap=1 at=100,150", "began n=1 tap=2 at=101,150",
                   "ended n=1 tap=2 at=101,150", "began n=1 tap=1 at=100,150", "moved n=1 tap=1 at=130,150",
                   "ended n=1 tap=1 at=130,150"}),
            log_.lines);
  // Each press was matched by a release, so the router holds no touch.
  EXPECT_EQ(0u, plat::TouchRouter::shared().active());
}

TEST_F(SdlInput, ARightOrCtrlLeftDragIsTwoFingersFortyPointsApart) {
  for (bool ctrl : {false, true}) {
    SCOPED_TRACE(ctrl ? "ctrl+left" : "right");
    log_.lines.clear();
    // Without the gap the second round's press could count as a second tap, and the lines would
    // differ from the first round's.
    kx_clock_advance(1000);
    // An SDL mouse event has no modifier field, so Ctrl has to come from SDL's global state.
    SDL_SetModState(ctrl ? KMOD_LCTRL : KMOD_NONE);
    const uint8_t button = ctrl ? SDL_BUTTON_LEFT : SDL_BUTTON_RIGHT;
    mouse(SDL_MOUSEBUTTONDOWN, 100, 200, button);
    SDL_SetModState(KMOD_NONE);  // letting go of Ctrl mid-drag changes nothing
    mouse(SDL_MOUSEMOTION, 160, 200, button);
    mouse(SDL_MOUSEBUTTONUP, 160, 200, button);
    // The logged place is that of the first finger, at the pointer: (100, 200) pixels are (50,
    // 100) points. The second is 40 points below it and moves along.
    EXPECT_EQ((Lines{"began n=2 tap=1 at=50,100 dy=40", "moved n=2 tap=1 at=80,100 dy=40",
                     "ended n=2 tap=1 at=80,100 dy=40"}),
              log_.lines);
  }
}

TEST_F(SdlInput, FingersAreTouchesAndTheWheelScrollsTheScrollViewUnderThePointer) {
  SDL_Event e{};
  e.type = SDL_FINGERDOWN;
  e.tfinger.touchId = 7;
  e.tfinger.fingerId = 1;
  e.tfinger.x = 0.5f;  // of the window: the point (160, 240)
  e.tfinger.y = 0.5f;
  e.tfinger.windowID = SDL_GetWindowID(backend_->window(0));
  backend_->push_event(e);
  // The same finger id makes this the end of the touch above. Both events wait in the queue and
  // one drain handles them in order.
  e.type = SDL_FINGERUP;
  backend_->push_event(e);
  backend_->drain_events();
  EXPECT_EQ((Lines{"began n=1 tap=1 at=160,240", "ended n=1 tap=1 at=160,240"}), log_.lines);

  // Covers y from 100 to 300 in points. With 1000 points of content in a height of 200 the offset
  // can go up to 800.
  auto* scroller = new plat::ScrollView({0, 100, 320, 200});
  scroller->set_content_size({320, 1000});
  view_->add_subview(scroller);
  scroller->release();
  SDL_Event w{};
  w.type = SDL_MOUSEWHEEL;
  w.wheel.windowID = SDL_GetWindowID(backend_->window(0));
  w.wheel.y = -3;  // three notches down
  // Pixel (100, 400) is the point (50, 200), inside the scroll view.
  w.wheel.mouseX = 100;
  w.wheel.mouseY = 400;
  backend_->push_event(w);
  backend_->drain_events();
  // Three notches make 120 points, 40 a notch.
  EXPECT_FLOAT_EQ(120, scroller->content_offset().y);
  // Ten notches would be 400 points, far more than the 120 there are to go back.
  w.wheel.y = 10;  // far up: stops at the top
  backend_->push_event(w);
  // Pixel 50 is point 25, above the scroll view's top edge at 100. Had this notch counted, the
  // offset would end at 40 instead of 0.
  w.wheel.mouseY = 50;  // outside the scroll view: nothing
  w.wheel.y = -1;
  backend_->push_event(w);
  backend_->drain_events();
  EXPECT_FLOAT_EQ(0, scroller->content_offset().y);
}

// Plain mapping functions, so no fixture and no open backend are needed. A result of 0 means the
// key has no virtual key.
TEST(SdlKeys, VirtualKeysAndFunctionKeyBits) {
  const std::pair<SDL_Keycode, int> keys[] = {
      {SDLK_TAB, 9},    {SDLK_LEFT, 37},       {SDLK_UP, 38},   {SDLK_RIGHT, 39}, {SDLK_DOWN, 40},
      {SDLK_F4, 115},   {SDLK_RETURN, 13},     {SDLK_KP_ENTER, 13}, {SDLK_ESCAPE, 27}, {SDLK_BACKSPACE, 8},
      {SDLK_a, 65},     {SDLK_z, 90},          {SDLK_0, 48},    {SDLK_9, 57},     {SDLK_F1, 112},
      {SDLK_F12, 123},  {SDLK_SPACE, 32},      {SDLK_DELETE, 46}, {SDLK_CAPSLOCK, 0}, {SDLK_LSHIFT, 0},
  };
  for (auto [k, vk] : keys) EXPECT_EQ(vk, plat::virtual_key_of(k)) << SDL_GetKeyName(k);
  // Left Shift is 1, right Shift 2, either Ctrl 4, either Alt 8 and either GUI key 16. The last
  // row sets all five bits, 1 + 2 + 4 + 8 + 16 = 31, and Caps Lock adds nothing.
  const std::pair<uint16_t, int> mods[] = {
      {KMOD_NONE, 0}, {KMOD_LSHIFT, 1},  {KMOD_RSHIFT, 2},  {KMOD_LCTRL, 4},  {KMOD_RCTRL, 4},
      {KMOD_LALT, 8}, {KMOD_RALT, 8},    {KMOD_LGUI, 16},   {KMOD_NUM, 0},
      {uint16_t(KMOD_LSHIFT | KMOD_RSHIFT | KMOD_LCTRL | KMOD_RALT | KMOD_RGUI | KMOD_CAPS), 31},
  };
  for (auto [m, fk] : mods) EXPECT_EQ(fk, plat::function_keys_of(m)) << m;
}

TEST_F(SdlInput, KeysBecomeRecordsAndCtrlArrowsTurnTheDevice) {
  key(SDL_KEYDOWN, SDLK_F4, KMOD_LALT);
  key(SDL_KEYUP, SDLK_F4, KMOD_LALT);
  key(SDL_KEYDOWN, SDLK_TAB, KMOD_RSHIFT);
  key(SDL_KEYDOWN, SDLK_CAPSLOCK);  // no virtual key: nothing
  // A record is id, virtual key and modifier bits: 256 is a press, 257 a release, and {256, 115,
  // 8} is F4 pressed with Alt.
  EXPECT_EQ((std::vector<Key>{{256, 115, 8}, {257, 115, 8}, {256, 9, 2}}), keys());
  keys().clear();

  int turns = 0;
  auto token = plat::NotificationCenter::default_center().add_observer(
      this, plat::kDeviceOrientationDidChange, nullptr, [&](const plat::Notification&) { ++turns; });
  key(SDL_KEYDOWN, SDLK_RIGHT, KMOD_LCTRL);
  EXPECT_EQ(plat::kOrientationLandscapeLeft, plat::Device::shared().orientation());
  key(SDL_KEYUP, SDLK_RIGHT, KMOD_LCTRL);
  key(SDL_KEYDOWN, SDLK_LEFT, KMOD_RCTRL);
  key(SDL_KEYDOWN, SDLK_LEFT, KMOD_RCTRL);
  EXPECT_EQ(plat::kOrientationLandscapeRight, plat::Device::shared().orientation());
  // One press to the right and two to the left; the key-up between them turns nothing.
  EXPECT_EQ(3, turns);
  EXPECT_TRUE(keys().empty());  // the turns are no key records
  // The observer holds a reference to the local counter, so it must be gone before the test
  // returns.
  plat::NotificationCenter::default_center().remove_observer(token);
}

TEST_F(SdlInput, TypedTextGoesToTheFirstResponderWhichKeepsItsEditingKeys) {
  auto* field = new plat::TextField({10, 10, 200, 30});
  view_->add_subview(field);
  field->release();
  int shown = 0, hidden = 0;
  // One observer counts both notifications; each comparison adds 0 or 1.
  plat::NotificationCenter::default_center().add_observer(
      this, "", field, [&](const plat::Notification& n) {
        shown += n.name == plat::kKeyboardDidShowNotification;
        hidden += n.name == plat::kKeyboardDidHideNotification;
      });
  ASSERT_TRUE(field->become_first_responder());
  EXPECT_TRUE(SDL_IsTextInputActive());
  SDL_Event e{};
  e.type = SDL_TEXTINPUT;
  // The two bytes C3 A9 are one character in UTF-8, so the text is five characters in six bytes.
  std::strcpy(e.text.text, "h\xC3\xA9llo");
  backend_->push_event(e);
  backend_->drain_events();
  key(SDL_KEYDOWN, SDLK_o);          // its character came as text
  key(SDL_KEYDOWN, SDLK_BACKSPACE);  // removes the last whole character
  key(SDL_KEYDOWN, SDLK_TAB);        // still a key record
  // The press of O added no second letter, and Backspace took the last one away.
  EXPECT_EQ("h\xC3\xA9ll", field->text());
  EXPECT_EQ((std::vector<Key>{{256, 9, 0}}), keys());
  key(SDL_KEYDOWN, SDLK_RETURN);  // the field's return key, no record
  // Still the Tab record alone.
  EXPECT_EQ(1u, keys().size());
  field->resign_first_responder();
  EXPECT_FALSE(SDL_IsTextInputActive());
  EXPECT_EQ(1, shown);
  EXPECT_EQ(1, hidden);
  plat::NotificationCenter::default_center().remove_observers(this);
}

}  // namespace
