// One stop-scroll reload of the detail page's poster grid, headless at
// 640x960 (display scale 2): the real page with its catalogue answers faked,
// a poster-style series of N episodes whose poster files have all arrived
// while off the screen (each tile keeps only its path). The grid is scrolled
// so that its top row is 6; a round drops every tile's canvas (as tiles
// leaving the screen do), then times the grid's stop-scroll event, which
// decodes the tiles of rows 0 to 35 and stretches them to the poster
// rectangle in pixels.
//   poster_grid_reload DIR N ROUNDS   posters DIR/0.jpg .. DIR/<N-1>.jpg
// Prints "reload_ms <median> <min> <max>", the tiles holding a canvas after
// a reload and the poster's pixel size.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/main_wnd/app_main_table.h"
#include "app/pages/page_movie_detail_internal.h"
#include "platform/run_loop.h"
#include "runtime/common/mempool.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/eui/eui.h"
#include "toolkit/eui/eui_thread.h"
#include "toolkit/event/event.h"
#include "toolkit/ios_interface/vellmar_delegate.h"
#include "toolkit/ios_interface/widget_view.h"
#include "toolkit/widget/eui_mtree.h"
#include "toolkit/widget/listviewex.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"

namespace {

using clock_type = std::chrono::steady_clock;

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

plat::RunLoop& loop() { return plat::RunLoop::current(); }
void settle() {
  for (int i = 0; i < 1000 && loop().run_once(0) > 0; ++i) {
  }
}

struct Pending {
  movie_data_request request;
  movie_data_result_callback callback;
};
std::vector<Pending> g_detail, g_episodes;

int refuse(const movie_data_request*, movie_data_result_callback) { return 1; }

const page_movie_detail_calls& fake_calls() {
  static page_movie_detail_calls c = page_movie_detail_get_calls();
  c.get_movie_detail = [](const movie_data_request* r, movie_data_result_callback cb) {
    g_detail.push_back({*r, cb});
    return 0;
  };
  c.get_movie_episode_list = [](const movie_data_request* r, movie_data_result_callback cb) {
    g_episodes.push_back({*r, cb});
    return 0;
  };
  c.get_movie_comments = refuse;
  c.get_movie_pay_info = refuse;
  c.get_movie_poster = refuse;
  c.download_task_exists = [](uint32_t, uint32_t) { return 0; };
  c.last_watched = [](uint32_t, int*) { return -1; };
  return c;
}

void set(vstring* v, const std::string& s) {
  vstring_construct_from_cstr(v, s.c_str(), static_cast<uint32_t>(s.size()));
}

int answer(Pending& p, void* result) {
  movie_data_callback_param param{};
  param.iid = p.request.iid;
  param.page = p.request.page;
  param.result = result;
  param.request = &p.request;
  const int rc = p.callback(&param);
  settle();
  return rc;
}

double ms_since(clock_type::time_point t) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

page_movie_detail_episode_item* item_of(WIDGET* grid, int row) {
  WIDGET* tile = listviewex_get_cell(grid, row, 0);
  return tile ? static_cast<page_movie_detail_episode_item*>(get_widget_data(tile)) : nullptr;
}

int run(const std::string& dir, int episodes, int rounds) {
  constexpr uint32_t kMovie = 9001;
  page_movie_detail_set_calls(&fake_calls());
  app_main_init_table(640, 960);
  page_movie_detail* page = nullptr;
  if (page_movie_detail_create(&page) != 0) return 1;
  movie_detail_open_param open;
  open.movie_id = kMovie;
  open.resources_loaded = 1;    // drawing is not measured: no resource file
  open.replaced_by_detail = 1;  // and no group to release
  if (page_movie_detail_activate(page, &open) != 0 || g_detail.empty()) return 1;
  settle();

  movie_data_movie_info info{};
  info.movie_id = kMovie;
  info.episode_count = static_cast<uint32_t>(episodes);
  info.can_be_downloaded = 0;  // one grid
  set(&info.title, "Series");
  set(&info.score, "8");
  set(&info.intro, "A series.");
  answer(g_detail.back(), &info);
  movie_data_movie_episode_list list{};
  list_init(&list.episodes);
  list.movie_id = kMovie;
  list.total_count = static_cast<uint32_t>(episodes);
  std::vector<movie_data_movie_episode_info> eps(static_cast<size_t>(episodes));
  for (int i = 0; i < episodes; ++i) {
    auto& e = eps[static_cast<size_t>(i)];
    e.movie_id = kMovie;
    e.episode_index = static_cast<uint32_t>(i);
    set(&e.episode_title, "第" + std::to_string(i + 1) + "集");
    list_init(&e.parts);
    list_push(&list.episodes, &e);
  }
  if (g_episodes.empty()) return 1;
  answer(g_episodes.back(), &list);
  WIDGET* grid = page->play_list;
  if (!grid) {
    std::fprintf(stderr, "poster_grid_reload: no play grid\n");
    return 1;
  }
  // The posters arrived off the screen: paths only.
  for (int r = 0; r < episodes; ++r) {
    page_movie_detail_episode_item* item = item_of(grid, r);
    if (!item) return 1;
    const std::string path = dir + "/" + std::to_string(r) + ".jpg";
    vstring_destruct(&item->poster_path);
    set(&item->poster_path, path);
  }
  if (listviewex_set_row_on_top_of_screen(grid, 6) != 0) return 1;
  settle();
  const int top = listviewex_get_row_on_top_of_screen(grid);

  std::vector<double> times;
  int loaded = 0;
  KX_SIZE size{};
  for (int round = 0; round < rounds; ++round) {
    for (int r = 0; r < episodes; ++r) {
      page_movie_detail_episode_item* item = item_of(grid, r);
      if (item && item->poster) {
        destroy_canvas(item->poster);
        item->poster = nullptr;
      }
    }
    EVENT* e = create_event(grid, EVENT_LISTVIEWEX_SCROLL_STOP, nullptr, nullptr);
    const auto t = clock_type::now();
    send_event(e);
    times.push_back(ms_since(t));
    loaded = 0;
    for (int r = 0; r < episodes; ++r) {
      page_movie_detail_episode_item* item = item_of(grid, r);
      if (item && item->poster) {
        ++loaded;
        get_canvas_size(item->poster, &size);
      }
    }
    settle();  // the repaint, outside the measure
  }
  std::sort(times.begin(), times.end());
  std::printf("top_row %d\n", top);
  std::printf("tiles_loaded %d\n", loaded);
  std::printf("poster_pixels %dx%d\n", size.x, size.y);
  std::printf("reload_ms %.3f %.3f %.3f\n", times[times.size() / 2], times.front(), times.back());

  page_movie_detail_inactivate(page, nullptr);
  page_movie_detail_destroy(page);
  settle();
  list_clear(&list.episodes);
  for (auto& e : eps) vstring_destruct(&e.episode_title);
  movie_data_movie_info_clean(&info);
  page_movie_detail_set_calls(nullptr);
  return loaded > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s DIR EPISODES ROUNDS\n", argv[0]);
    return 2;
  }
  if (ev_os_init(nullptr) != 0) return 1;
  eui_thread_init();
  eui_mtree_alloctor_init();
  init_top_level_win_queue();
  loop().run_once(0);
  plat::RunLoop::set_main(&loop());
  auto* delegate = new Delegate();
  if (!delegate->applicationDidFinishLaunchingWithOptions()) return 1;
  settle();
  const int rc = run(argv[1], std::max(1, std::atoi(argv[2])), std::max(1, std::atoi(argv[3])));
  delegate->dealloc();
  delete delegate;
  settle();
  return rc;
}
