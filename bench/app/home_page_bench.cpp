// The home page at 640x960 with the shipped resources: three big posters in
// the carousel and four open-able sections, posters read from image files as
// the page reads the fetched ones, the document answered by the program
// itself. One frame moves the carousel (in view) or the content by 8 points
// (unanimated, as a drag does), lets the toolkit repaint what changed and
// composes the screen. The peer is one plain blend
// of a whole 640x960 frame. fps = frames per second of ours; the target is 60.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "app/data/movie_data.h"
#include "app/main_wnd/app_main_table.h"
#include "app/pages/page_home.h"
#include "app/pages/page_home_draw.h"
#include "bench/app/bench_delegate.h"
#include "platform/compositor.h"
#include "platform/device.h"
#include "platform/run_loop.h"
#include "runtime/common/clock.h"
#include "runtime/common/list.h"
#include "runtime/common/mempool.h"
#include "platform/layer_animation.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/eui/eui.h"
#include "toolkit/eui/eui_thread.h"
#include "toolkit/graphic/bitmap/bitmap.h"
#include "toolkit/graphic/blend.h"
#include "toolkit/ios_interface/paths.h"
#include "toolkit/ios_interface/widget_view.h"
#include "toolkit/resource/resource.h"
#include "toolkit/widget/container.h"
#include "toolkit/widget/eui_mtree.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"

namespace {

movie_data_request g_request;
int fake_request(const movie_data_request* r, int (*)(movie_data_callback_param*)) {
  g_request = *r;
  return 0;
}
int fake_window(int (*)(int, void*), void*) { return -1; }
int fake_open(uint32_t, uint32_t, const char*, const char*, const char*, const char*) { return 0; }
int fake_local() { return 0; }
const page_home_calls kCalls = {fake_request, fake_window, fake_open, fake_local};

void set(vstring& v, const std::string& s) { vstring_construct_from_cstr(&v, s.c_str(), static_cast<uint32_t>(s.size())); }

void need(bool ok, const char* step) { bench_need(ok, "home_page_bench", step); }

// An opaque poster file of w x h pixels (shades with noise, as a photograph
// has), read back as the page reads a fetched poster.
CANVAS* picture(const std::string& path, int w, int h, std::mt19937& rng) {
  plat::Framebuffer fb;
  fb.reset(w, h, 0xFF000000u);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &fb.pixels[(static_cast<size_t>(y) * w + x) * 4];
      p[0] = static_cast<uint8_t>(x * 255 / w ^ (rng() & 15));
      p[1] = static_cast<uint8_t>(y * 255 / h ^ (rng() & 15));
      p[2] = static_cast<uint8_t>((x + y) & 0xFF);
    }
  need(plat::write_png(fb, path), "poster file");
  CANVAS* c = create_canvas_from_file(path.c_str(), 0, 0);
  need(c != nullptr, "poster read");
  return c;
}

struct Scene {
  BenchDelegate* delegate = nullptr;
  movie_data_home_page_frame home{};
  page_home* page = nullptr;
  WIDGET* carousel = nullptr;
  WIDGET* content = nullptr;
  KX_BITMAP* src = nullptr;
  KX_BITMAP* dst = nullptr;
  int step = 0;

  Scene() {
    bench_find_bundle();
    char docs[] = "/tmp/home_page_bench.XXXXXX";
    need(mkdtemp(docs) != nullptr, "mkdtemp");
    ev_os_init("log.conf");
    eui_thread_init();
    eui_mtree_alloctor_init();
    init_top_level_win_queue();
    kx_clock_use_manual(1000);
    plat::RunLoop::current().run_once(0);
    plat::RunLoop::set_main(&plat::RunLoop::current());
    delegate = new BenchDelegate(2);
    plat::Config c = plat::Device::shared().config();
    c.set("KX_DOCUMENTS_DIR", docs);
    plat::Device::shared().configure(c);
    delegate->applicationDidFinishLaunchingWithOptions();
    need(init_resource_path() == 0 && get_resource_path(), "init_resource_path");
    resourcemanager_init(1048576);
    const std::string base = get_resource_path();
    for (const char* xml : {"common_res.xml", "app_main_wnd_res.xml"})
      need(load_resource_from_xmlfile((base + xml).c_str()) == 0, xml);
    app_main_init_table(640, 960);
    page_home_set_calls(&kCalls);

    list_init(&home.big_posters);
    list_init(&home.sections);
    list_init(&home.ranking);
    for (int k = 0; k < 3; ++k) {
      auto* b = new movie_data_big_poster_info{};
      b->movie_id = 100 + static_cast<uint32_t>(k);
      set(b->title, "大图" + std::to_string(k));
      list_push(&home.big_posters, b);
    }
    for (int i = 1; i <= 4; ++i) {
      auto* s = new movie_data_recommend_info{};
      s->index = static_cast<uint32_t>(i);
      list_init(&s->movies);
      set(s->recommend_title, "推荐栏目" + std::to_string(i));
      for (int k = 0; k < 6; ++k) {
        auto* m = new movie_data_recommend_movie_info{};
        m->movie_id = 1000u * static_cast<uint32_t>(i) + static_cast<uint32_t>(k);
        set(m->title, "节目" + std::to_string(m->movie_id));
        set(m->single_intro, "一段简介");
        set(m->score, "7.5");
        set(m->version, "高清");
        list_push(&s->movies, m);
      }
      list_push(&home.sections, s);
    }
    set(home.ranking_url, "http://h.invalid/rank.html");

    const KX_RECT whole{0, 20, 320, 480};
    WINDOW* window = create_window(1, &whole, 1, 0);
    const KX_RECT body{0, 0, 320, 411};
    WIDGET* host = create_widget(0, &window->widget, &body, 1, 0, WIDGET_TYPE_PLAIN);
    page_home_create(&page);
    page_home_saved_state state{};
    state.parent = host;
    page_home_activate(page, &state);
    movie_data_callback_param p{};
    p.iid = g_request.iid;
    p.page = page;
    p.result = &home;
    p.request = &g_request;
    _page_home_data_callback(&p);
    carousel = page_home_get_carousel(page);
    content = page_home_get_content(page);
    // Posters in place of the fetched ones, and the first section open.
    std::mt19937 rng(5);
    int files = 0;
    for (t_list_node* n = get_first_sub_widget(carousel); n != get_end_sub_widget(carousel); n = n->_nxt_node) {
      auto* item = static_cast<home_big_poster_item*>(get_widget_data(static_cast<WIDGET*>(n->_data)));
      if (item && !item->canvas) {
        item->canvas = picture(std::string(docs) + "/" + std::to_string(files++) + ".png", 632, 276, rng);
        invalidate_widget(static_cast<WIDGET*>(n->_data), nullptr);
      }
    }
    page_home_show_items_with_rmb_id(content, 1);
    for (int k = 0; k < 6; ++k)
      if (WIDGET* t = get_sub_widget_by_id(content, 10000 + k)) {
        static_cast<home_recommend_movie_row*>(get_widget_data(t))->canvas =
            picture(std::string(docs) + "/" + std::to_string(files++) + ".png", 122, 168, rng);
        invalidate_widget(t, nullptr);
      }
    settle(2000);
    // The poster files are read: only the canvases are needed from here on.
    std::error_code ignored;
    std::filesystem::remove_all(docs, ignored);
    // The first composition paints every view (fonts, resources, a canvas for
    // each): not a frame of either benchmark.
    frame();

    src = create_bitmap(640, 960, 32);
    dst = create_bitmap(640, 960, 32);
    for (int i = 0; i < 640 * 960 * 4; ++i) src->buffer[i] = static_cast<uint8_t>(rng());
  }
  // Runs the loop with the clock moving, so that slides and scrolls end.
  void settle(int ms) {
    for (int t = 0; t <= ms; t += 20) {
      kx_clock_advance(20);
      for (int i = 0; i < 1000 && plat::RunLoop::current().run_once(0) > 0; ++i) {
      }
    }
    plat::prune_layer_animations();
  }
  void frame() {
    for (int i = 0; i < 1000 && plat::RunLoop::current().run_once(0) > 0; ++i) {
    }
    plat::Framebuffer fb = plat::compose_screen(0);
    benchmark::DoNotOptimize(fb.pixels.data());
  }
};

Scene& scene() {
  static Scene s;
  return s;
}

// The carousel turns 8 points a frame over the posters and their wrap copies.
void carousel_frame(benchmark::State& state) {
  Scene& s = scene();
  // The content at its top, the carousel in view.
  const KX_POINT top{0, 0};
  set_container_content_offset(s.content, &top, 0);
  s.settle(100);
  auto turn = [&s] {
    s.step = (s.step + 8) % (316 * 4);
    const KX_POINT p{s.step, 0};
    set_container_content_offset(s.carousel, &p, 0);
    s.frame();
  };
  // One round untimed first: views painted for the first time are not frames.
  static bool warm = false;
  for (int k = 0; !warm && k < 316 * 4 / 8; ++k) turn();
  warm = true;
  for (auto _ : state) turn();
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// The content scrolls 8 points a frame down and back over the open section.
void content_frame(benchmark::State& state) {
  Scene& s = scene();
  KX_SIZE size{};
  get_container_size(s.content, &size);
  const int range = size.y > 411 ? size.y - 411 : 1;
  int y = 0, dir = 8;
  auto scroll = [&] {
    if (y + dir > range || y + dir < 0) dir = -dir;
    y += dir;
    const KX_POINT p{0, y};
    set_container_content_offset(s.content, &p, 0);
    s.frame();
  };
  // Down and back once untimed first, as for the carousel.
  static bool warm = false;
  for (int k = 0; !warm && k < 2 * range / 8 + 2; ++k) scroll();
  warm = true;
  for (auto _ : state) scroll();
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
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

BENCHMARK(carousel_frame)->Name("home_carousel_640x960/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(plain_blend)->Name("home_carousel_640x960/peer-blend_bitmap")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(content_frame)->Name("home_content_640x960/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(plain_blend)->Name("home_content_640x960/peer-blend_bitmap")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
