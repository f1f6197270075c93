// The category page at 640x960 with the shipped resources and a channel
// list of 500 titles delivered as the catalogue's reply is (the page's own
// list callback), a third of them in the play history on the task manager's
// record trees. Two cases:
//   category_fling: the list flung from its top to its end, 40 points a
//     frame (2,400 points a second at 60 frames a second); every row holds
//     its poster when it comes onto the screen and the page drops it as it
//     leaves, as after the posters' arrival. One frame moves the list, lets
//     the toolkit repaint what changed and composes the screen. The peer is
//     one plain blend of a whole 640x960 frame; the target is 60 fps.
//   category_delivery: from the list's delivery (500 rows built, each with
//     its history look-up, and the poster queue set up) to the first
//     composed frame; no peer, the time is the figure.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "app/core/app_module.h"
#include "app/data/history.h"
#include "app/data/movie_data.h"
#include "app/data/movie_data_movie_info.h"
#include "app/main_wnd/app_main_table.h"
#include "app/pages/page_category.h"
#include "bench/app/bench_delegate.h"
#include "evm/build_em/ev_task_manager.h"
#include "evm/ev_interface/ev_interface.h"
#include "platform/compositor.h"
#include "platform/device.h"
#include "platform/layer_animation.h"
#include "platform/run_loop.h"
#include "runtime/common/clock.h"
#include "runtime/common/list.h"
#include "runtime/common/mempool.h"
#include "runtime/common/settings.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/eui/eui.h"
#include "toolkit/eui/eui_thread.h"
#include "toolkit/graphic/bitmap/bitmap.h"
#include "toolkit/graphic/blend.h"
#include "toolkit/ios_interface/paths.h"
#include "toolkit/ios_interface/widget_view.h"
#include "toolkit/resource/resource.h"
#include "toolkit/widget/eui_mtree.h"
#include "toolkit/widget/listviewex.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"

namespace {

constexpr int kTitles = 500;
constexpr int kStep = 40;

// The registry's remote configuration and catalogue store stay out: the
// list is handed to the page directly.
int g_setting_slot = 0;
app_module_data_calls data_calls() {
  app_module_data_calls d = app_module_get_data_calls();
  d.app_setting_create = [](void** slot) {
    *slot = &g_setting_slot;
    return 0;
  };
  d.app_setting_init = [](void*) { return 0; };
  d.app_setting_destroy = [](void*) { return 0; };
  d.movie_data_create = [] { return 0; };
  d.movie_data_init = [] { return 0; };
  d.movie_data_uninit = [] { return 0; };
  d.movie_data_destroy = [] { return 0; };
  return d;
}

void set(vstring& v, const std::string& s) { vstring_construct_from_cstr(&v, s.c_str(), static_cast<uint32_t>(s.size())); }

void need(bool ok, const char* step) { bench_need(ok, "category_page_bench", step); }

CANVAS* picture(int w, int h, std::mt19937& rng) {
  const KX_SIZE size{w, h};
  // Readable: a blend source, as the page loads its posters.
  CANVAS* c = create_custom_canvas(&size, 32, CANVAS_ACCESS_READ | CANVAS_ACCESS_WRITE);
  KX_BITMAP* bits = c ? get_canvas_bitmap(c) : nullptr;
  if (bits)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w * 4; ++x) bits->buffer[y * bits->pitch + x] = static_cast<uint8_t>(rng() | 0x80);
  return c;
}

struct Scene {
  BenchDelegate* delegate = nullptr;
  BenchDelegate* keep = nullptr;
  page_category page{};
  movie_data_movie_list list{};
  movie_data_request request{};
  KX_BITMAP* src = nullptr;
  KX_BITMAP* dst = nullptr;
  std::mt19937 rng{7};
  int y = 0;
  int range = 1;
  bool flinging = false;

  Scene() {
    bench_find_bundle();
    char docs[] = "/tmp/category_page_bench.XXXXXX";
    need(mkdtemp(docs) != nullptr, "mkdtemp");
    ev_os_init("log.conf");
    eui_thread_init();
    eui_mtree_alloctor_init();
    init_top_level_win_queue();
    kx_clock_use_manual(1000);
    plat::RunLoop::current().run_once(0);
    plat::RunLoop::set_main(&plat::RunLoop::current());
    plat::Config c = plat::Device::shared().config();
    c.set("KX_DOCUMENTS_DIR", docs);
    plat::Device::shared().configure(c);
    delegate = new BenchDelegate(2);
    delegate->applicationDidFinishLaunchingWithOptions();
    need(init_resource_path() == 0, "init_resource_path");
    settings_initialize();
    iev_register_table(iev_engine_table());
    const std::string home = get_home_path();
    need(evm_init(home.c_str(), static_cast<uint32_t>(home.size())) == 0, "evm_init");
    static const app_module_data_calls kData = data_calls();
    app_module_set_data_calls(&kData);
    need(app_module_create() == 0 && app_module_init() == 0, "app_module_init");
    resourcemanager_init(1048576);
    const char* base = get_resource_path();
    for (const char* xml : {"common_res.xml", "app_main_wnd_res.xml"})
      load_resource_from_xmlfile((std::string(base ? base : "") + xml).c_str());
    app_main_init_table(640, 960);

    // Every third title watched.
    void* h = nullptr;
    app_module_get_history(&h);
    for (int i = 0; i < kTitles; i += 3) {
      history_vod_record r{};
      r.movie_id = 5000u + static_cast<uint32_t>(i);
      r.position = 600;
      r.state = 1;
      std::snprintf(r.title, sizeof r.title, "节目%d", i);
      need(h && history_update_vod_record(static_cast<history*>(h), &r) == 0, "history_update_vod_record");
    }
    for (int i = 0; i < kTitles; ++i) {
      auto* m = movie_data_entry_new<movie_data_movie_info>();
      m->movie_id = 5000u + static_cast<uint32_t>(i);
      m->movie_type = static_cast<uint32_t>(i % 5);
      m->pay_type = i % 7 == 0 ? 1 : 0;
      set(m->title, "节目" + std::to_string(i) + " 一个片名");
      set(m->single_intro, "一段简介，两行之内");
      set(m->score, "7.5");
      set(m->version_info, "高清");
      set(m->play_time, "90分钟");
      movie_data_list_push(&list.movies, m);
    }
    list.total_count = kTitles;
    list.end_index = kTitles;
    list.total_page = 1;
    list.current_page = 1;

    const KX_RECT whole{0, 20, 320, 480};
    WINDOW* window = create_window(1, &whole, 1, 0);
    const KX_RECT body{0, 0, 320, 411};
    WIDGET* host = create_widget(0, &window->widget, &body, 1, 0, WIDGET_TYPE_PLAIN);
    page.body = host;
    page.channel_id = 1;
    page.filters_valid = 1;
    const KX_RECT below{0, 44, 320, 411};
    page.page_window = create_widget(1, host, &below, 1, 0, WIDGET_TYPE_PLAIN);
    set_widget_data(page.page_window, static_cast<page_category_state*>(&page));
    set_widget_render_handler(page.page_window, page_category_paint);
    request.iid = static_cast<uint32_t>(get_widget_internal_id(page.page_window));
    request.page = static_cast<page_category_state*>(&page);
    request.tab_index = 1;
    request.page_number = 1;
    request.filters = &page.current_filters;

    deliver();
    settle(500);
    src = create_bitmap(640, 960, 32);
    dst = create_bitmap(640, 960, 32);
    for (int i = 0; i < 640 * 960 * 4; ++i) src->buffer[i] = static_cast<uint8_t>(rng());
  }
  void pump() {
    for (int i = 0; i < 1000 && plat::RunLoop::current().run_once(0) > 0; ++i) {
    }
  }
  // Runs the loop with the clock moving, so that slides and scrolls end.
  void settle(int ms) {
    for (int t = 0; t <= ms; t += 20) {
      kx_clock_advance(20);
      pump();
    }
    plat::prune_layer_animations();
  }
  void compose() {
    plat::Framebuffer fb = plat::compose_screen(0);
    benchmark::DoNotOptimize(fb.pixels.data());
  }
  // The list's reply as the catalogue layer hands it to the page.
  void deliver() {
    movie_data_callback_param p{};
    p.status = MOVIE_DATA_STATUS_OK;
    p.iid = request.iid;
    p.page = request.page;
    p.result = &list;
    p.request = &request;
    need(_movie_data_get_movie_list_callback(&p) == 0 && page.list_view, "the list's delivery");
  }
  // Back at the top with every row's poster in place, as after the posters'
  // arrival; the list's height sets the fling's range.
  void rewind() {
    const KX_POINT top{0, 0};
    listviewex_set_offset(page.list_view, &top, 0);
    pump();
    const KX_RECT& p = *app_main_get_table(APP_ROW_CATEGORY_POSTER_SIZE);
    const int w = (p.right - p.left) * 2, h = (p.bottom - p.top) * 2;
    int rows = 0;
    for (t_list_node* n = get_first_sub_widget(page.list_view); n != get_end_sub_widget(page.list_view);
         n = n->_nxt_node) {
      auto* item = static_cast<page_category_movie_item*>(get_widget_data(static_cast<WIDGET*>(n->_data)));
      if (!item) continue;
      ++rows;
      if (!item->poster) item->poster = picture(w, h, rng);
    }
    const KX_RECT& r = *app_main_get_table(APP_ROW_CATEGORY_ROW);
    KX_SIZE view{};
    get_widget_size(page.list_view, &view);
    range = rows * (r.bottom - r.top) - view.y;
    if (range < kStep) range = kStep;
    y = 0;
  }
};

Scene& scene() {
  static Scene s;
  return s;
}

void category_fling(benchmark::State& state) {
  Scene& s = scene();
  // A repetition goes on where the last one stopped, so that the
  // repetitions together cover the whole list.
  if (!s.flinging) s.rewind();
  s.flinging = true;
  for (auto _ : state) {
    if (s.y >= s.range) {
      state.PauseTiming();
      s.rewind();
      state.ResumeTiming();
    }
    s.y = s.y + kStep > s.range ? s.range : s.y + kStep;
    const KX_POINT p{0, s.y};
    listviewex_set_offset(s.page.list_view, &p, 0);
    kx_clock_advance(16);
    s.pump();
    s.compose();
  }
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["list_points"] = s.range;  // the fling's length, top to end
}

void category_delivery(benchmark::State& state) {
  Scene& s = scene();
  for (auto _ : state) {
    s.deliver();
    s.pump();
    s.compose();
  }
}

void plain_blend(benchmark::State& state) {
  Scene& s = scene();
  const KX_RECT r{0, 0, 640, 960};
  for (auto _ : state) {
    blend_bitmap(s.dst, s.src, &r, &r, 255, BLEND_MODE_SRC_ALPHA);
    benchmark::ClobberMemory();
  }
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// At least 4 s a repetition (more frames than one fling from top to end);
// the peer alike, so that the two names pair.
BENCHMARK(category_fling)->Name("category_fling_640x960/ours")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(4);
BENCHMARK(plain_blend)->Name("category_fling_640x960/peer-blend_bitmap")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(4);
BENCHMARK(category_delivery)->Name("category_delivery_500_640x960")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
