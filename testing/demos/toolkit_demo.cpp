// A toolkit program: a window of coloured widgets whose click, double-tap
// and swipe handlers print what they got, and a button that starts a
// transition. A script (a file, or standard input) drives it, one command
// per line:
//   tap X Y | double X Y | drag X1 Y1 X2 Y2 ... | swipe2 X Y DX DY
//   rotate ORIENTATION | advance MS | snapshot FILE.png | quit
// Coordinates are main-screen points; time runs on the manual clock.
//
//   toolkit_demo [--backend=headless|sdl] [SCRIPT]
// Headless, the script's gestures go to the touch router directly; in an
// SDL2 window they go in as SDL mouse events, snapshots are read back from
// the window, and quit closes it the way the window manager would. Without
// a script the SDL2 window is for a person: real time, real mouse, and the
// program ends when the window closes. The backend follows KX_BACKEND (or a
// reachable display) unless the option names it.
#include <cmath>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <SDL2/SDL.h>

#include "platform/application.h"
#include "platform/compositor.h"
#include "platform/device.h"
#include "platform/input.h"
#include "platform/run_loop.h"
#include "platform/sdl_backend.h"
#include "platform/view.h"
#include "runtime/common/clock.h"
#include "runtime/common/mempool.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/eui/eui.h"
#include "toolkit/eui/eui_thread.h"
#include "toolkit/event/event.h"
#include "toolkit/ios_interface/delegate_calls.h"
#include "toolkit/ios_interface/widget_view.h"
#include "toolkit/widget/eui_mtree.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"

namespace {

struct Demo {
  plat::Window* root = nullptr;
  std::deque<EVENT*> queue;
  bool failed = false;     // a command failed
  bool torn_down = false;  // the delegate destroyed the window
};
Demo g_demo;

int post(void*, EVENT* e, int) {
  g_demo.queue.push_back(e);
  return 0;
}
int button_mode(void*) { return 1; }
void* root_view(void*) { return g_demo.root; }

// Queued events, run as the delegate's pump would.
void pump() {
  while (!g_demo.queue.empty()) {
    EVENT* e = g_demo.queue.front();
    g_demo.queue.pop_front();
    translate_event(get_module_event_translator(), e);
    dispatch_event(get_module_event_dispatcher(), e);
    if (get_event_manual_destroy(e))
      set_event_finish(e);
    else
      destroy_event(e);
  }
}

int paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty) {
  fill_canvas(canvas, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(w->user_data)), dirty);
  return 0;
}

int on_event(WIDGET* w, int id, void*, int*) {
  switch (id) {
    case EVENT_LCLICK: std::printf("click %d\n", w->id); break;
    case EVENT_LBUTTON_DBLCLK: std::printf("double %d\n", w->id); break;
    default: std::printf("swipe %d %d\n", id, w->id); break;
  }
  return 0;
}

WIDGET* g_panel = nullptr;

int on_button(WIDGET* w, int, void*, int*) {
  std::printf("transition %d\n", w->id);
  // The panel slides in from the right while it changes colour.
  set_widget_animation(g_panel, 8, 0.5f, 0);
  g_panel->user_data = reinterpret_cast<void*>(uintptr_t{0xFFE0A020});
  invalidate_widget(g_panel, nullptr);
  return 0;
}

WIDGET* coloured(WINDOW* win, int id, KX_RECT r, uint32_t colour) {
  WIDGET* w = create_widget(id, &win->widget, &r, 1, 0, WIDGET_TYPE_PLAIN);
  w->user_data = reinterpret_cast<void*>(uintptr_t{colour});
  w->can_drag = 1;  // a long drag is no click
  set_widget_render_handler(w, paint);
  for (int e : {int(EVENT_LCLICK), int(EVENT_LBUTTON_DBLCLK), 1480, 1481, 1482, 1483, 1484, 1485})
    connect_event(w, e, nullptr, on_event, 0);
  return w;
}

// One script command per pass of the main loop, so that what a command
// pushed into SDL's queue is handled before the next one runs.
class DemoDelegate : public plat::AppDelegate {
 public:
  DemoDelegate(std::istream* script, WINDOW* win) : script_(script), win_(win) {}

  bool did_finish_launching() override {
    if (script_) next();
    return true;
  }
  void will_destroy() override {
    destroy_window(win_);
    pump();
    g_demo.torn_down = true;
    std::printf("teardown\n");
  }

 private:
  plat::SdlBackend* sdl() const {
    plat::Application* app = plat::Application::shared();
    return app ? app->window_backend() : nullptr;
  }
  void next() {
    plat::RunLoop::current().post([this] {
      pump();
      if (step()) next();
    });
  }
  void push(uint32_t type, plat::Point p, uint8_t button = SDL_BUTTON_LEFT) {
    plat::SdlBackend* b = sdl();
    const plat::Point px = b->to_window_pixels(p);
    SDL_Event e{};
    e.type = type;
    if (type == SDL_MOUSEMOTION) {
      e.motion.windowID = SDL_GetWindowID(b->window(0));
      e.motion.x = int(px.x);
      e.motion.y = int(px.y);
    } else {
      e.button.windowID = SDL_GetWindowID(b->window(0));
      e.button.button = button;
      e.button.x = int(px.x);
      e.button.y = int(px.y);
    }
    b->push_event(e);
  }
  void click(plat::Point p) {
    push(SDL_MOUSEBUTTONDOWN, p);
    push(SDL_MOUSEBUTTONUP, p);
  }
  // Down at the first point, through the others, up at the last.
  void drag(const std::vector<plat::Point>& path, uint8_t button) {
    push(SDL_MOUSEBUTTONDOWN, path.front(), button);
    for (size_t i = 1; i < path.size(); ++i) push(SDL_MOUSEMOTION, path[i], button);
    push(SDL_MOUSEBUTTONUP, path.back(), button);
  }

  // Runs one command; false when the script is over.
  bool step() {
    std::string line;
    std::string cmd;
    std::vector<float> n;
    for (;;) {
      if (!std::getline(*script_, line)) {
        // Without a quit a window stays for the person in front of it.
        if (!sdl()) plat::Application::shared()->quit();
        return false;
      }
      std::istringstream words(line);
      if ((words >> cmd) && cmd[0] != '#') {
        for (float v; words >> v;) n.push_back(v);
        break;
      }
    }
    plat::SdlBackend* b = sdl();
    // Each gesture starts its own tap sequence, as the harness does.
    plat::TouchRouter::shared().end_tap_sequence();
    if (cmd == "tap" && n.size() == 2) {
      if (b) click({n[0], n[1]});
      else input_.tap({n[0], n[1]});
    } else if (cmd == "double" && n.size() == 2) {
      if (b) click({n[0], n[1]}), click({n[0], n[1]});
      else input_.double_tap({n[0], n[1]});
    } else if (cmd == "drag" && n.size() >= 4 && n.size() % 2 == 0) {
      std::vector<plat::Point> path;
      for (size_t i = 0; i < n.size(); i += 2) path.push_back({n[i], n[i + 1]});
      if (b) drag(path, SDL_BUTTON_LEFT);
      else input_.drag(path);
    } else if (cmd == "swipe2" && n.size() == 4) {
      if (b) {
        // The right button is two fingers 40 points apart.
        std::vector<plat::Point> path;
        for (int i = 0; i <= 4; ++i) path.push_back({n[0] + n[2] * i / 4, n[1] + n[3] * i / 4});
        drag(path, SDL_BUTTON_RIGHT);
      } else {
        input_.two_finger_swipe({n[0], n[1]}, {n[2], n[3]});
      }
    } else if (cmd == "rotate" && n.size() == 1) {
      const int o = int(n[0]);
      plat::Device::shared().set_orientation(o);
      const bool wide = o == 3 || o == 4;
      // The demo is its own root controller: its window takes the turned
      // screen, and a window backend turns its window to match.
      g_demo.root->set_frame({0, 0, wide ? 480.0f : 320.0f, wide ? 320.0f : 480.0f});
      plat::Device::shared().set_interface_orientation(o);
      int w = wide ? 480 : 320, h = wide ? 320 : 480;
      if (b) {
        b->present_if_needed();
        SDL_GetWindowSize(b->window(0), &w, &h);
        const float per_point = plat::Device::shared().main_scale() * b->zoom();
        w = int(std::lround(w / per_point));
        h = int(std::lround(h / per_point));
      }
      std::printf("rotate %d %dx%d\n", o, w, h);
    } else if (cmd == "advance" && n.size() == 1) {
      kx_clock_advance(uint64_t(n[0]));
      std::printf("advance %d\n", int(n[0]));
    } else if (cmd == "snapshot") {
      std::string path;
      std::istringstream(line.substr(line.find("snapshot") + 8)) >> path;
      bool ok = !path.empty();
      if (ok && b) {
        plat::Framebuffer shown;
        b->present_if_needed();
        ok = b->read_window(0, &shown) && plat::write_png(shown, path);
      } else if (ok) {
        ok = plat::write_png(plat::compose_screen(), path);
      }
      std::printf("snapshot %s\n", ok ? "written" : "failed");
      if (!ok) g_demo.failed = true;
    } else if (cmd == "quit") {
      std::printf("quit\n");
      if (b) {
        SDL_Event e{};
        e.type = SDL_QUIT;
        b->push_event(e);
      } else {
        plat::Application::shared()->quit();
      }
      return false;
    } else {
      std::printf("unknown: %s\n", line.c_str());
      g_demo.failed = true;
    }
    return true;
  }

  std::istream* script_;
  WINDOW* win_;
  plat::InputHarness input_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string backend;
  const char* script_path = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--backend=", 0) == 0 && (a == "--backend=headless" || a == "--backend=sdl")) {
      backend = a.substr(10);
    } else if (a[0] != '-' && !script_path) {
      script_path = argv[i];
    } else {
      std::fprintf(stderr, "usage: toolkit_demo [--backend=headless|sdl] [SCRIPT]\n");
      return 2;
    }
  }
  std::ifstream file;
  if (script_path) {
    file.open(script_path);
    if (!file) {
      std::fprintf(stderr, "toolkit_demo: cannot read %s\n", script_path);
      return 2;
    }
  }
  plat::Config config = plat::Config::from_environment();
  config.screens = plat::Config::defaults().screens;  // 320 x 480 points at scale 2
  if (!backend.empty()) config.backend = backend;
  const bool sdl = plat::choose_backend(config.backend) == plat::Backend::Sdl;
  config.backend = sdl ? "sdl" : "headless";
  // A person at an SDL window without a script gets real time.
  std::istream* script = script_path ? static_cast<std::istream*>(&file) : sdl ? nullptr : &std::cin;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (ev_os_init("log.conf") != 0) return 1;
  if (script) kx_clock_use_manual(1000);
  plat::Device::shared().configure(config);
  eui_thread_init();
  eui_mtree_alloctor_init();
  init_top_level_win_queue();
  g_demo.root = new plat::Window({0, 0, 320, 480});
  g_demo.root->set_background_color(0xFF202020);
  g_demo.root->make_key_and_visible();
  static const EUI_DELEGATE_CALLS calls{post, button_mode, root_view, nullptr, nullptr, nullptr, nullptr};
  eui_set_delegate_calls(&calls);
  EUI_INSTANCE* eui = init_eui(&g_demo, 1);
  if (!eui) return 1;
  set_eui_display_scale(eui, 2, 2);

  KX_RECT full{0, 0, 320, 480};
  WINDOW* win = create_window(1, &full, 1, 0);
  coloured(win, 1001, {20, 40, 150, 160}, 0xFFD03030);
  coloured(win, 1002, {170, 40, 300, 160}, 0xFF30A040);
  g_panel = coloured(win, 1003, {20, 180, 300, 360}, 0xFF3050D0);
  KX_RECT b{100, 390, 220, 440};
  WIDGET* button = create_widget(1004, &win->widget, &b, 1, 0, WIDGET_TYPE_PLAIN);
  button->user_data = reinterpret_cast<void*>(uintptr_t{0xFFF0F0F0});
  set_widget_render_handler(button, paint);
  connect_event(button, EVENT_LCLICK, nullptr, on_button, 0);
  pump();

  const int ran = plat::Application::run([&]() -> std::unique_ptr<plat::AppDelegate> {
    return std::make_unique<DemoDelegate>(script, win);
  });
  const int status = ran != 0 || g_demo.failed ? 1 : 0;
  if (!g_demo.torn_down) destroy_window(win);  // no delegate was made

  pump();
  uninit_eui(eui);
  pump();
  eui_set_delegate_calls(nullptr);
  g_demo.root->release();
  uninit_top_level_win_queue();
  eui_mtree_alloctor_uninit();
  eui_thread_uninit();
  ev_os_uninit();
  return status;
}
