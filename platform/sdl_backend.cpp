/*
 * Shows the platform's screens in SDL windows and turns SDL events into touches, keys, text and
 * application calls. open() makes the single instance and one window per screen, and watches the
 * display connection when it has a descriptor. A pass ends in after_pass(), which compares each
 * screen's scene with the one last drawn, composes the changed part into a framebuffer, uploads it
 * to a texture and presents it, then drains the event queue. Mouse and finger input draw touch ids
 * from one shared counter, so the two never use the same id at once.
 */
#include "platform/sdl_backend.h"

#include <SDL2/SDL.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/application.h"
#include "platform/gl.h"
#include "platform/input.h"
#include "platform/layer_animation.h"
#include "platform/notification.h"
#include "platform/scroll_view.h"
#include "platform/text_input.h"
#include "platform/view.h"
#include "runtime/common/clock.h"

namespace plat {

int sdl_display_fd(SDL_Window* window);  // sdl_display_fd.cpp

namespace {

// Does not own the backend. open() sets it before the first window opens, and the destructor
// clears it, so a failed open leaves it null and can be tried again.
SdlBackend* g_backend = nullptr;

// In a two-finger drag the second touch sits this far below the pointer in begin, move and end
// alike, so the pair moves without pinching.
constexpr float kTwoFingerSpacing = 40;  // points
constexpr float kWheelStep = 40;         // points per wheel notch
constexpr double kFrameSeconds = 1.0 / 60.0;

bool is_landscape(int o) { return o == kOrientationLandscapeRight || o == kOrientationLandscapeLeft; }

// The front-most view under a main-screen point.
View* hit(Point p) {
  // The list is walked from its end because the front-most window is the last one. Each window
  // gets the point in its own coordinates, and a window without a hit lets the search go on to the
  // one behind it.
  auto windows = Window::visible_windows(0);
  for (auto it = windows.rbegin(); it != windows.rend(); ++it)
    if (View* v = (*it)->hit_test((*it)->from_screen(p))) return v;
  return nullptr;
}

}  // namespace

// The setting wins over KX_BACKEND, which is read only when the setting is empty. Any text other
// than the two known names is reported as not explicit and falls through to detection: "x11" with
// DISPLAY set gives Sdl and explicit_choice false.
Backend choose_backend(const std::string& setting, bool* explicit_choice) {
  std::string s = setting;
  if (s.empty())
    if (const char* env = std::getenv("KX_BACKEND")) s = env;
  if (explicit_choice) *explicit_choice = s == "headless" || s == "sdl";
  if (s == "headless") return Backend::Headless;
  if (s == "sdl") return Backend::Sdl;
  // A variable that is set but empty counts as unset.
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY") ? Backend::Sdl : Backend::Headless;
}

// Letters, digits and function keys are consecutive in SDL's key codes, so an offset maps them:
// SDLK_c gives 65 + 2 = 67. Shift makes no difference here, since SDL's key code names the key and
// not the typed character. A result of 0 means no mapping, and handle_key() drops such keys.
int virtual_key_of(int32_t k) {
  if (k >= SDLK_a && k <= SDLK_z) return 65 + (k - SDLK_a);
  if (k >= SDLK_0 && k <= SDLK_9) return 48 + (k - SDLK_0);
  if (k >= SDLK_F1 && k <= SDLK_F12) return 112 + (k - SDLK_F1);
  switch (k) {
    case SDLK_BACKSPACE: return 8;
    case SDLK_TAB: return 9;
    case SDLK_RETURN:
    case SDLK_KP_ENTER: return 13;
    case SDLK_ESCAPE: return 27;
    case SDLK_SPACE: return 32;
    case SDLK_PAGEUP: return 33;
    case SDLK_PAGEDOWN: return 34;
    case SDLK_END: return 35;
    case SDLK_HOME: return 36;
    case SDLK_LEFT: return 37;
    case SDLK_UP: return 38;
    case SDLK_RIGHT: return 39;
    case SDLK_DOWN: return 40;
    case SDLK_INSERT: return 45;
    case SDLK_DELETE: return 46;
    default: return 0;
  }
}

// Only the shift keys keep left and right apart; the other masks cover both sides. Left shift with
// right control gives 1 | 4 = 5.
int function_keys_of(uint16_t mod) {
  int f = 0;
  if (mod & KMOD_LSHIFT) f |= 1;
  if (mod & KMOD_RSHIFT) f |= 2;
  if (mod & KMOD_CTRL) f |= 4;
  if (mod & KMOD_ALT) f |= 8;
  if (mod & KMOD_GUI) f |= 16;
  return f;
}

// Starts at display 1, because open() appends the result to a configuration that already holds the
// main screen.
std::vector<ScreenInfo> screens_from_displays(const std::vector<DisplayModes>& displays) {
  std::vector<ScreenInfo> out;
  for (size_t d = 1; d < displays.size(); ++d) {
    ScreenInfo s;
    for (const ScreenMode& m : displays[d].modes) {
      if (m.width <= 0 || m.height <= 0) continue;
      // SDL lists a size once for each refresh rate and pixel format. Only the size matters here,
      // so 1920x1080 at 60 Hz and at 50 Hz becomes one mode.
      bool seen = std::any_of(s.modes.begin(), s.modes.end(),
                              [&](const ScreenMode& o) { return o.width == m.width && o.height == m.height; });
      if (!seen) s.modes.push_back(m);
    }
    // A display that lists no usable mode still counts through its desktop size; with neither, it
    // is left out.
    if (s.modes.empty() && displays[d].desktop.width > 0 && displays[d].desktop.height > 0)
      s.modes.push_back(displays[d].desktop);
    if (s.modes.empty()) continue;
    s.current_mode = 0;
    // Sizes are unique by now, so at most one mode matches the desktop. Without a match the first
    // mode stays current.
    for (size_t i = 0; i < s.modes.size(); ++i)
      if (s.modes[i].width == displays[d].desktop.width && s.modes[i].height == displays[d].desktop.height)
        s.current_mode = static_cast<int>(i);
    s.pixel_width = s.modes[s.current_mode].width;
    s.pixel_height = s.modes[s.current_mode].height;
    s.scale = 1;
    out.push_back(s);
  }
  return out;
}

SdlBackend* SdlBackend::shared() { return g_backend; }

SdlBackend::SdlBackend(RunLoop& loop, float zoom) : loop_(loop), zoom_(zoom) {}

// Returns null with the reason in *error when a backend is already open, or when SDL or a window
// fails. The hints have to be set before SDL_InitSubSystem, as some of them are read while video
// starts.
std::unique_ptr<SdlBackend> SdlBackend::open(RunLoop& loop, std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  if (g_backend) {
    *error = "a window backend is already open";
    return nullptr;
  }
  // SIGINT and SIGTERM stay the driver's; the screensaver follows the idle
  // timer; the software renderer keeps presentation off the GPU (SDL's own
  // environment variables still win over these).
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
  SDL_SetHint(SDL_HINT_RENDER_DRIVER, "software");
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  // Keeps SDL from sending finger events made from the mouse; otherwise one click could arrive
  // both as a button and as a finger.
  SDL_SetHint(SDL_HINT_MOUSE_TOUCH_EVENTS, "0");
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    *error = SDL_GetError();
    SDL_Quit();
    return nullptr;
  }
  Device& device = Device::shared();
  const int displays = SDL_GetNumVideoDisplays();
  // Displays are added only while the device has just its main screen, so a configuration that
  // already names several screens is kept. This comes before the windows, which are opened one per
  // configured screen.
  if (device.screen_count() == 1 && displays > 1) {
    std::vector<DisplayModes> list(static_cast<size_t>(displays));
    for (int d = 0; d < displays; ++d) {
      SDL_DisplayMode m;
      if (SDL_GetDesktopDisplayMode(d, &m) == 0) list[d].desktop = {m.w, m.h};
      for (int i = 0, n = SDL_GetNumDisplayModes(d); i < n; ++i)
        if (SDL_GetDisplayMode(d, i, &m) == 0) list[d].modes.push_back({m.w, m.h});
    }
    Config c = device.config();
    for (const ScreenInfo& s : screens_from_displays(list)) c.screens.push_back(s);
    device.configure(c);
  }
  std::unique_ptr<SdlBackend> b(new SdlBackend(loop, device.config().window_zoom));
  g_backend = b.get();
  for (int i = 0; i < device.screen_count(); ++i) {
    if (!b->open_window(i, error)) return nullptr;  // the destructor closes what opened
  }
  b->display_fd_ = sdl_display_fd(b->screens_[0]->window);
  // Without a descriptor nothing wakes the loop for input, and events are read only when
  // after_pass() drains them.
  if (b->display_fd_ >= 0) {
    SdlBackend* self = b.get();
    b->watch_ = loop.watch_fd(b->display_fd_, EPOLLIN, [self](uint32_t) { self->drain_events(); });
  }
  // Typed text flows only while a text control edits.
  SdlBackend* self = b.get();
  // The block picks out the two keyboard notifications itself. The observer is registered under
  // the backend's pointer, which is what the destructor uses to remove it.
  NotificationCenter::default_center().add_observer(
      self, "", nullptr, [](const Notification& n) {
        if (n.name == kKeyboardDidShowNotification) SDL_StartTextInput();
        if (n.name == kKeyboardDidHideNotification) SDL_StopTextInput();
      });
  // Sets the starting state by hand: SDL may turn text input on with video, and a control that is
  // already editing has sent its notification before the observer existed.
  if (TextInput::first_responder())
    SDL_StartTextInput();
  else
    SDL_StopTextInput();
  b->shown_orientation_ = kOrientationPortrait;
  b->apply_screensaver();
  return b;
}

// Also runs on a half-opened backend, hence the checks. The observer, timer and descriptor watch
// go first, because their callbacks may reach this object. Each texture goes before its renderer
// and each renderer before its window, and SDL shuts down last.
SdlBackend::~SdlBackend() {
  NotificationCenter::default_center().remove_observers(this);
  if (frame_timer_) loop_.cancel_timer(frame_timer_);
  if (watch_) loop_.unwatch_fd(watch_);
  if (TouchRouter::shared().active()) TouchRouter::shared().cancel_all();
  for (auto& s : screens_) {
    if (s->texture) SDL_DestroyTexture(s->texture);
    if (s->renderer) SDL_DestroyRenderer(s->renderer);
    if (s->window) SDL_DestroyWindow(s->window);
  }
  screens_.clear();
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
  SDL_Quit();
  if (g_backend == this) g_backend = nullptr;
}

// Screens are opened in order, so a position in screens_ equals the screen index. An entry is
// added only once it has both window and renderer, which the other methods rely on; the texture
// comes with the first present.
bool SdlBackend::open_window(int index, std::string* error) {
  auto s = std::make_unique<Screen>();
  s->index = index;
  int w, h;
  picture_size(index, &w, &h);
  const int displays = std::max(SDL_GetNumVideoDisplays(), 1);
  // More screens than displays share the last display: index 2 with two displays gives min(2, 1) =
  // 1.
  const int display = std::min(index, displays - 1);
  const int ww = std::max(1, static_cast<int>(std::lround(w * zoom_)));
  const int wh = std::max(1, static_cast<int>(std::lround(h * zoom_)));
  s->window = SDL_CreateWindow(index == 0 ? "vodclient" : "vodclient: external screen",
                               static_cast<int>(SDL_WINDOWPOS_CENTERED_DISPLAY(display)),
                               static_cast<int>(SDL_WINDOWPOS_CENTERED_DISPLAY(display)), ww, wh, SDL_WINDOW_SHOWN);
  if (s->window) s->renderer = SDL_CreateRenderer(s->window, -1, 0);
  if (!s->renderer) {
    *error = SDL_GetError();
    // This screen is not in screens_ yet, so the destructor would not find the window. The error
    // text is copied first, since later SDL calls may replace it.
    if (s->window) SDL_DestroyWindow(s->window);
    return false;
  }
  SDL_SetRenderDrawColor(s->renderer, 0, 0, 0, 255);
  SDL_RendererInfo info{};
  // True only for the software renderer, whose surface survives a present. upload_and_show()
  // depends on it to copy just a part, and read_window() to read without drawing again.
  s->keeps_picture =
      SDL_GetRendererInfo(s->renderer, &info) == 0 && info.name && std::strcmp(info.name, "software") == 0;
  screens_.push_back(std::move(s));
  return true;
}

SDL_Window* SdlBackend::window(int screen) const {
  return screen >= 0 && screen < window_count() ? screens_[screen]->window : nullptr;
}

// Null until the screen has been drawn once. The pointer leads to the backend's own framebuffer,
// which the next present overwrites.
const Framebuffer* SdlBackend::composed(int screen) const {
  return screen >= 0 && screen < window_count() && screens_[screen]->drawn ? &screens_[screen]->fb : nullptr;
}

void SdlBackend::picture_size(int index, int* w, int* h) const {
  const ScreenInfo info = Device::shared().screen(index);
  *w = info.pixel_width;
  *h = info.pixel_height;
  // Only the main screen turns. The sides are swapped when the orientation and the shape disagree:
  // 320x480 in landscape becomes 480x320, and a native 1024x768 in portrait becomes 768x1024.
  if (index == 0 && is_landscape(Device::shared().interface_orientation()) != (*w > *h)) std::swap(*w, *h);
}

// Window pixels contain both the screen scale and the window zoom: at scale 2 and zoom 1, x = 100
// is 50 points. to_window_pixels() is the inverse.
Point SdlBackend::to_screen_points(float x, float y) const {
  const float scale = Device::shared().main_scale() * zoom_;
  return {x / scale, y / scale};
}

Point SdlBackend::to_window_pixels(Point p) const {
  const float scale = Device::shared().main_scale() * zoom_;
  return {p.x * scale, p.y * scale};
}

// Uses the same rounding as open_window(), so an unchanged picture asks for no resize.
void SdlBackend::fit_window(Screen& s, int w, int h) {
  const int ww = std::max(1, static_cast<int>(std::lround(w * zoom_)));
  const int wh = std::max(1, static_cast<int>(std::lround(h * zoom_)));
  int cw = 0, ch = 0;
  SDL_GetWindowSize(s.window, &cw, &ch);
  if (cw != ww || ch != wh) SDL_SetWindowSize(s.window, ww, wh);
}

uint64_t SdlBackend::frame_signature(int index) const {
  // What the whole picture depends on besides its views.
  int w = 0, h = 0;
  picture_size(index, &w, &h);
  // Width fills the upper 32 bits and height the lower. The status bar values are mixed in for the
  // main screen only; a change in the result makes present_if_needed() redraw the whole screen.
  uint64_t sig = static_cast<uint64_t>(w) << 32 | static_cast<uint32_t>(h);
  if (index == 0) {
    sig = sig * 31 + (Device::shared().status_bar_hidden() ? 1 : 0);
    sig = sig * 31 + static_cast<uint64_t>(Device::shared().status_bar_style());
  }
  return sig;
}

// SDL may already have read events into its own queue, and those no longer make the descriptor
// readable, so the queue is emptied here as well.
void SdlBackend::after_pass() {
  present_if_needed();
  // Input handled now may change what shows: one more pass presents it.
  if (drain_events() > 0) loop_.wake();
}

// Returns the number of screens presented. A screen whose scene, signature and size are unchanged
// costs only the comparison, unless force_ is set.
int SdlBackend::present_if_needed() {
  int n = 0;
  const int o = Device::shared().interface_orientation();
  if (o != shown_orientation_) {
    // Touches began in the old geometry end there.
    if (TouchRouter::shared().active()) TouchRouter::shared().cancel_all();
    // The release of a button still held now matches no drag, so handle_button() sends no end for
    // the cancelled touches.
    drag_ = Drag::None;
    shown_orientation_ = o;
    force_ = true;
  }
  bool changing = false;
  for (auto& s : screens_) {
    int w = 0, h = 0;
    picture_size(s->index, &w, &h);
    bool moving = false;
    Scene scene = scene_of(s->index, w, h, &moving);
    changing = changing || moving;
    const uint64_t sig = frame_signature(s->index);
    const bool whole = force_ || !s->drawn || sig != s->signature || s->fb.width != w || s->fb.height != h;
    // Only where the scene changed is composed and uploaded again.
    const PixelRect damage = whole ? PixelRect{0, 0, w, h} : scene_damage(s->scene, scene);
    if (damage.empty()) continue;
    if (present(*s, whole ? nullptr : &damage)) ++n;
    s->signature = sig;
    s->scene = scene_of(s->index, w, h);  // as drawn: nothing awaits display
  }
  // Cleared after the loop so that one request redraws every screen, not just the first.
  force_ = false;
  apply_screensaver();
  // Something is still moving, so another pass must follow even if no input arrives.
  if (changing) schedule_frame();
  return n;
}

void SdlBackend::present_all() {
  force_ = true;
  present_if_needed();
}

bool SdlBackend::present(Screen& s, const PixelRect* area) {
  int w, h;
  picture_size(s.index, &w, &h);
  if (w <= 0 || h <= 0) return false;
  fit_window(s, w, h);
  // A part can be composed only over an earlier picture of the same size. Otherwise everything is
  // composed, and area becomes null so that the upload covers everything too.
  if (area && s.drawn && s.fb.width == w && s.fb.height == h) {
    compose_screen_area(s.index, s.fb, *area);
  } else {
    compose_screen(s.index, s.fb, w, h);
    area = nullptr;
  }
  s.drawn = true;
  upload_and_show(s, area);
  ++presents_;
  // Counts only pixels inside the picture: a 100x50 area at x = 300 of a 320-wide picture adds 20
  // * 50 = 1000.
  const PixelRect done = area ? intersect(*area, PixelRect{0, 0, w, h}) : PixelRect{0, 0, w, h};
  composed_pixels_ += static_cast<uint64_t>(done.width) * static_cast<uint64_t>(done.height);
  return true;
}

void SdlBackend::upload_and_show(Screen& s, const PixelRect* area) {
  if (!s.texture || s.tex_w != s.fb.width || s.tex_h != s.fb.height) {
    // A new texture holds nothing yet, so the whole framebuffer has to be uploaded whatever part
    // was asked for.
    area = nullptr;
    if (s.texture) SDL_DestroyTexture(s.texture);
    // ARGB8888 is B, G, R, A in memory on this host: the framebuffer's bytes.
    // A window of RGB888 (B, G, R and a byte it ignores) takes them as they
    // are: a texture of its format is copied to it without a conversion of
    // each pixel, and the picture is the same, alpha being unused.
    const bool rgb = SDL_GetWindowPixelFormat(s.window) == SDL_PIXELFORMAT_RGB888;
    const Uint32 format = rgb ? SDL_PIXELFORMAT_RGB888 : SDL_PIXELFORMAT_ARGB8888;
    s.texture = SDL_CreateTexture(s.renderer, format, SDL_TEXTUREACCESS_STREAMING, s.fb.width, s.fb.height);
    // A failed creation leaves the texture null and the sizes 0, so the next present tries again.
    s.tex_w = s.texture ? s.fb.width : 0;
    s.tex_h = s.texture ? s.fb.height : 0;
    if (!s.texture) return;
    SDL_SetTextureBlendMode(s.texture, SDL_BLENDMODE_NONE);
  }
  const PixelRect r = area ? intersect(*area, PixelRect{0, 0, s.fb.width, s.fb.height})
                           : PixelRect{0, 0, s.fb.width, s.fb.height};
  const SDL_Rect rect{r.x, r.y, r.width, r.height};
  if (!r.empty()) {
    // The source starts at the rectangle's first pixel, 4 bytes each, while the pitch stays a full
    // framebuffer row. At width 320, a rectangle at (10, 2) starts at byte (2 * 320 + 10) * 4 =
    // 2600.
    SDL_UpdateTexture(s.texture, &rect, &s.fb.pixels[(static_cast<size_t>(r.y) * s.fb.width + r.x) * 4],
                      s.fb.width * 4);
  }
  // The software renderer's window surface keeps the picture from present to
  // present: at 1:1 only the changed part is copied again. The texture
  // covers the whole window and replaces what is there, so nothing is
  // cleared first.
  int ow = 0, oh = 0;
  // With a zoom other than 1 the output size differs from the framebuffer, and the whole texture
  // is stretched over the window instead.
  const bool in_place = area && s.keeps_picture && SDL_GetRendererOutputSize(s.renderer, &ow, &oh) == 0 &&
                        ow == s.fb.width && oh == s.fb.height;
  if (in_place) {
    if (!r.empty()) SDL_RenderCopy(s.renderer, s.texture, &rect, &rect);
    copied_pixels_ += static_cast<uint64_t>(r.width) * static_cast<uint64_t>(r.height);
  } else {
    SDL_RenderCopy(s.renderer, s.texture, nullptr, nullptr);
    if (SDL_GetRendererOutputSize(s.renderer, &ow, &oh) == 0)
      copied_pixels_ += static_cast<uint64_t>(ow) * static_cast<uint64_t>(oh);
  }
  SDL_RenderPresent(s.renderer);
}

// Gives the picture at the renderer's output size, zoom included, unlike composed(). A screen
// never drawn is presented first.
bool SdlBackend::read_window(int screen, Framebuffer* out) {
  if (screen < 0 || screen >= window_count() || !out) return false;
  Screen& s = *screens_[screen];
  if (!s.drawn) present(s);
  if (!s.texture) return false;
  int w = 0, h = 0;
  if (SDL_GetRendererOutputSize(s.renderer, &w, &h) != 0 || w <= 0 || h <= 0) return false;
  out->reset(w, h, 0);
  // The software renderer's window surface is what the window shows: read
  // as it is. Other renderers draw again and read before the present: what
  // a present shows is the back buffer, which is not readable afterwards on
  // every renderer.
  if (s.keeps_picture)
    return SDL_RenderReadPixels(s.renderer, nullptr, SDL_PIXELFORMAT_ARGB8888, out->pixels.data(), w * 4) == 0;
  SDL_RenderCopy(s.renderer, s.texture, nullptr, nullptr);
  const bool ok = SDL_RenderReadPixels(s.renderer, nullptr, SDL_PIXELFORMAT_ARGB8888, out->pixels.data(), w * 4) == 0;
  SDL_RenderPresent(s.renderer);
  return ok;
}

// At most one frame timer is pending. The callback draws nothing: its firing gives the loop a
// pass, and that pass presents. It cancels itself to fire once, and clearing frame_timer_ lets the
// next pass arm it again.
void SdlBackend::schedule_frame() {
  if (frame_timer_) return;
  frame_timer_ = loop_.add_timer(kFrameSeconds, [this] {
    loop_.cancel_timer(frame_timer_);
    frame_timer_ = 0;
  });
}

void SdlBackend::apply_screensaver() {
  const int allowed = Device::shared().idle_timer_disabled() ? 0 : 1;
  // screensaver_ remembers the last state set, so calling this at every present reaches SDL only
  // on a change.
  if (allowed == screensaver_) return;
  screensaver_ = allowed;
  if (allowed)
    SDL_EnableScreenSaver();
  else
    SDL_DisableScreenSaver();
}

// An event pushed by the program does not make the display descriptor readable, so the loop is
// woken to drain it.
void SdlBackend::push_event(SDL_Event& event) {
  SDL_PushEvent(&event);
  loop_.wake();
}

int SdlBackend::drain_events() {
  int n = 0;
  SDL_Event e;
  while (SDL_PollEvent(&e)) {
    handle(e);
    ++n;
  }
  return n;
}

void SdlBackend::handle(const SDL_Event& e) {
  switch (e.type) {
    case SDL_QUIT:
      if (app_) app_->quit();
      break;
    case SDL_WINDOWEVENT: handle_window(e); break;
    case SDL_KEYDOWN: handle_key(e, true); break;
    case SDL_KEYUP: handle_key(e, false); break;
    case SDL_TEXTINPUT:
      if (TextInput* t = TextInput::first_responder()) t->insert_text(e.text.text);
      break;
    case SDL_MOUSEBUTTONDOWN: handle_button(e, true); break;
    case SDL_MOUSEBUTTONUP: handle_button(e, false); break;
    case SDL_MOUSEMOTION: handle_motion(e); break;
    case SDL_MOUSEWHEEL: handle_wheel(e); break;
    case SDL_FINGERDOWN:
    case SDL_FINGERMOTION:
    case SDL_FINGERUP: handle_finger(e); break;
    default: break;
  }
}

// Closing any window quits, but focus and minimizing affect the application only when they concern
// the main window.
void SdlBackend::handle_window(const SDL_Event& e) {
  const bool main = SDL_GetWindowFromID(e.window.windowID) == window(0);
  switch (e.window.event) {
    case SDL_WINDOWEVENT_CLOSE:
      if (app_) app_->quit();
      break;
    // The window may have lost its picture while the scene stayed the same. Comparing scenes would
    // find nothing to draw, so the next present is forced.
    case SDL_WINDOWEVENT_EXPOSED: force_ = true; break;
    case SDL_WINDOWEVENT_FOCUS_LOST:
      if (main && app_) app_->resign_active();
      break;
    case SDL_WINDOWEVENT_FOCUS_GAINED:
      // Focus gained in the background does not activate the application; the restore event brings
      // it to the foreground.
      if (main && app_ && !app_->in_background()) app_->become_active();
      break;
    case SDL_WINDOWEVENT_MINIMIZED:
      if (main && app_) app_->enter_background();
      break;
    case SDL_WINDOWEVENT_RESTORED:
      if (main && app_) app_->enter_foreground();
      force_ = true;
      break;
    default: break;
  }
}

void SdlBackend::turn_device(bool clockwise) {
  // Clockwise, the device goes portrait, landscape left, upside down,
  // landscape right.
  static constexpr int kOrder[4] = {kOrientationPortrait, kOrientationLandscapeLeft, kOrientationPortraitUpsideDown,
                                    kOrientationLandscapeRight};
  const int now = Device::shared().orientation();
  int i = 0;
  while (i < 4 && kOrder[i] != now) ++i;
  // An orientation outside the ring counts as portrait. Adding 3 modulo 4 steps back by one: from
  // portrait (0), counterclockwise gives 3, landscape right; from there, clockwise gives 4 % 4 =
  // 0.
  if (i == 4) i = 0;
  Device::shared().set_orientation(kOrder[(i + (clockwise ? 1 : 3)) % 4]);
}

void SdlBackend::handle_key(const SDL_Event& e, bool down) {
  const SDL_Keycode k = e.key.keysym.sym;
  const uint16_t mod = e.key.keysym.mod;
  const bool ctrl = mod & KMOD_CTRL, alt = mod & KMOD_ALT, gui = mod & KMOD_GUI;
  // Tested first, so Ctrl with left or right never reaches a text control or the key sink. The
  // release is swallowed too, and holding the key turns the device only once.
  if ((k == SDLK_LEFT || k == SDLK_RIGHT) && ctrl && !alt && !gui) {
    if (down && !e.key.repeat) turn_device(k == SDLK_RIGHT);
    return;
  }
  const int vk = virtual_key_of(k);
  if (TextInput* t = TextInput::first_responder()) {
    // Editing keys belong to the control; typed characters come as text.
    if (k == SDLK_BACKSPACE) {
      if (down) t->delete_backward();
      return;
    }
    if (k == SDLK_RETURN || k == SDLK_KP_ENTER) {
      if (down) t->insert_return();
      return;
    }
    // These keys also arrive as SDL_TEXTINPUT, so passing them on would make one press both type
    // and act as a key. Shift is not tested, so capitals stay with the control, while Ctrl, Alt or
    // Gui combinations go on to the sink.
    if (!ctrl && !alt && !gui && (vk == 32 || (vk >= 48 && vk <= 57) || (vk >= 65 && vk <= 90))) return;
  }
  if (vk == 0) return;
  // Ctrl+A pressed arrives as (256, 65, 4), and its release with Ctrl still held as (257, 65, 4).
  if (KeyRecordSink sink = key_record_sink()) sink(down ? 256 : 257, vk, function_keys_of(mod));
}

// drag_ holds the gesture from press to release: left is one finger, right or Ctrl+left is two. A
// second press during a drag is ignored, and letting go of Ctrl midway changes nothing, because
// moves and the end follow drag_.
void SdlBackend::handle_button(const SDL_Event& e, bool down) {
  if (e.button.which == SDL_TOUCH_MOUSEID) return;  // the finger events carry these
  if (SDL_GetWindowFromID(e.button.windowID) != window(0)) return;
  const Point p = to_screen_points(static_cast<float>(e.button.x), static_cast<float>(e.button.y));
  TouchRouter& router = TouchRouter::shared();
  const bool ctrl = SDL_GetModState() & KMOD_CTRL;
  if (down) {
    if (drag_ != Drag::None) return;
    if (e.button.button == SDL_BUTTON_LEFT && !ctrl) {
      drag_ = Drag::One;
      one_id_ = next_touch_id_++;
      TouchPoint t{one_id_, p};
      router.begin({&t, 1});
    } else if (e.button.button == SDL_BUTTON_RIGHT || e.button.button == SDL_BUTTON_LEFT) {
      drag_ = Drag::Two;
      two_ids_[0] = next_touch_id_++;
      two_ids_[1] = next_touch_id_++;
      TouchPoint t[2] = {{two_ids_[0], p}, {two_ids_[1], {p.x, p.y + kTwoFingerSpacing}}};
      router.begin(t);
    } else {
      return;
    }
    // With the mouse captured, motion and the release still arrive when the pointer leaves the
    // window; otherwise the touch could stay down.
    SDL_CaptureMouse(SDL_TRUE);
    return;
  }
  const bool left = e.button.button == SDL_BUTTON_LEFT, right = e.button.button == SDL_BUTTON_RIGHT;
  if (drag_ == Drag::One && left) {
    TouchPoint t{one_id_, p};
    router.end({&t, 1});
  } else if (drag_ == Drag::Two && (left || right)) {
    TouchPoint t[2] = {{two_ids_[0], p}, {two_ids_[1], {p.x, p.y + kTwoFingerSpacing}}};
    router.end(t);
  } else {
    return;
  }
  drag_ = Drag::None;
  SDL_CaptureMouse(SDL_FALSE);
}

void SdlBackend::handle_motion(const SDL_Event& e) {
  if (e.motion.which == SDL_TOUCH_MOUSEID) return;
  if (SDL_GetWindowFromID(e.motion.windowID) != window(0)) return;
  const Point p = to_screen_points(static_cast<float>(e.motion.x), static_cast<float>(e.motion.y));
  TouchRouter& router = TouchRouter::shared();
  if (drag_ == Drag::One) {
    TouchPoint t{one_id_, p};
    router.move({&t, 1});
  } else if (drag_ == Drag::Two) {
    TouchPoint t[2] = {{two_ids_[0], p}, {two_ids_[1], {p.x, p.y + kTwoFingerSpacing}}};
    router.move(t);
  }
}

void SdlBackend::handle_wheel(const SDL_Event& e) {
  if (e.wheel.which == SDL_TOUCH_MOUSEID) return;
  if (SDL_GetWindowFromID(e.wheel.windowID) != window(0)) return;
  const Point p = to_screen_points(static_cast<float>(e.wheel.mouseX), static_cast<float>(e.wheel.mouseY));
  ScrollView* sv = nullptr;
  // Takes the innermost scroll view under the pointer that may scroll; a disabled one passes the
  // wheel to the one around it.
  for (View* v = hit(p); v && !sv; v = v->superview())
    if (auto* s = dynamic_cast<ScrollView*>(v); s && s->scroll_enabled()) sv = s;
  if (!sv) return;
  const float flip = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0f : 1.0f;
  const Rect b = sv->bounds();
  const Size c = sv->content_size();
  Point to = sv->content_offset();
  to.x += flip * static_cast<float>(e.wheel.x) * kWheelStep;
  to.y -= flip * static_cast<float>(e.wheel.y) * kWheelStep;  // wheel up shows what is above
  // set_content_offset() does not clamp, so the limits are applied here. With content 1000 high in
  // a 480-high view, one notch down from 500 asks for 540 and gets 520. Content smaller than the
  // view gives an upper limit of 0, which also keeps std::clamp's bounds in order.
  to.x = std::clamp(to.x, 0.0f, std::max(0.0f, c.width - b.width));
  to.y = std::clamp(to.y, 0.0f, std::max(0.0f, c.height - b.height));
  Ref<ScrollView> keep(sv);  // its delegate may let go of it while it scrolls
  sv->set_content_offset(to, false);
}

void SdlBackend::handle_finger(const SDL_Event& e) {
  if (e.tfinger.touchId == SDL_MOUSE_TOUCHID) return;
  SDL_Window* w = SDL_GetWindowFromID(e.tfinger.windowID);
  // A finger event without a known window is taken as the main window's.
  if (w && w != window(0)) return;
  int ww = 0, wh = 0;
  SDL_GetWindowSize(window(0), &ww, &wh);
  // SDL gives finger positions as fractions of the window: 0.5 of a 640-pixel width is 320 pixels,
  // or 160 points at scale 2 and zoom 1.
  const Point p = to_screen_points(e.tfinger.x * static_cast<float>(ww), e.tfinger.y * static_cast<float>(wh));
  TouchRouter& router = TouchRouter::shared();
  auto it = std::find_if(fingers_.begin(), fingers_.end(), [&](auto& f) { return f.first == e.tfinger.fingerId; });
  if (e.type == SDL_FINGERDOWN) {
    // A finger has one entry in fingers_ from down to up. A repeated down is ignored here, and
    // moves or ups of an unknown finger are dropped below.
    if (it != fingers_.end()) return;
    fingers_.emplace_back(e.tfinger.fingerId, next_touch_id_++);
    TouchPoint t{fingers_.back().second, p};
    router.begin({&t, 1});
    return;
  }
  if (it == fingers_.end()) return;
  TouchPoint t{it->second, p};
  if (e.type == SDL_FINGERMOTION) {
    router.move({&t, 1});
  } else {
    router.end({&t, 1});
    // SDL may use the finger id again; with the entry gone, the next down gets a fresh touch id.
    fingers_.erase(it);
  }
}

}  // namespace plat
