// A 1,000-row list of text cells on texture backgrounds, full screen at
// 640x960, scrolled 3 points per frame by the program. One frame is the
// screen-status check (inside the move), the repaint of every visible cell
// and the composition of the screen. The peer is one plain blend of a whole
// 640x960 frame. fps = frames per second of ours.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

#include "platform/compositor.h"
#include "platform/device.h"
#include "platform/view.h"
#include "runtime/common/mempool.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/eui/eui.h"
#include "toolkit/event/event.h"
#include "toolkit/graphic/bitmap/bitmap.h"
#include "toolkit/graphic/blend.h"
#include "toolkit/graphic/font/logfont.h"
#include "toolkit/graphic/font/textenv.h"
#include "toolkit/graphic/texture.h"
#include "toolkit/ios_interface/delegate_calls.h"
#include "toolkit/ios_interface/widget_view.h"
#include "toolkit/widget/eui_mtree.h"
#include "toolkit/widget/listviewex.h"
#include "toolkit/window/window.h"
#include "toolkit/eui/eui_thread.h"

namespace {

constexpr int kRows = 1000, kRowHeight = 48;

// Handed to the toolkit through the root callback, so it has to be set before init_eui runs.
plat::View* g_root = nullptr;
// One text environment shared by the paint calls of all cells.
TEXTENV* g_env = nullptr;

// Posted events (1057 at every program move) are dropped at once.
int drop(void*, EVENT* e, int) {
  destroy_event(e);
  return 0;
}
int mode(void*) { return 1; }
void* root(void*) { return g_root; }

// Cells are created with their row number as id, so the label follows the row. The string is built
// again at each paint and is part of the measured frame.
int paint_cell(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  const std::string text = "Row " + std::to_string(get_widget_id(w)) + ": a title of some length";
  const KX_RECT r{12, 12, 308, 40};
  return draw_single_line_text(canvas, g_env, text.data(), int(text.size()), &r);
}

// Built once and shared by the three benchmarks, which also share the scroll position y. The
// toolkit's thread, allocator and window queue are set up before anything that creates widgets.
struct Scene {
  plat::Ref<plat::Window> screen;
  EUI_INSTANCE* eui = nullptr;
  WIDGET* list = nullptr;
  TEXTURE* skin = nullptr;
  KX_BITMAP* src = nullptr;
  KX_BITMAP* dst = nullptr;
  int y = 0;
  Scene() {
    ev_os_init("log.conf");
    eui_thread_init();
    eui_mtree_alloctor_init();
    init_top_level_win_queue();
    screen = plat::Ref<plat::Window>::adopt(new plat::Window({0, 0, 320, 480}));
    screen->make_key_and_visible();
    g_root = new plat::View({0, 0, 320, 480});
    screen->add_subview(g_root);
    // Static because only its address is handed over, and it is needed after the constructor
    // returns.
    static const EUI_DELEGATE_CALLS calls{drop, mode, root, nullptr, nullptr, nullptr, nullptr};
    eui_set_delegate_calls(&calls);
    eui = init_eui(&screen, 1);
    // Turns the 320x480 point window into the 640x960 pixels that the peer blends.
    set_eui_display_scale(eui, 2, 2);
    KX_LOGFONT* lf = create_logfont(16, 0, "Helvetica");
    g_env = create_textenv_ex(lf, 0xFF202020, 0, 0, 0);
    destroy_logfont(lf);
    // A fixed seed gives the same pixels in each run, so timings can be compared.
    std::mt19937 rng(5);
    KX_BITMAP* bits = create_bitmap(64, 64, 32);
    // Setting the top bit keeps every byte at 128 or more, alpha included: 0x12 becomes 0x92. The
    // skin is therefore at least half opaque everywhere.
    for (int i = 0; i < 64 * 64 * 4; ++i) bits->buffer[i] = uint8_t(rng() | 0x80);
    for (int i = 0; i < 64; ++i)
      for (int cut : {20, 43}) {
        // Marker lines go in after the random fill, which would otherwise overwrite them. Columns
        // and rows 20 and 43 leave spans of 20, 22 and 20 pixels between them.
        const uint32_t magenta = TEXTURE_MARKER_COLOR;
        std::memcpy(bits->buffer + cut * 4 + i * bits->pitch, &magenta, 4);
        std::memcpy(bits->buffer + i * 4 + cut * bits->pitch, &magenta, 4);
      }
    skin = create_texture_from_bitmap(bits, TEXTURE_STYLE_9GRID);
    const KX_RECT whole{0, 0, 320, 480};
    // The cast relies on a window pointer being usable as a pointer to its widget.
    WIDGET* win = reinterpret_cast<WIDGET*>(create_window(1, &whole, 1, 0));
    list = create_listviewex(1, win, &whole, 1, 0, 0, 1);
    for (int i = 0; i < kRows; ++i) {
      const KX_RECT r{0, 0, 320, kRowHeight};
      WIDGET* cell = create_widget(i, list, &r, 1, 0, WIDGET_TYPE_PLAIN);
      cell->texture = skin;
      set_widget_render_handler(cell, paint_cell);
      // The row just added gives the index under which its cell is stored, so the cell with id i
      // ends up in row i.
      listviewex_add_row_cell_ex(list, listviewex_add_row(list, 3), cell, 0, nullptr);
    }
    // Called once, after the last row is in and before the first scroll.
    listviewex_add_cell_finish_func(list);
    src = create_bitmap(640, 960, 32);
    dst = create_bitmap(640, 960, 32);
    for (int i = 0; i < 640 * 960 * 4; ++i) src->buffer[i] = uint8_t(rng());
  }
};

Scene& scene() {
  static Scene s;
  return s;
}

void list_frame(benchmark::State& state) {
  Scene& s = scene();
  // The last offset that still fills the screen: 1000 * 48 - 480 = 47520.
  const int max = kRows * kRowHeight - 480;
  for (auto _ : state) {
    // Jumps back to the top when another step would pass the end: 47520 + 3 is over the limit, so
    // the next offset is 0.
    s.y = s.y + 3 > max ? 0 : s.y + 3;
    const KX_POINT p{0, s.y};
    listviewex_set_offset(s.list, &p, 0);
    // Every visible cell paints again, as if its content had changed.
    const int first = s.y / kRowHeight;
    // At offset 100 the first row is 2 and the loop repaints rows 2 to 13, enough for a screen
    // that cuts a row at both edges. Near the end the second condition stops it at row 999.
    for (int r = first; r <= first + 480 / kRowHeight + 1 && r < kRows; ++r)
      update_widget(listviewex_get_cell(s.list, r, 0));
    plat::Framebuffer fb = plat::compose_screen(0);
    benchmark::DoNotOptimize(fb.pixels.data());
  }
  // A rate counter is divided by the elapsed time, which is wall time for these benchmarks.
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// Uses the scene only for its two frame-sized bitmaps. The target is not reset, so each pass
// blends over the result of the last.
void plain_blend(benchmark::State& state) {
  Scene& s = scene();
  const KX_RECT r{0, 0, 640, 960};
  for (auto _ : state) {
    blend_bitmap(s.dst, s.src, &r, &r, 255, BLEND_MODE_SRC_ALPHA);
    benchmark::ClobberMemory();
  }
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// Repeats the check at whatever offset the list was left at, without moving it. Its fps counter
// therefore means checks per second, not frames.
void status_check(benchmark::State& state) {
  Scene& s = scene();
  for (auto _ : state) benchmark::DoNotOptimize(_listviewex_check_cell_screen_status(s.list));
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(list_frame)->Name("list_scroll_640x960/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(plain_blend)->Name("list_scroll_640x960/peer-blend_bitmap")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(status_check)->Name("list_status_check_1000_rows/ours")->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
