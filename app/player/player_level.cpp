// Display levels: the device's machine level, the first decision of the
// process, the user's level file, the URL choice per part, the level window
// and its buttons, the level notices, and a level switch within a part.
#include <cstring>
#include <new>
#include <string>

#include "app/core/app_module.h"
#include "app/data/app_setting.h"
#include "app/data/movie_data_movie_info.h"
#include "app/data/record_bytes.h"
#include "app/main_wnd/app_main_draw.h"
#include "app/player/player.h"
#include "app/player/player_controlbar.h"
#include "evm/build_em/ev_task_manager.h"
#include "toolkit/event/event.h"
#include "toolkit/ios_interface/paths.h"
#include "toolkit/resource/resource.h"
#include "toolkit/widget/button.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"

struct player_level_wnd {
  WINDOW* window;
  WIDGET* buttons[3];  // levels 3, 2, 1 from the top
};

namespace {

uint32_t g_level_decided = 0;
uint32_t g_high_level_shown = 0;  // is_first_run

constexpr uint32_t kLevelRecordBytes = 8;

uint32_t level_of_button(int id) { return id == 11 ? 3 : id == 12 ? 2 : 1; }
uint32_t has_level(const player_module* p, uint32_t level) {
  return level == 1 ? p->has_level1 : level == 2 ? p->has_level2 : level == 3 ? p->has_level3 : 0;
}

int paint_nothing(WIDGET*, CANVAS*, KX_RECT*) { return 0; }

int paint_level_button(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  auto* p = static_cast<player_module*>(get_widget_data(w));
  if (!p) return 0;
  const uint32_t level = level_of_button(get_widget_id(w));
  static const char* const names[] = {"", "1_320", "2_480", "3_720"};
  const char* state = !has_level(p, level) ? "no" : level == p->current_level ? "hover" : "normal";
  KX_RECT r;
  get_widget_rect(w, &r);
  const KX_RECT local{0, 0, r.right - r.left, r.bottom - r.top};
  return app_draw_resource(canvas, get_resource5("player_wnd", "control", "video_type", names[level], state), &local, 7);
}

int on_level_click(WIDGET* w, int, void*, int*) {
  auto* p = static_cast<player_module*>(get_widget_data(w));
  if (p) player_level_btn_click(p, level_of_button(get_widget_id(w)));
  return 0;
}

int on_level_wnd_destroy(WIDGET* w, int, void*, int*) {
  auto* p = static_cast<player_module*>(get_widget_data(w));
  if (!p || !p->level_wnd || &p->level_wnd->window->widget != w) return 0;
  delete p->level_wnd;
  p->level_wnd = nullptr;
  player_controlbar_update_force(p);
  return 0;
}

std::string config_path() {
  const char* home = get_home_path();
  if (!home) return {};
  std::string path = std::string(home) + ".player_config.dat";
  return path.size() < 256 ? path : std::string();
}

int read_level_file(uint32_t* level_out) {
  player_level_record fallback{1, 0}, got{};
  if (player_config_get_video_level(&fallback, &got) != 0) return -1;
  *level_out = got.level;
  return 0;
}

int paint_notice(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  const char* image = static_cast<const char*>(get_widget_data(w));
  KX_RECT r;
  get_widget_rect(w, &r);
  const KX_RECT local{0, 0, r.right - r.left, r.bottom - r.top};
  return app_draw_resource(canvas, get_resource2("player_wnd", image), &local, 7);
}

WINDOW* notice_window(const char* image) {
  WINDOW* w = create_window(111, &player_get_table()->notice, 1, 0);
  if (!w) return nullptr;
  set_window_layered(w, 0, 255);
  set_window_zorder(w, 1);
  set_widget_data(&w->widget, const_cast<char*>(image));
  set_window_render_handler(w, paint_notice);
  return w;
}

int on_high_notice_destroy(WIDGET* w, int, void*, int*) {
  // The control bar forgets a notice that went with the toolkit.
  if (gp_player && gp_player->controlbar && gp_player->controlbar->high_level &&
      &gp_player->controlbar->high_level->window->widget == w) {
    delete gp_player->controlbar->high_level;
    gp_player->controlbar->high_level = nullptr;
  }
  return 0;
}

}  // namespace

void player_level_reset_process_state() {
  g_level_decided = 0;
  g_high_level_shown = 0;
}

std::string player_config_path() { return config_path(); }

int player_machine_display_level_init(player_module* p) {
  if (!p) return -1;
  p->machine_level = p->current_level = 2;
  int cap = 0;
  if (player_outside().capability(240, &cap) == 0 && cap >= 1 && cap <= 4)
    p->machine_level = p->current_level = static_cast<uint32_t>(cap);
  return 0;
}

int player_get_display_level_2011_05_23(uint32_t* level) {
  if (!level) return -1;
  if (g_level_decided) return 0;
  void* s = nullptr;
  if (app_module_get_setting(&s) == 0 && s) {
    const int flag = get_conf_high_quality_flag(static_cast<app_setting*>(s));
    if (flag != 0) {
      *level = static_cast<uint32_t>(flag);
      g_level_decided = 1;
    }
  }
  uint32_t stored = 0;
  if (read_level_file(&stored) == 0 && stored != 0) {
    *level = stored;
    g_level_decided = 1;
  }
  return 0;
}

int player_config_set_video_level(const player_level_record* record) {
  if (!record) return 1624;
  const std::string path = config_path();
  if (path.empty()) return -1;
  uint8_t bytes[kLevelRecordBytes];
  app_records::Writer wr{bytes};
  wr.u32(record->one);
  wr.u32(record->level);
  app_records::Tree tree;
  if (int rc = tree.open(path.c_str())) return rc;
  std::vector<uint32_t> children;
  if (int rc = tree.children(&children)) return rc;
  if (children.empty()) return tree.append(bytes, kLevelRecordBytes);
  return evm_set_node_data(tree.id(), children.front(), bytes, kLevelRecordBytes);
}

int player_config_get_video_level(const player_level_record* fallback, player_level_record* out) {
  if (!fallback || !out) return 1624;
  const std::string path = config_path();
  if (path.empty() || evm_tree_exist(path.c_str()) != 1) return -1;
  app_records::Tree tree;
  if (int rc = tree.open(path.c_str())) return rc;
  std::vector<uint32_t> children;
  if (int rc = tree.children(&children)) return rc;
  if (children.empty()) {
    *out = *fallback;
    return 0;
  }
  uint8_t bytes[kLevelRecordBytes];
  if (tree.data(children.front(), bytes, kLevelRecordBytes) != 0) return -1;
  app_records::Reader rd{bytes};
  out->one = rd.u32();
  out->level = rd.u32();
  return 0;
}

namespace {
int on_refusal_confirmed(int, void* data) { return player_call_to_leave(data ? data : &g_level_decided); }
}  // namespace

const char* player_get_url_by_display_level(player_module* p, const movie_data_movie_part_info* part) {
  if (!p) return nullptr;
  const char* urls[4] = {nullptr, nullptr, nullptr, nullptr};
  for (uint32_t level = 1; level <= 3; ++level) urls[level] = movie_data_movie_part_info_get_play_url(part, level);
  p->has_level3 = urls[3] ? 1 : 0;
  p->has_level2 = urls[2] ? 1 : 0;
  p->has_level1 = urls[1] ? 1 : 0;
  if (p->machine_level == 2) p->has_level3 = 0;
  if (p->machine_level == 1) p->has_level2 = p->has_level3 = 0;
  uint32_t taken = 0;
  if (p->current_level >= 1 && p->current_level <= 3 && has_level(p, p->current_level)) {
    taken = p->current_level;
  } else {
    for (uint32_t level : {2u, 3u, 1u})
      if (has_level(p, level)) {
        taken = level;
        break;
      }
    if (taken) p->current_level = taken;
  }
  if (taken == 0) {
    g_player_flag_yvp_closed_finish = 1;
    player_outside().show_msg_wnd("提示", "本机不支持该片的清晰度，请观看其它影片，谢谢！", on_refusal_confirmed, p);
    return nullptr;
  }
  if ((taken == 1 || taken == 2) && urls[3]) player_whether_create_high_level_wnd(p);
  return urls[taken];
}

int player_whether_create_high_level_wnd(player_module* p) {
  if (!p || !p->controlbar || g_high_level_shown || p->machine_level < 3) return 0;
  player_high_level_wnd* n = player_high_level_wnd_create(p);
  if (!n) return -1;
  p->controlbar->high_level = n;
  g_high_level_shown = 1;
  return 0;
}

player_high_level_wnd* player_high_level_wnd_create(player_module*) {
  auto* n = new (std::nothrow) player_high_level_wnd{};
  if (!n) return nullptr;
  n->window = notice_window("high_level_wnd");
  if (!n->window) {
    delete n;
    return nullptr;
  }
  connect_event(&n->window->widget, EVENT_DESTROY, nullptr, on_high_notice_destroy, 0);
  return n;
}

int player_high_level_wnd_destroy(player_high_level_wnd* n) {
  if (!n) return -1;
  WINDOW* w = n->window;
  // The destroy event must not free the record a second time.
  if (gp_player && gp_player->controlbar && gp_player->controlbar->high_level == n) gp_player->controlbar->high_level = nullptr;
  delete n;
  if (w) destroy_window(w);
  return 0;
}

player_low_level_wnd* player_low_level_wnd_create(player_module*) {
  auto* n = new (std::nothrow) player_low_level_wnd{};
  if (!n) return nullptr;
  n->window = notice_window("low_level_wnd");
  if (!n->window) {
    delete n;
    return nullptr;
  }
  return n;
}

int player_low_level_wnd_destroy(player_low_level_wnd* n) {
  if (!n) return -1;
  if (n->window) destroy_window(n->window);
  delete n;
  return 0;
}

int player_video_type_change_in_same_part(player_module* p) {
  if (!p || !p->movie || !p->episode || !p->switch_wnd) return -1;
  const movie_data_movie_part_info* part = player_episode_part(p->episode, p->switch_wnd->current_part);
  if (!part) return -1;
  const char* url = movie_data_movie_part_info_get_play_url(part, p->current_level);
  if (!url) return -1;
  const int rc = player_playwnd_load_url(p, url);
  if (p->buffer_bar) player_buffer_bar_set_definition_change(p, p->buffer_bar, 1);
  return rc;
}

player_level_wnd* player_level_wnd_create(player_module* p) {
  if (!p) return nullptr;
  auto* l = new (std::nothrow) player_level_wnd{};
  if (!l) return nullptr;
  const player_table_rows* t = player_get_table();
  l->window = create_window(125, &t->level_wnd, 1, 0);
  if (!l->window) {
    delete l;
    return nullptr;
  }
  set_window_zorder(l->window, 1);
  set_window_layered(l->window, 0, 255);
  set_widget_data(&l->window->widget, p);
  set_window_render_handler(l->window, paint_nothing);
  const KX_RECT* rows[3] = {&t->level_btn_3, &t->level_btn_2, &t->level_btn_1};
  for (int i = 0; i < 3; ++i) {
    WIDGET* b = create_button(11 + i, &l->window->widget, rows[i], 1, 0, nullptr);
    l->buttons[i] = b;
    if (!b) continue;
    set_widget_data(b, p);
    set_widget_render_handler(b, paint_level_button);
    connect_event(b, EVENT_LCLICK, nullptr, on_level_click, 0);
  }
  connect_event(&l->window->widget, EVENT_DESTROY, nullptr, on_level_wnd_destroy, 0);
  player_background_update_timer(p);
  return l;
}

int player_level_wnd_set_visible(player_level_wnd* l, int visible) {
  if (!l || !l->window) return -1;
  return show_window(l->window, visible);
}

int player_level_wnd_set_enable(player_level_wnd* l, int enable) {
  if (!l || !l->window) return -1;
  return set_window_enable(l->window, enable);
}

int player_level_wnd_refresh(player_level_wnd* l) {
  if (!l || !l->window) return -1;
  for (WIDGET* b : l->buttons)
    if (b) invalidate_widget(b, nullptr);
  return 0;
}

int player_leve_wnd_destroy(player_level_wnd* l) {
  if (!l) return -1;
  WINDOW* w = l->window;
  auto* p = w ? static_cast<player_module*>(get_widget_data(&w->widget)) : nullptr;
  // The destroy event frees the record when the module still points at it.
  if (p && p->level_wnd == l) {
    p->level_wnd = nullptr;
    set_widget_data(&w->widget, nullptr);
  }
  delete l;
  if (w) destroy_window(w);
  return 0;
}

int player_level_btn_click(player_module* p, uint32_t level) {
  if (!p || !p->controlbar || !p->level_wnd) return -1;
  if (p->background) {
    p->background->last_buffering_ms = 0;
    player_background_skip_next_buffering(p->background);
  }
  player_level_wnd_refresh(p->level_wnd);
  if (p->playwnd && p->playwnd->core) p->start_position = p->playwnd->video_info.position;
  if (!has_level(p, level) || level == p->current_level) return 0;
  player_buffer_bar_set_visible(p, 1);
  p->current_level = level;
  player_video_type_change_in_same_part(p);
  player_report_server_type_2(p->kind, 8, p->movie_id, p->episode_index, level);
  g_player_display_level_user_selected = level;
  const player_level_record rec{1, level};
  return player_config_set_video_level(&rec);
}
