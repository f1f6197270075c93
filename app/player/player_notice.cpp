// The player screen's passive windows: the buffering notice, the backdrop
// until playback first runs, the timer window, and the end page.
#include <cstdio>
#include <new>
#include <string>

#include "app/main_wnd/app_main_draw.h"
#include "app/player/player.h"
#include "app/player/player_controlbar.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/event/event.h"
#include "toolkit/ios_interface/paths.h"
#include "toolkit/resource/resource.h"
#include "toolkit/timer/timer.h"
#include "toolkit/widget/button.h"
#include "toolkit/widget/image.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"

struct player_fb_bg_wnd {
  WINDOW* window;
  CANVAS* canvas;  // loaded on first paint
};

namespace {

constexpr int kBufferTimer = 1;
constexpr int kBufferPeriodMs = 500;
constexpr int kEndpageTimer = 1;
constexpr int kEndpageCountdown = 10;

int timer_id_of(void* param) { return static_cast<int>(reinterpret_cast<intptr_t>(param)); }

KX_RECT local_rect(WIDGET* w) {
  KX_RECT r;
  get_widget_rect(w, &r);
  return KX_RECT{0, 0, r.right - r.left, r.bottom - r.top};
}

std::string image_path(const char* name) {
  const char* res = get_resource_path();
  return std::string(res ? res : "") + "image" + "/" + "player_wnd" + "/" + name;
}

player_module* module_of(WIDGET* w) { return static_cast<player_module*>(get_widget_data(w)); }

// ---- buffer bar ----

bool first_load(player_module* p) { return p->playwnd && p->playwnd->first_load != 0; }

int paint_buffer_bar(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  player_module* p = module_of(w);
  KX_RECT client = local_rect(w);
  fill_canvas(canvas, 0x00000000u, &client);
  if (!p || !p->buffer_bar) return 0;
  const player_buffer_bar* b = p->buffer_bar;
  const player_table_rows* t = player_get_table();
  if (b->net_error && b->no_data) {
    return app_draw_resource(canvas, get_resource3("player_wnd", "buffer", "bg_net_error"), &t->buffer_bg, 7);
  }
  if (b->level_change) {
    app_draw_resource(canvas, get_resource3("player_wnd", "buffer", "background_no_logo"), &t->buffer_bg, 7);
    static const char* const texts[] = {nullptr, "切换至流畅...", "切换至标清...", "切换至高清..."};
    if (p->current_level >= 1 && p->current_level <= 3)
      app_draw_text(canvas, "14_white_left", texts[p->current_level], &t->buffer_switch_text, false);
    return 0;
  }
  const std::string percent = player_buffer_bar_percent_text(p);
  if (first_load(p)) return app_draw_text(canvas, "12_white_center", percent.c_str(), &t->buffer_text_first_load, false);
  app_draw_resource(canvas, get_resource3("player_wnd", "buffer", "background_no_logo"), &t->buffer_bg, 7);
  return app_draw_text(canvas, "12_white_center", percent.c_str(), &t->buffer_text, false);
}

void load_animations(player_module* p) {
  player_buffer_bar* b = p->buffer_bar;
  const std::string gif = image_path("buffer_bar_buffering.gif");
  const KX_RECT& row = player_get_table()->buffer_gif;
  for (WIDGET** slot : {&b->buffering_image, &b->first_load_image}) {
    if (*slot) continue;
    *slot = create_image(0, &b->window->widget, &row, slot == &b->first_load_image ? 1 : 0, 0);
    if (!*slot) continue;
    image_set_gif_support_transparent(*slot, 0);
    image_set_blend_mode(*slot, 7);
    image_load_from_file(*slot, gif.c_str());
  }
}

void unload_animations(player_buffer_bar* b) {
  for (WIDGET** slot : {&b->buffering_image, &b->first_load_image}) {
    if (*slot) destroy_widget(*slot);
    *slot = nullptr;
  }
}

// Shows the animation of the current load phase (none while a notice text
// takes its place).
void show_phase_image(player_module* p) {
  player_buffer_bar* b = p->buffer_bar;
  const bool hide_both = b->net_error || b->level_change;
  const bool first = first_load(p);
  if (b->buffering_image) set_widget_visible(b->buffering_image, !hide_both && !first);
  if (b->first_load_image) set_widget_visible(b->first_load_image, !hide_both && first);
}

int on_buffer_timer(WIDGET* w, int, void* param, int*) {
  player_module* p = module_of(w);
  if (timer_id_of(param) != kBufferTimer || !p || !p->buffer_bar) return 1;
  player_playwnd_update_video_info(p);
  invalidate_widget(w, nullptr);
  yvp_player* core = p->playwnd ? p->playwnd->core : nullptr;
  if (core && p->playwnd->video_info.buffered_percent == 100 && yvp_get_state(core) == YVP_STATE_PAUSED &&
      is_widget_visible(w))
    player_buffer_bar_set_visible(p, 0);
  return 0;
}

int on_buffer_tap(WIDGET* w, int, void*, int*) {
  player_module* p = module_of(w);
  if (p && is_widget_visible(w)) player_playwnd_on_click_event(p);
  return 0;
}
int on_buffer_double_tap(WIDGET* w, int, void*, int*) {
  if (player_module* p = module_of(w)) player_expand_process(p);
  return 0;
}

// ---- background ----

int on_background_timer(WIDGET* w, int, void* param, int*) {
  player_module* p = module_of(w);
  if (!p) return 1;
  return player_background_on_timer(p, timer_id_of(param));
}

// ---- backdrop ----

int paint_backdrop(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  auto* b = static_cast<player_fb_bg_wnd*>(get_widget_data(w));
  KX_RECT client = local_rect(w);
  fill_canvas(canvas, 0xFF000000u, &client);
  if (!b) return 0;
  if (!b->canvas) b->canvas = create_canvas_from_file(image_path("buffer_bar_back.png").c_str(), 0, CANVAS_ACCESS_READ);
  if (b->canvas) blend_fill_canvas(canvas, b->canvas, &client, nullptr, 255, 8);
  return 0;
}

// ---- end page ----

int paint_endpage(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  KX_RECT client = local_rect(w);
  return app_draw_resource(canvas, get_resource2("endpage_wnd", "bg"), &client, 8);
}

int paint_endpage_button(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  player_module* p = module_of(w);
  KX_RECT client = local_rect(w);
  app_draw_resource(canvas, get_resource2("endpage_wnd", is_widget_select(w) ? "hover" : "normal"), &client, 8);
  const player_table_rows* t = player_get_table();
  if (get_widget_id(w) == 11) {
    char text[64];
    std::snprintf(text, sizeof text, "%s(%d)", "返回列表", p && p->endpage ? p->endpage->countdown : 0);
    return app_draw_text(canvas, "18_white_center", text, &t->endpage_return_text, false);
  }
  return app_draw_text(canvas, "18_white_center", "重新播放", &t->endpage_replay_text, false);
}

int on_endpage_return(WIDGET* w, int, void*, int*) {
  player_call_to_leave(module_of(w));
  return 0;
}
int on_endpage_replay(WIDGET* w, int, void*, int*) {
  if (player_module* p = module_of(w)) player_endpage_replay_btn_click(p);
  return 0;
}
int on_endpage_timer(WIDGET* w, int, void* param, int*) {
  player_module* p = module_of(w);
  if (timer_id_of(param) != kEndpageTimer || !p) return 1;
  return player_endpage_on_timer(p);
}

}  // namespace

// ---- buffer bar ----

std::string player_buffer_bar_percent_text(player_module* p) {
  uint32_t n = 0;
  if (p && p->playwnd && p->buffer_bar) {
    const yvp_video_info& v = p->playwnd->video_info;
    n = v.buffered_percent;
    if (v.duration == 0 || p->buffer_bar->force_seek || n > 100) n = 0;
  }
  return std::to_string(n) + "%";
}

player_buffer_bar* player_buffer_bar_create(player_module* p) {
  if (!p) return nullptr;
  auto* b = new (std::nothrow) player_buffer_bar{};
  if (!b) return nullptr;
  b->window = create_window(101, &player_get_table()->buffer_bar, 1, 0);
  if (!b->window) {
    delete b;
    return nullptr;
  }
  set_window_zorder(b->window, 1);
  set_window_layered(b->window, 0, 255);
  set_widget_data(&b->window->widget, p);
  set_window_render_handler(b->window, paint_buffer_bar);
  connect_event(&b->window->widget, EVENT_TIMER, nullptr, on_buffer_timer, 0);
  connect_event(&b->window->widget, EVENT_LCLICK, nullptr, on_buffer_tap, 0);
  connect_event(&b->window->widget, EVENT_LBUTTON_DBLCLK, nullptr, on_buffer_double_tap, 0);
  add_timer(&b->window->widget, kBufferTimer, kBufferPeriodMs);
  b->force_seek = 1;
  p->buffer_bar = b;
  load_animations(p);
  if (p->kind == PLAYER_KIND_ONLINE && player_outside().network_status() == 0) b->net_error = 1;
  show_phase_image(p);
  return b;
}

int player_buffer_bar_set_visible(player_module* p, int visible) {
  if (!p || !p->buffer_bar) return -1;
  player_buffer_bar* b = p->buffer_bar;
  if (visible) {
    load_animations(p);
    if (p->background) player_background_remove_timer(p->background);
    player_set_control_visible(p, 1);
    show_window(b->window, 1);
    if (first_load(p)) player_controlbar_set_enable(p, 0);
    show_phase_image(p);
    invalidate_widget(&b->window->widget, nullptr);
    return 0;
  }
  unload_animations(b);
  player_buffer_bar_set_net_slow(p, 0);
  show_window(b->window, 0);
  player_controlbar_set_enable(p, 1);
  player_background_update_timer(p);
  return 0;
}

int player_buffer_bar_set_net_slow(player_module* p, int flag) {
  if (!p || !p->buffer_bar) return -1;
  player_buffer_bar* b = p->buffer_bar;
  b->net_slow = flag ? 1 : 0;
  if (flag && !b->low_level_notice) b->low_level_notice = player_low_level_wnd_create(p);
  if (!flag && b->low_level_notice) {
    player_low_level_wnd_destroy(b->low_level_notice);
    b->low_level_notice = nullptr;
  }
  return 0;
}

int player_buffer_bar_set_net_error(player_module* p, int flag) {
  if (!p || !p->buffer_bar) return -1;
  p->buffer_bar->net_error = flag ? 1 : 0;
  show_phase_image(p);
  invalidate_widget(&p->buffer_bar->window->widget, nullptr);
  return 0;
}

int player_buffer_bar_set_definition_change(player_module* p, player_buffer_bar* b, int flag) {
  if (!p || !b) return -1;
  b->level_change = flag ? 1 : 0;
  show_phase_image(p);
  invalidate_widget(&b->window->widget, nullptr);
  if (p->level_wnd) player_level_wnd_set_enable(p->level_wnd, flag ? 0 : 1);
  return 0;
}

int player_buffer_bar_set_force_seek(player_buffer_bar* b, int flag) {
  if (!b) return -1;
  b->force_seek = flag ? 1 : 0;
  return 0;
}

int player_buffer_bar_set_no_data(player_buffer_bar* b, int flag) {
  if (!b) return -1;
  b->no_data = flag ? 1 : 0;
  return 0;
}

int player_buffer_bar_destroy(player_buffer_bar* b) {
  if (!b) return -1;
  if (b->low_level_notice) player_low_level_wnd_destroy(b->low_level_notice);
  if (b->window) destroy_window(b->window);
  delete b;
  return 0;
}

// ---- background ----

player_background_wnd* player_background_wnd_create(player_module* p) {
  if (!p) return nullptr;
  auto* bg = new (std::nothrow) player_background_wnd{};
  if (!bg) return nullptr;
  const KX_RECT empty{0, 0, 0, 0};
  bg->window = create_window(111, &empty, 1, 0);
  if (!bg->window) {
    delete bg;
    return nullptr;
  }
  set_window_layered(bg->window, 0, 255);
  set_widget_data(&bg->window->widget, p);
  connect_event(&bg->window->widget, EVENT_TIMER, nullptr, on_background_timer, 0);
  add_timer(&bg->window->widget, PLAYER_BG_TIMER_PROGRESS, 1000);
  add_timer(&bg->window->widget, PLAYER_BG_TIMER_HISTORY, 60'000);
  return bg;
}

int player_background_start_3s_timer(player_background_wnd* bg) {
  return bg && bg->window ? add_timer(&bg->window->widget, PLAYER_BG_TIMER_FIRST_HIDE, 4000) : -1;
}
int player_background_stop_3s_timer(player_background_wnd* bg) {
  return bg && bg->window ? remove_timer(&bg->window->widget, PLAYER_BG_TIMER_FIRST_HIDE) : -1;
}
int player_background_update_timer(player_module* p) {
  if (!p || !p->background || !p->background->window || !p->playwnd || p->playwnd->first_load != 0) return -1;
  remove_timer(&p->background->window->widget, PLAYER_BG_TIMER_HIDE);
  return add_timer(&p->background->window->widget, PLAYER_BG_TIMER_HIDE, 5000);
}
int player_background_remove_timer(player_background_wnd* bg) {
  return bg && bg->window ? remove_timer(&bg->window->widget, PLAYER_BG_TIMER_HIDE) : -1;
}
int player_background_wnd_destroy(player_background_wnd* bg) {
  if (!bg) return -1;
  if (bg->window) destroy_window(bg->window);
  delete bg;
  return 0;
}
void player_background_skip_next_buffering(player_background_wnd* bg) {
  if (bg) bg->skip_next_buffering = 1;
}
int player_background_internal_id(player_module* p) {
  return p && p->background && p->background->window ? get_widget_internal_id(&p->background->window->widget) : 0;
}

int player_background_on_timer(player_module* p, int id) {
  if (!p || !p->playwnd || !p->playwnd->core) return 1;
  switch (id) {
    case PLAYER_BG_TIMER_PROGRESS:
      player_playwnd_update_video_info(p);
      player_playwnd_update_downloaded_keytimes(p->playwnd);
      player_controlbar_update_force(p);
      return 0;
    case PLAYER_BG_TIMER_FIRST_HIDE:
      if (p->playwnd->controls_visible) player_set_control_visible(p, 0);
      player_background_stop_3s_timer(p->background);
      if (p->background) p->background->controls_touched = 1;
      return 0;
    case PLAYER_BG_TIMER_HIDE:
      if (p->playwnd->controls_visible) player_set_control_visible(p, 0);
      return 0;
    case PLAYER_BG_TIMER_HISTORY:
      if (p->prepared_seen && yvp_get_state(p->playwnd->core) == YVP_STATE_PLAYING &&
          p->playwnd->video_info.position != 0)
        player_set_movie_info_to_history(p);
      return 0;
    default:
      return 1;
  }
}

// ---- backdrop ----

player_fb_bg_wnd* player_fb_bg_wnd_create(player_module* p) {
  if (!p) return nullptr;
  auto* b = new (std::nothrow) player_fb_bg_wnd{};
  if (!b) return nullptr;
  b->window = create_window(111, &player_get_table()->full_screen, 1, 0);
  if (!b->window) {
    delete b;
    return nullptr;
  }
  set_window_layered(b->window, 0, 255);
  set_widget_data(&b->window->widget, b);
  set_window_render_handler(b->window, paint_backdrop);
  return b;
}

int player_fb_bg_wnd_destroy(player_fb_bg_wnd* b) {
  if (!b) return -1;
  if (b->window) destroy_window(b->window);
  if (b->canvas) destroy_canvas(b->canvas);
  delete b;
  return 0;
}

// ---- end page ----

player_endpage_wnd* player_endpage_wnd_create(player_module* p) {
  if (!p) return nullptr;
  if (const char* res = get_resource_path()) load_resource_from_xmlfile((std::string(res) + "endpage_wnd_res.xml").c_str());
  auto* e = new (std::nothrow) player_endpage_wnd{};
  if (!e) return nullptr;
  const player_table_rows* t = player_get_table();
  e->window = create_window(125, &t->endpage, 0, 0);
  if (!e->window) {
    delete e;
    return nullptr;
  }
  set_window_layered(e->window, 0, 255);
  set_widget_data(&e->window->widget, p);
  set_window_render_handler(e->window, paint_endpage);
  connect_event(&e->window->widget, EVENT_TIMER, nullptr, on_endpage_timer, 0);
  e->return_btn = create_button(11, &e->window->widget, &t->endpage_return, 1, 0, "");
  WIDGET* replay = create_button(12, &e->window->widget, &t->endpage_replay, 1, 0, "");
  if (e->return_btn) {
    set_widget_data(e->return_btn, p);
    set_widget_render_handler(e->return_btn, paint_endpage_button);
    connect_event(e->return_btn, EVENT_LCLICK, nullptr, on_endpage_return, 0);
  }
  if (replay) {
    set_widget_data(replay, p);
    set_widget_render_handler(replay, paint_endpage_button);
    connect_event(replay, EVENT_LCLICK, nullptr, on_endpage_replay, 0);
  }
  return e;
}

int player_endpage_wnd_show(player_module* p, int show) {
  if (!p) return -1;
  if (!p->endpage && !show) return 0;
  if (!p->endpage && !(p->endpage = player_endpage_wnd_create(p))) return -1;
  player_endpage_wnd* e = p->endpage;
  e->countdown = kEndpageCountdown;
  if (e->return_btn) invalidate_widget(e->return_btn, nullptr);
  if (!p->playwnd || !p->playwnd->core) return 0;
  if (WINDOW* video = yvp_get_video_window(p->playwnd->core)) show_window(video, show ? 0 : 1);
  if (show) {
    add_timer(&e->window->widget, kEndpageTimer, 1000);
    return show_modal_window(e->window, 0);
  }
  remove_timer(&e->window->widget, kEndpageTimer);
  close_window(e->window);
  p->endpage = nullptr;
  return player_endpage_wnd_destroy(e);
}

int player_endpage_wnd_destroy(player_endpage_wnd* e) {
  if (!e) return -1;
  if (e->window) destroy_window(e->window);
  delete e;
  if (RESOURCE* r = get_resource1("endpage_wnd")) resourcemanager_destroy_resource(r);
  return 0;
}

int player_endpage_on_timer(player_module* p) {
  if (!p || !p->endpage) return 1;
  --p->endpage->countdown;
  if (p->endpage->return_btn) invalidate_widget(p->endpage->return_btn, nullptr);
  if (p->endpage->countdown <= 0) {
    remove_timer(&p->endpage->window->widget, kEndpageTimer);
    player_call_to_leave(p);
  }
  return 0;
}
