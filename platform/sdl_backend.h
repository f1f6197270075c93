#pragma once
// The SDL2 window backend: a window per screen of the screen list, the
// composed screen presented through a streaming texture, the mouse as touch,
// keys as toolkit key records, typed text for the first-responder control,
// window events as life-cycle changes, the idle-timer state as the
// screensaver, SDL's displays as external screens.
//
// The main loop watches the display connection's descriptor (X11) and the
// backend drains SDL's queue after every pass, so an idle window sleeps in
// epoll_wait. Presentation happens only after a pass in which something
// needs display; a running transition asks for frames on a 60 Hz timer.
//
// Mouse and keys:
//   left button                 one touch (tap counts as the touch router
//                               gives them)
//   right button, Ctrl+left     two touches 40 points apart (two-finger swipe)
//   touch-screen fingers        touches
//   wheel                       scrolls the scroll view under the pointer
//   Ctrl+Left, Ctrl+Right       turn the device counter-clockwise, clockwise
//   other keys                  key records 256 (down) and 257 (up) with
//                               Windows virtual keys and function-key bits
//                               Shift 1 (left) 2 (right), Ctrl 4, Alt 8, GUI 16
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/compositor.h"
#include "platform/device.h"
#include "platform/geometry.h"
#include "platform/object.h"
#include "platform/view.h"
#include "platform/run_loop.h"

struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;
union SDL_Event;

namespace plat {

class Application;

enum class Backend { Headless, Sdl };

// The backend a run takes: the setting (KX_BACKEND from the configuration,
// else from the environment) when it is "headless" or "sdl"; unset, SDL2 when
// a display is reachable (DISPLAY or WAYLAND_DISPLAY set), else headless.
// *explicit_choice tells whether the setting named it.
Backend choose_backend(const std::string& setting, bool* explicit_choice = nullptr);

// Windows virtual key of an SDL key code, 0 for keys without one.
int virtual_key_of(int32_t sdl_keycode);
// Function-key bits of SDL modifier state.
int function_keys_of(uint16_t sdl_mod);

// Screens for SDL's displays after the first (the first shows the main
// screen): each display's modes in pixels, repeated sizes dropped, in SDL's
// order (widest first), the desktop mode current.
struct DisplayModes {
  std::vector<ScreenMode> modes;
  ScreenMode desktop;
};
std::vector<ScreenInfo> screens_from_displays(const std::vector<DisplayModes>& displays);

class SdlBackend {
 public:
  // Starts SDL's video, adds SDL's further displays to the screen list when
  // none was configured, and opens a window per screen. Null, with the
  // reason in *error, when SDL cannot start or no window can be made.
  static std::unique_ptr<SdlBackend> open(RunLoop& loop, std::string* error);
  ~SdlBackend();
  SdlBackend(const SdlBackend&) = delete;
  SdlBackend& operator=(const SdlBackend&) = delete;

  // The open backend, or null.
  static SdlBackend* shared();

  // Life-cycle changes go to this application (none: they are dropped).
  void set_application(Application* app) { app_ = app; }

  // What the driver runs after every pass of the main loop: presents what
  // changed, then handles every queued SDL event (last, so that nothing
  // read from the display connection is left waiting).
  void after_pass();
  // Composes and presents each screen whose picture may have changed;
  // returns how many were presented.
  int present_if_needed();
  // Composes and presents every screen.
  void present_all();
  // Handles the queued SDL events; returns how many.
  int drain_events();
  // Pushes an event into SDL's queue and wakes the loop.
  void push_event(SDL_Event& event);

  int window_count() const { return static_cast<int>(screens_.size()); }
  SDL_Window* window(int screen) const;
  // The picture last presented on a screen, and the window's own pixels
  // read back (opaque B, G, R, A at the window's size).
  const Framebuffer* composed(int screen) const;
  bool read_window(int screen, Framebuffer* out);
  uint64_t presents() const { return presents_; }
  // Pixels composed again so far, over all presents: a present composes only
  // the area where its screen's scene changed.
  uint64_t composed_pixels() const { return composed_pixels_; }
  // Pixels copied to the windows so far: where a window keeps what it
  // shows (the software renderer at zoom 1), only the composed area.
  uint64_t copied_pixels() const { return copied_pixels_; }
  // The display connection's descriptor the loop watches, -1 for none.
  int display_fd() const { return display_fd_; }
  float zoom() const { return zoom_; }

  // Main-screen points of a window pixel of the main window.
  Point to_screen_points(float window_x, float window_y) const;
  // Window pixel of a main-screen point (the inverse).
  Point to_window_pixels(Point screen_points) const;

 private:
  struct Screen {
    int index = 0;
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    SDL_Texture* texture = nullptr;
    int tex_w = 0;
    int tex_h = 0;
    Framebuffer fb;
    uint64_t signature = 0;  // of what the whole picture depends on
    Scene scene;             // as last presented
    bool drawn = false;
    bool keeps_picture = false;  // the renderer draws into the window's own surface
  };

  SdlBackend(RunLoop& loop, float zoom);
  bool open_window(int index, std::string* error);
  // Size of a screen's picture in pixels, turned for a landscape interface.
  void picture_size(int index, int* w, int* h) const;
  void fit_window(Screen& s, int w, int h);
  // Composes (only `area` of the last picture when given) and shows.
  bool present(Screen& s, const PixelRect* area = nullptr);
  void upload_and_show(Screen& s, const PixelRect* area);
  uint64_t frame_signature(int index) const;
  void handle(const SDL_Event& e);
  void handle_key(const SDL_Event& e, bool down);
  void handle_button(const SDL_Event& e, bool down);
  void handle_motion(const SDL_Event& e);
  void handle_wheel(const SDL_Event& e);
  void handle_finger(const SDL_Event& e);
  void handle_window(const SDL_Event& e);
  void turn_device(bool clockwise);
  void apply_screensaver();
  void schedule_frame();

  RunLoop& loop_;
  Application* app_ = nullptr;
  float zoom_ = 1;
  std::vector<std::unique_ptr<Screen>> screens_;
  int display_fd_ = -1;
  RunLoop::WatchId watch_ = 0;
  RunLoop::TimerId frame_timer_ = 0;
  uint64_t presents_ = 0;
  uint64_t composed_pixels_ = 0;
  uint64_t copied_pixels_ = 0;
  int shown_orientation_ = 1;  // the interface orientation the main window shows
  int screensaver_ = -1;       // 1 allowed, 0 off, -1 not set yet
  bool force_ = true;          // the next pass presents everything
  // Mouse as touch.
  enum class Drag { None, One, Two };
  Drag drag_ = Drag::None;
  std::vector<std::pair<int64_t, int>> fingers_;  // SDL finger id to touch id
  int next_touch_id_ = 1;
  int one_id_ = 0;
  int two_ids_[2] = {0, 0};
};

}  // namespace plat
