// The home page at 640x960 with the shipped resources: three big posters in
// the carousel and four open-able sections, posters made in memory, the
// document answered by the program itself. One frame moves the carousel or
// the content by 8 points (unanimated, as a drag does), lets the toolkit
// repaint what changed and composes the screen. The peer is one plain blend
// of a whole 640x960 frame. fps = frames per second of ours; the target is 60.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "app/data/movie_data.h"
#include "app/main_wnd/app_main_table.h"
#include "app/pages/page_home.h"
#include "app/pages/page_home_draw.h"
#include "platform/compositor.h"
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
#include "toolkit/ios_interface/vellmar_delegate.h"
#include "toolkit/ios_interface/widget_view.h"
#include "toolkit/resource/resource.h"
#include "toolkit/widget/container.h"
#include "toolkit/widget/eui_mtree.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"

namespace {

class Delegate : public VellmarDelegate {
 public:
  EUI_INSTANCE* instance = nullptr;
  int preparationInit() override {
    instance = init_eui(this, 1);
    if (instance) set_eui_display_scale(instance, 2, 2);
    return instance ? 0 : 1;
  }
  int unInitApplication() override {
    uninit_eui(instance);
    instance = nullptr;
    return 0;
  }
};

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

// The shipped bundle beside the build (<build>/app/Resource), unless
// KX_BUNDLE_DIR names one.
void find_bundle() {
  if (std::getenv("KX_BUNDLE_DIR")) return;
  char exe[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return;
  std::string dir(exe, static_cast<size_t>(n));
  dir = dir.substr(0, dir.rfind('/'));
  dir = dir.substr(0, dir.rfind('/')) + "/app";
  setenv("KX_BUNDLE_DIR", dir.c_str(), 1);
}

CANVAS* picture(int w, int h, std::mt19937& rng) {
  const KX_SIZE size{w, h};
  CANVAS* c = create_custom_canvas(&size, 32, 0);
  KX_BITMAP* bits = c ? get_canvas_bitmap(c) : nullptr;
  if (bits)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w * 4; ++x) bits->buffer[y * bits->pitch + x] = static_cast<uint8_t>(rng() | 0x80);
  return c;
}

struct Scene {
  Delegate* delegate = nullptr;
  movie_data_home_page_frame home{};
  page_home* page = nullptr;
  WIDGET* carousel = nullptr;
  WIDGET* content = nullptr;
  KX_BITMAP* src = nullptr;
  KX_BITMAP* dst = nullptr;
  int step = 0;

  Scene() {
    find_bundle();
    ev_os_init("log.conf");
    eui_thread_init();
    eui_mtree_alloctor_init();
    init_top_level_win_queue();
    kx_clock_use_manual(1000);
    plat::RunLoop::current().run_once(0);
    plat::RunLoop::set_main(&plat::RunLoop::current());
    delegate = new Delegate();
    delegate->applicationDidFinishLaunchingWithOptions();
    resourcemanager_init(1048576);
    const char* base = get_resource_path();
    for (const char* xml : {"common_res.xml", "app_main_wnd_res.xml"})
      load_resource_from_xmlfile((std::string(base ? base : "") + xml).c_str());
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
    for (t_list_node* n = get_first_sub_widget(carousel); n != get_end_sub_widget(carousel); n = n->_nxt_node) {
      auto* item = static_cast<home_big_poster_item*>(get_widget_data(static_cast<WIDGET*>(n->_data)));
      if (item && !item->canvas) item->canvas = picture(632, 276, rng);
    }
    for (int k = 0; k < 6; ++k)
      if (WIDGET* t = get_sub_widget_by_id(content, 10000 + k))
        static_cast<home_recommend_movie_row*>(get_widget_data(t))->canvas = picture(122, 168, rng);
    page_home_show_items_with_rmb_id(content, 1);
    settle(2000);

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
  for (auto _ : state) {
    s.step = (s.step + 8) % (316 * 4);
    const KX_POINT p{s.step, 0};
    set_container_content_offset(s.carousel, &p, 0);
    s.frame();
  }
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// The content scrolls 8 points a frame down and back over the open section.
void content_frame(benchmark::State& state) {
  Scene& s = scene();
  KX_SIZE size{};
  get_container_size(s.content, &size);
  const int range = size.y > 411 ? size.y - 411 : 1;
  int y = 0, dir = 8;
  for (auto _ : state) {
    if (y + dir > range || y + dir < 0) dir = -dir;
    y += dir;
    const KX_POINT p{0, y};
    set_container_content_offset(s.content, &p, 0);
    s.frame();
  }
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
