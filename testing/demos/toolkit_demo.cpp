// A headless toolkit program: a window of coloured widgets whose click,
// double-tap and swipe handlers print what they got, and a button that starts
// a transition. A script (a file, or standard input) drives it, one command
// per line:
//   tap X Y | double X Y | drag X1 Y1 X2 Y2 ... | swipe2 X Y DX DY
//   rotate ORIENTATION | advance MS | snapshot FILE.png | quit
// Coordinates are main-screen points; time runs on the manual clock.
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/compositor.h"
#include "platform/device.h"
#include "platform/input.h"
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

}  // namespace

int main(int argc, char** argv) {
  std::ifstream file;
  if (argc > 1) {
    file.open(argv[1]);
    if (!file) {
      std::fprintf(stderr, "toolkit_demo: cannot read %s\n", argv[1]);
      return 2;
    }
  }
  std::istream& in = argc > 1 ? file : std::cin;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (ev_os_init("log.conf") != 0) return 1;
  kx_clock_use_manual(1000);
  plat::Device::shared().configure(plat::Config::defaults());  // 320 x 480 points at scale 2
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

  plat::InputHarness input;
  int status = 0;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string cmd;
    if (!(words >> cmd) || cmd[0] == '#') continue;
    std::vector<float> n;
    for (float v; words >> v;) n.push_back(v);
    if (cmd == "tap" && n.size() == 2) {
      input.tap({n[0], n[1]});
    } else if (cmd == "double" && n.size() == 2) {
      input.double_tap({n[0], n[1]});
    } else if (cmd == "drag" && n.size() >= 4 && n.size() % 2 == 0) {
      std::vector<plat::Point> path;
      for (size_t i = 0; i < n.size(); i += 2) path.push_back({n[i], n[i + 1]});
      input.drag(path);
    } else if (cmd == "swipe2" && n.size() == 4) {
      input.two_finger_swipe({n[0], n[1]}, {n[2], n[3]});
    } else if (cmd == "rotate" && n.size() == 1) {
      const int o = int(n[0]);
      plat::Device::shared().set_orientation(o);
      const bool wide = o == 3 || o == 4;
      g_demo.root->set_frame({0, 0, wide ? 480.0f : 320.0f, wide ? 320.0f : 480.0f});
      std::printf("rotate %d %dx%d\n", o, wide ? 480 : 320, wide ? 320 : 480);
    } else if (cmd == "advance" && n.size() == 1) {
      kx_clock_advance(uint64_t(n[0]));
      std::printf("advance %d\n", int(n[0]));
    } else if (cmd == "snapshot") {
      std::string path;
      std::istringstream(line.substr(line.find("snapshot") + 8)) >> path;
      const bool ok = !path.empty() && plat::write_png(plat::compose_screen(), path);
      std::printf("snapshot %s\n", ok ? "written" : "failed");
      if (!ok) status = 1;
    } else if (cmd == "quit") {
      pump();
      std::printf("quit\n");
      break;
    } else {
      std::printf("unknown: %s\n", line.c_str());
      status = 1;
    }
    pump();
  }

  destroy_window(win);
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
