// The toolkit in an SDL2 window on SDL's offscreen driver: an application
// delegate run by the driver, a script of SDL events pushed one step per
// idle pass, and what the widgets and hooks got.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/application.h"
#include "platform/device.h"
#include "platform/notification.h"
#include "platform/sdl_backend.h"
#include "platform/text_input.h"
#include "toolkit/tests/delegate_fixture.h"
#include "toolkit/widget/edit.h"

namespace {

// A function-local static outlives the delegate, which the driver destroys before the tests
// compare the log. SetUp clears it, so entries from one test do not reach the next.
std::vector<std::string>& seen() {
  static std::vector<std::string> s;
  return s;
}

// Entries read "widget id:event id": 7:527 is a click on the plain widget, while events connected
// on the window carry its id 3.
int record(WIDGET* w, int id, void*, int*) {
  seen().push_back(std::to_string(w->id) + ":" + std::to_string(id));
  return 0;
}

constexpr const char* kStep = "SdlToolkitStep";

using Steps = std::vector<std::function<void()>>;

// The recording delegate with a window of one widget (id 7, points 20..160
// across, 40..200 down) and an edit field (points 20..220, 300..340), and a
// script run one step per idle pass once the toolkit's queue is empty.
class ScriptedDelegate : public kxtest::RecordingDelegate {
 public:
  explicit ScriptedDelegate(Steps steps) : steps_(std::move(steps)) {}
  // The base class runs first and the script is armed last, so no step can run before win and edit
  // are set.
  int initApplication() override {
    RecordingDelegate::initApplication();
    setNotifyTransportMode(1);  // the queue empties before an idle step
    KX_RECT full{0, 0, 320, 480}, r{20, 40, 160, 200}, e{20, 300, 220, 340};
    win = create_window(3, &full, 1, 0);
    WIDGET* w = create_widget(7, &win->widget, &r, 1, 0, WIDGET_TYPE_PLAIN);
    w->can_drag = 1;
    // Both swipe ids are connected, so a two-finger drag that was also taken for a one-finger
    // swipe would add an extra entry to the log.
    for (int id : {EVENT_LCLICK, EVENT_LBUTTON_DBLCLK, EVENT_SWIPE_RIGHT, EVENT_SWIPE_RIGHT_TWO})
      connect_event(w, id, nullptr, record, 0);
    for (int id : {EVENT_TAB_NAVIGATE, EVENT_BACK_TAB_NAVIGATE, EVENT_CLOSE})
      connect_event(&win->widget, id, nullptr, record, 0);
    edit = create_edit(8, &win->widget, &e, 1, 0, nullptr);
    // step_ moves on before the step's body runs, and the next step is posted after it returns, so
    // steps neither overlap nor repeat.
    plat::NotificationCenter::default_center().add_observer(this, kStep, this, [this](const plat::Notification&) {
      if (step_ < steps_.size()) steps_[step_++]();
      arm();
    });
    arm();
    return 0;
  }
  // The observer's lambda holds this delegate's address, so it has to be removed before the
  // delegate is destroyed.
  int unInitApplication() override {
    plat::NotificationCenter::default_center().remove_observers(this);
    seen().push_back("unInitApplication");
    return RecordingDelegate::unInitApplication();
  }
  // Hooks are also noted where the test can read them after the driver
  // destroyed the delegate.
  int pausedApplication() override { return seen().push_back("pausedApplication"), 0; }
  // As in the hook above, the comma expression logs the name and yields 0 without calling the base
  // class.
  int resumeApplication() override { return seen().push_back("resumeApplication"), 0; }
  int exitApplication() override { return seen().push_back("exitApplication"), 0; }
  WINDOW* win = nullptr;
  WIDGET* edit = nullptr;

 private:
  // Nothing is posted once step_ reaches the script's length. Each script here therefore ends by
  // pushing a window close, which lets run() return.
  void arm() {
    if (step_ < steps_.size()) plat::RunLoop::main()->enqueue_notification(kStep, this, plat::PostingStyle::WhenIdle);
  }
  Steps steps_;
  size_t step_ = 0;
};

class SdlToolkit : public kxtest::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    // SDL reads this variable when its video subsystem starts, so it must be set before run().
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    setenv("KX_BACKEND", "sdl", 1);
    // TearDown undoes these three calls in reverse order.
    eui_thread_init();
    eui_mtree_alloctor_init();
    init_top_level_win_queue();
    // Time stands still unless a step advances it, so presses pushed in one step are close enough
    // to pair up.
    kx_clock_use_manual(1000);
    plat::Device::shared().configure(plat::Config::defaults());
    plat::Reachability::set_flag_source([](const plat::Reachability&, uint32_t* flags) {
      *flags = plat::kReachable;
      return true;
    });
    seen().clear();
  }
  void TearDown() override {
    // The typing test leaves its field as first responder, and that state is static, so it is
    // given up here before the toolkit is torn down.
    if (plat::TextInput* t = plat::TextInput::first_responder()) t->resign_first_responder();
    plat::Reachability::set_flag_source({});
    // The environment belongs to the whole process, so the backend choice must not stay on "sdl"
    // for tests that follow.
    setenv("KX_BACKEND", "headless", 1);
    uninit_top_level_win_queue();
    eui_mtree_alloctor_uninit();
    eui_thread_uninit();
    RuntimeTest::TearDown();
  }

  // Needs a running application, so the event helpers below are called from script steps.
  static plat::SdlBackend& backend() { return *plat::Application::shared()->window_backend(); }
  static uint32_t window_id() { return SDL_GetWindowID(backend().window(0)); }
  // A button going down or up at a main-screen point (scale 2 pixels).
  static void button(bool down, float x, float y, uint8_t which = SDL_BUTTON_LEFT) {
    // Zeroing leaves SDL's own click count at 0, so a double click has to be recognised from the
    // presses themselves.
    SDL_Event e{};
    e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    e.button.windowID = window_id();
    e.button.button = which;
    e.button.x = int(x * 2);
    e.button.y = int(y * 2);
    backend().push_event(e);
  }
  static void motion(float x, float y) {
    // The button mask stays 0, so a drag can be known only from the press pushed before the
    // motion.
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.windowID = window_id();
    e.motion.x = int(x * 2);
    e.motion.y = int(y * 2);
    backend().push_event(e);
  }
  static void key(SDL_Keycode k, uint16_t mod) {
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.windowID = window_id();
    e.key.keysym.sym = k;
    e.key.keysym.mod = mod;
    backend().push_event(e);
    e.type = SDL_KEYUP;
    backend().push_event(e);
  }
  static void window_event(uint8_t what) {
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.windowID = window_id();
    e.window.event = what;
    backend().push_event(e);
  }

  // Ownership of the delegate goes to the driver and delegate_ keeps a bare pointer. It dangles
  // once run() returns, so the tests use it only inside steps.
  int run(Steps steps) {
    return plat::Application::run([&]() -> std::unique_ptr<plat::AppDelegate> {
      auto d = std::make_unique<ScriptedDelegate>(std::move(steps));
      delegate_ = d.get();
      return d;
    });
  }
  ScriptedDelegate* delegate_ = nullptr;
};

TEST_F(SdlToolkit, ClicksDoubleClicksTwoFingerSwipesAndKeysReachTheWidgets) {
  // The 1000 ms steps separate the lone click from the quick pair. The right button, held while
  // the pointer moves from 40 to 100, plays the two-finger swipe.
  EXPECT_EQ(0, run({
                   [] { button(true, 50, 100), button(false, 50, 100); },
                   [] { kx_clock_advance(1000); },
                   [] { button(true, 50, 100), button(false, 50, 100), button(true, 50, 100), button(false, 50, 100); },
                   [] { kx_clock_advance(1000); },
                   [] { button(true, 40, 100, SDL_BUTTON_RIGHT), motion(70, 100), motion(100, 100); },
                   [] { button(false, 100, 100, SDL_BUTTON_RIGHT); },
                   [] { key(SDLK_TAB, KMOD_NONE); },
                   [] { key(SDLK_TAB, KMOD_LSHIFT); },
                   [] { key(SDLK_F4, KMOD_LALT); },
                   [] { window_event(SDL_WINDOWEVENT_CLOSE); },
               }));
  // The lone click gives one 527, the quick pair a 527 and a 515. 3:16 comes from Alt+F4, as a
  // window close by itself logs just the last three entries.
  EXPECT_EQ((std::vector<std::string>{"7:527", "7:527", "7:515", "7:1485", "3:916", "3:917", "3:16", "pausedApplication",
                                      "exitApplication", "unInitApplication"}),
            seen());
}

TEST_F(SdlToolkit, TypedTextReachesTheFieldThatATapMadeFirstResponder) {
  EXPECT_EQ(0, run({
                   [] { button(true, 100, 320), button(false, 100, 320); },
                   [] {
                     // A failed ASSERT leaves only this lambda, so the last step still closes the
                     // window and run() ends.
                     ASSERT_NE(nullptr, plat::TextInput::first_responder());
                     EXPECT_TRUE(SDL_IsTextInputActive());
                     SDL_Event e{};
                     e.type = SDL_TEXTINPUT;
                     // Five bytes but four characters: backspace must remove both bytes of the
                     // last one, or a stray 0xC3 would follow "abc".
                     std::strcpy(e.text.text, "abc\xC3\xA9");
                     backend().push_event(e);
                     key(SDLK_BACKSPACE, KMOD_NONE);
                   },
                   [this] {
                     char buf[32] = {};
                     // Holding back one byte of the zeroed buffer keeps it terminated whatever the
                     // call writes.
                     edit_get_content(delegate_->edit, buf, sizeof buf - 1);
                     EXPECT_STREQ("abc", buf);
                     window_event(SDL_WINDOWEVENT_CLOSE);
                   },
               }));
}

TEST_F(SdlToolkit, FocusPausesAndResumesAndClosingRunsTheTeardown) {
  EXPECT_EQ(0, run({
                   [] { window_event(SDL_WINDOWEVENT_FOCUS_LOST); },
                   [] { window_event(SDL_WINDOWEVENT_FOCUS_GAINED); },
                   [] { window_event(SDL_WINDOWEVENT_CLOSE); },
               }));
  // The second pausedApplication belongs to the close, which pauses the resumed application before
  // it exits.
  EXPECT_EQ((std::vector<std::string>{"pausedApplication", "resumeApplication", "pausedApplication", "exitApplication",
                                      "unInitApplication"}),
            seen());
  EXPECT_EQ(nullptr, VellmarDelegate::shared());
}

TEST_F(SdlToolkit, CtrlArrowsTurnTheDeviceTheControllerRotatesAndTheWindowTurns) {
  int w = 0, h = 0;
  EXPECT_EQ(0, run({
                   [] { key(SDLK_RIGHT, KMOD_LCTRL); },
                   [this] {
                     EXPECT_EQ(plat::kOrientationLandscapeLeft, delegate_->controller()->interfaceOrientation());
                     // The turned root view's widget still takes its clicks.
                     button(true, 50, 100), button(false, 50, 100);
                   },
                   [&] {
                     // Read a step after the turn and kept in locals, because the window is closed
                     // before the checks. 320 x 480 points at 2 pixels each become 960 x 640 when
                     // turned.
                     SDL_GetWindowSize(backend().window(0), &w, &h);
                     key(SDLK_LEFT, KMOD_LCTRL);
                   },
                   [] { window_event(SDL_WINDOWEVENT_CLOSE); },
               }));
  EXPECT_EQ(960, w);
  EXPECT_EQ(640, h);
  EXPECT_EQ("7:527", seen().at(0));
  EXPECT_EQ(plat::kOrientationPortrait, plat::Device::shared().orientation());
}

}  // namespace
