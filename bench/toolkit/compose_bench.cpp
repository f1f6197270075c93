// A full 640x960 frame of 20 widgets (some translucent, one in a push
// transition): every widget invalidated, painted into its view and the
// screen composed, per frame; against pixman compositing (OVER) the same
// premultiplied layers onto a frame of the same size.
#include <benchmark/benchmark.h>
#include <pixman.h>

#include <deque>
#include <vector>

#include "platform/compositor.h"
#include "platform/device.h"
#include "platform/layer_animation.h"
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

// Builds one screen of 20 coloured cells twice, as widgets for the toolkit and as pixman images,
// and times the drawing of a whole frame from each. The Scene constructor starts the runtime, sets
// a manual clock and creates the window before any widget. The grid fills the 320x480 point screen
// exactly (4 x 80 by 5 x 96), and a display scale of 2 makes that 640x960 pixels. Both benchmarks
// share the one scene, so its setup is not timed.
constexpr int kCols = 4, kRows = 5, kCellW = 80, kCellH = 96;  // points

plat::Window* g_root = nullptr;
std::deque<EVENT*> g_queue;
int post(void*, EVENT* e, int) {
  g_queue.push_back(e);
  return 0;
}
int button_mode(void*) { return 1; }
void* root_view(void*) { return g_root; }

// The fill colour is carried in the user_data pointer itself, so there is nothing to free and it
// must not be dereferenced.
int paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty) {
  fill_canvas(canvas, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(w->user_data)), dirty);
  return 0;
}

struct Scene {
  WINDOW* window = nullptr;
  std::vector<WIDGET*> widgets;
  // The same layers for pixman: 20 cells of their pixel size and alpha.
  std::vector<std::vector<uint32_t>> pixels;
  std::vector<pixman_image_t*> layers;
  std::vector<pixman_image_t*> masks;  // null for opaque cells
  // pixman draws straight into this memory and keeps no copy, so the vector must not be resized
  // while dst exists. The same goes for window_pixels and its layer.
  std::vector<uint32_t> frame;
  std::vector<uint32_t> window_pixels;  // the window's own full-screen layer
  pixman_image_t* window_layer = nullptr;
  pixman_image_t* dst = nullptr;

  Scene() {
    ev_os_init("log.conf");
    // Under the manual clock, time moves only when told to, so the transition set up below stands
    // still while frames are timed.
    kx_clock_use_manual(1000);
    plat::Device::shared().configure(plat::Config::defaults());
    eui_thread_init();
    eui_mtree_alloctor_init();
    init_top_level_win_queue();
    // Created before the delegate calls are registered, because root_view() hands out this
    // pointer.
    g_root = new plat::Window({0, 0, 320, 480});
    g_root->make_key_and_visible();
    static const EUI_DELEGATE_CALLS calls{post, button_mode, root_view, nullptr, nullptr, nullptr, nullptr};
    eui_set_delegate_calls(&calls);
    EUI_INSTANCE* eui = init_eui(nullptr, 1);
    set_eui_display_scale(eui, 2, 2);
    KX_RECT full{0, 0, 320, 480};
    window = create_window(1, &full, 1, 0);
    frame.assign(640 * 960, 0xFF000000);
    plat::compose_screen();
    // No widget exists yet, so the sampled pixel shows the window's own background, which then
    // fills pixman's full-screen layer.
    window_pixels.assign(640 * 960, plat::compose_screen().pixel(1, 1));
    window_layer = pixman_image_create_bits(PIXMAN_a8r8g8b8, 640, 960, window_pixels.data(), 640 * 4);
    dst = pixman_image_create_bits(PIXMAN_a8r8g8b8, 640, 960, frame.data(), 640 * 4);
    for (int i = 0; i < kCols * kRows; ++i) {
      const int x = (i % kCols) * kCellW, y = (i / kCols) * kCellH;
      // A margin of 2 points on each side leaves 76x92 points, or 152x184 pixels. Cell 6 is in
      // column 2, row 1, so its rectangle runs from (162, 98) to (238, 190).
      KX_RECT r{x + 2, y + 2, x + kCellW - 2, y + kCellH - 2};
      WIDGET* w = create_widget(100 + i, &window->widget, &r, 1, 0, WIDGET_TYPE_PLAIN);
      // Alpha is always full, so the colour is the same premultiplied or not. Cell 6 gets 6 *
      // 40503 = 0x3B54A, hence 0xFF03B54A.
      const uint32_t colour = 0xFF000000u | uint32_t(i * 40503u & 0xFFFFFF);
      w->user_data = reinterpret_cast<void*>(uintptr_t{colour});
      set_widget_render_handler(w, paint);
      // Picks cells 1, 5, 9, 13 and 17, the whole second column.
      const bool translucent = i % 4 == 1;
      if (translucent) static_cast<plat::View*>(w->view)->set_alpha(0.5f);
      widgets.push_back(w);
      const int pw = (kCellW - 4) * 2, ph = (kCellH - 4) * 2;
      pixels.emplace_back(size_t(pw) * ph, colour);
      // The image refers to the inner vector's storage. Later growth of pixels moves the inner
      // vectors but not their heap blocks, so the pointer stays valid.
      layers.push_back(pixman_image_create_bits(PIXMAN_a8r8g8b8, pw, ph, pixels.back().data(), pw * 4));
      if (translucent) {
        // 0x8000 of 0xFFFF is about one half, matching the view's alpha of 0.5.
        pixman_color_t half{0, 0, 0, 0x8000};
        masks.push_back(pixman_image_create_solid_fill(&half));
      } else {
        masks.push_back(nullptr);
      }
    }
    // One cell half-way through a push that never ends within the run.
    plat::LayerAnimation a;
    a.key = "push";
    a.type = plat::TransitionType::Push;
    a.subtype = plat::TransitionSubtype::FromRight;
    a.duration = 1000;
    plat::add_layer_animation(static_cast<plat::View*>(widgets[6]->view), a, 2);
    // Moves the clock 500,000 ms on, which is 500 of the animation's 1000 seconds.
    kx_clock_advance(500 * 1000);
  }
};

Scene& scene() {
  static Scene s;
  return s;
}

void frame_ours(benchmark::State& state) {
  Scene& s = scene();
  for (auto _ : state) {
    // Without this, the views would have nothing new to paint and only the composing would be
    // timed.
    for (WIDGET* w : s.widgets) invalidate_widget(w, nullptr);
    plat::Framebuffer fb = plat::compose_screen();
    benchmark::DoNotOptimize(fb.pixels.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void frame_pixman(benchmark::State& state) {
  Scene& s = scene();
  for (auto _ : state) {
    pixman_color_t black{0, 0, 0, 0xFFFF};
    pixman_rectangle16_t all{0, 0, 640, 960};
    // Clears the last pass's result, since OVER blends with whatever the frame already holds.
    pixman_image_fill_rectangles(PIXMAN_OP_SRC, s.dst, &black, 1, &all);
    pixman_image_composite32(PIXMAN_OP_OVER, s.window_layer, nullptr, s.dst, 0, 0, 0, 0, 0, 0, 640, 960);
    for (size_t i = 0; i < s.layers.size(); ++i) {
      // Points become pixels by doubling, and the 2-point margin becomes 4. Cell 6 lands at (324,
      // 196), drawn at its resting place without the push.
      const int x = int(i % kCols) * kCellW * 2 + 4, y = int(i / kCols) * kCellH * 2 + 4;
      pixman_image_composite32(PIXMAN_OP_OVER, s.layers[i], s.masks[i], s.dst, 0, 0, 0, 0, x, y,
                               (kCellW - 4) * 2, (kCellH - 4) * 2);
    }
    benchmark::DoNotOptimize(s.frame.data());
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(frame_ours)->Name("compose_20_widgets_640x960/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(frame_pixman)->Name("compose_20_widgets_640x960/peer-pixman")->Unit(benchmark::kMillisecond);

}  // namespace
