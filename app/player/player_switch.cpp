// Part and episode switching: the previous and next buttons, starting a part
// of each kind, moving forward at the end of a part, and the replay.
#include <new>

#include "app/core/app_module.h"
#include "app/core/app_module_scheduler.h"
#include "app/data/movie_data.h"
#include "app/data/movie_data_movie_info.h"
#include "app/local/local.h"
#include "app/main_wnd/app_main_draw.h"
#include "app/player/player.h"
#include "app/player/player_controlbar.h"
#include "app/player/player_headbar.h"
#include "toolkit/event/event.h"
#include "toolkit/resource/resource.h"
#include "toolkit/widget/button.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"

namespace {

// Callers must test for null, which stands for no scheduler as well as for no local module.
local_module* local_of() {
  // Only a local module that exists: the player never makes one.
  app_module_scheduler* s = nullptr;
  if (app_module_get_module_scheduler(&s) != 0 || !s) return nullptr;
  return s->local;
}

// One painter serves both buttons and tells them apart by comparing the widget with left_btn. The
// disabled picture wins over the hover one. Until the module's switch_wnd is set there is no state
// to read, and nothing is drawn.
int paint_switch_button(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  auto* p = static_cast<player_module*>(get_widget_data(w));
  if (!p || !p->switch_wnd) return 0;
  const bool left = w == p->switch_wnd->left_btn;
  const uint32_t enabled = left ? p->switch_wnd->left_enabled : p->switch_wnd->right_enabled;
  const char* state = !enabled ? "no" : is_widget_select(w) ? "hover" : "normal";
  KX_RECT r;
  get_widget_rect(w, &r);
  // The widget's rectangle moved to the origin, as drawing is relative to the widget: 40 to 100
  // across becomes 0 to 60.
  const KX_RECT local{0, 0, r.right - r.left, r.bottom - r.top};
  return app_draw_resource(canvas, get_resource4("player_wnd", "switch", left ? "button_left" : "button_right", state),
                           &local, 8);
}

int on_left(WIDGET* w, int, void*, int*) {
  if (auto* p = static_cast<player_module*>(get_widget_data(w))) player_switch_btn_left_click(p);
  return 0;
}
int on_right(WIDGET* w, int, void*, int*) {
  if (auto* p = static_cast<player_module*>(get_widget_data(w))) player_switch_btn_right_click(p);
  return 0;
}

// The background's internal id travels with the request so that take_episode can recognise a stale
// answer. A result of 0 means only that the request was made; the part starts later, in the
// callback. A request that fails at once takes the leave path.
int request_episode(player_module* p, int32_t episode, int (*callback)(movie_data_callback_param*)) {
  const int rc = player_outside().get_episode_detail(static_cast<uint32_t>(player_background_internal_id(p)), p,
                                                     p->movie_id, episode, callback);
  if (rc != 0) player_call_to_leave_unstart(p, rc);
  return rc;
}

// The common part of the three catalogue answers: the module, once the copies
// are replaced; null when the answer is stale or failed.
player_module* take_episode(movie_data_callback_param* param) {
  // The id is tested before page is used, because the module may have gone while the request was
  // under way. The second test then rejects an answer made for an earlier background of the same
  // module.
  if (!param || !is_widget_internal_id_valid(static_cast<int>(param->iid))) return nullptr;
  auto* p = static_cast<player_module*>(param->page);
  if (!p || player_background_internal_id(p) != static_cast<int>(param->iid)) return nullptr;
  if (param->status != 0) {
    player_call_to_leave_unstart(p, param->status);
    return nullptr;
  }
  // From here the module holds its own copies, so the callbacks work on p->movie and p->episode
  // and not on the answer's records.
  player_copy_movie_info(p, static_cast<const movie_data_movie_info*>(param->result), param->episode);
  if (!p->movie || !p->episode) return nullptr;
  // Must be set before the part is loaded: the prepared state reads it to choose the first seek.
  p->head_skip_position = p->episode->trailertime;
  return p;
}

// Needs p->movie and p->episode to be filled already. An index past the end gives -1 and loads
// nothing.
int start_part(player_module* p, uint32_t index) {
  const movie_data_movie_part_info* part = player_episode_part(p->episode, index);
  if (!part) return -1;
  return player_switch_wnd_switch_common(p, p->movie, p->episode, part, index);
}

// Going back enters the previous episode at its end: with 4 parts it starts index 3. An empty list
// gives index 0, for which start_part finds no part and returns -1.
int player_switch_callback_left_btn(movie_data_callback_param* param) {
  player_module* p = take_episode(param);
  if (!p) return 1;
  const uint32_t parts = movie_data_list_size(&p->episode->parts);
  start_part(p, parts ? parts - 1 : 0);
  return 0;
}
int player_switch_callback_right_btn(movie_data_callback_param* param) {
  player_module* p = take_episode(param);
  if (!p) return 1;
  start_part(p, 0);
  return 0;
}
int player_endpage_replay_callback_vod(movie_data_callback_param* param) {
  player_module* p = take_episode(param);
  if (!p) return 1;
  start_part(p, 0);
  return 0;
}

// Keeps the pause caused by a switch from being taken for a slow network. With the time at 0, the
// next buffering that is counted has no earlier one to be measured against.
void mark_background(player_module* p) {
  if (!p->background) return;
  p->background->last_buffering_ms = 0;
  player_background_skip_next_buffering(p->background);
}

}  // namespace

// Walks the whole list, counting entries, and returns null for a null episode or an index beyond
// the end. The result points into the episode's list, so it must not be kept once
// player_copy_movie_info replaces the episode.
const movie_data_movie_part_info* player_episode_part(const movie_data_movie_episode_info* episode, uint32_t index) {
  if (!episode) return nullptr;
  const movie_data_movie_part_info* found = nullptr;
  uint32_t at = 0;
  movie_data_list_each(&episode->parts, [&](void* entry) {
    if (at++ == index) found = static_cast<const movie_data_movie_part_info*>(entry);
  });
  return found;
}

// The buttons are children of the control bar's window, so the bar must exist first. A bar without
// a window still gives a valid object with null buttons, which is why later code tests them. The
// widgets carry the module, not this object, and the caller has to store the result in
// p->switch_wnd.
player_switch_wnd* player_switch_wnd_create(player_module* p) {
  if (!p || !p->controlbar) return nullptr;
  auto* s = new (std::nothrow) player_switch_wnd{};
  if (!s) return nullptr;
  const player_table_rows* t = player_get_table();
  if (WINDOW* bar = p->controlbar->window) {
    s->left_btn = create_button(11, &bar->widget, &t->switch_left, 1, 0, "");
    s->right_btn = create_button(12, &bar->widget, &t->switch_right, 1, 0, "");
  }
  for (WIDGET* b : {s->left_btn, s->right_btn}) {
    if (!b) continue;
    set_widget_data(b, p);
    set_widget_render_handler(b, paint_switch_button);
  }
  if (s->left_btn) connect_event(s->left_btn, EVENT_LCLICK, nullptr, on_left, 0);
  if (s->right_btn) connect_event(s->right_btn, EVENT_LCLICK, nullptr, on_right, 0);
  return s;
}

// Starts one online part. The URL is chosen by display level, and without one the call fails
// before the load, the titles or the position change. The position is stored before
// player_switch_wnd_judge, which derives both buttons from it.
int player_switch_wnd_switch_common(player_module* p, const movie_data_movie_info* movie,
                                    const movie_data_movie_episode_info* episode,
                                    const movie_data_movie_part_info* part, uint32_t index) {
  if (!p || !movie || !episode || !part || !p->switch_wnd) return -1;
  const char* url = player_get_url_by_display_level(p, part);
  player_controlbar_update_force(p);
  if (!url) return -1;
  player_playwnd_load_url(p, url);
  player_headbar_set_text(p->headbar, vstring_cstr(&movie->title), vstring_cstr(&episode->episode_title));
  player_switch_wnd* s = p->switch_wnd;
  s->episode_index = episode->episode_index;
  s->episode_count = movie->episode_count;
  s->part_count = movie_data_list_size(&episode->parts);
  s->current_part = index;
  player_switch_wnd_judge(s);
  player_headbar_set_save_btn_enable(p->headbar, movie->can_be_downloaded != 0 ? 1 : 0);
  player_report_server_type_1(p->kind, 3, p->movie_id, p->episode_index, p->current_level, p->start_position,
                              p->history_skip_flag);
  return 0;
}

// A local film is treated as a single episode, index 0 of 1, so the button rules depend on its
// parts alone. For 3 parts, index 0 enables just the right button, index 1 both, and index 2 just
// the left. The position is stored even if the load fails, and the load's result is returned.
int player_switch_wnd_setting_for_local(player_module* p, uint32_t task_id, uint32_t index, uint32_t count) {
  if (!p || !p->switch_wnd) return -1;
  player_controlbar_update_force(p);
  const int rc = player_playwnd_load_task_id(p, task_id);
  player_switch_wnd* s = p->switch_wnd;
  s->episode_index = 0;
  s->episode_count = 1;
  s->part_count = count;
  s->current_part = index;
  player_switch_wnd_judge(s);
  return rc;
}

// One part of one episode: player_switch_wnd_judge then disables both buttons. An empty path is
// refused before the titles or the position change.
int player_switch_wnd_setting_for_wifi(player_module* p, const char* path, const char* name) {
  if (!p || !p->switch_wnd) return -1;
  player_controlbar_update_force(p);
  if (!path || !*path) return -1;
  const int rc = player_playwnd_load_url(p, path);
  player_headbar_set_text(p->headbar, name, nullptr);
  player_switch_wnd* s = p->switch_wnd;
  s->episode_index = 0;
  s->episode_count = 1;
  s->part_count = 1;
  s->current_part = 0;
  player_switch_wnd_judge(s);
  return rc;
}

// Looks up both the part count and the task before it resets start_position, so a failed lookup
// leaves the current position as it was.
int player_switch_for_local_switch(player_module* p, uint32_t index) {
  local_module* l = local_of();
  if (!p || !l) return -1;
  const int count = local_get_download_task_part_count(l, p->movie_id);
  uint32_t task = 0;
  if (count <= 0 || local_get_download_task_part_id_by_index(l, p->movie_id, index, &task) != 0) return -1;
  p->start_position = 0;
  return player_switch_wnd_setting_for_local(p, task, index, static_cast<uint32_t>(count));
}

// Within an episode this starts the next index at once; after the last part it requests the next
// episode, whose callback starts part 0. It does not check for the end of the last episode: the
// right button's enabled flag and player_playwnd_play_next_video do that beforehand.
int player_play_next_part(player_module* p) {
  if (!p || !p->switch_wnd) return -1;
  player_switch_wnd* s = p->switch_wnd;
  if (p->kind == PLAYER_KIND_LOCAL) return player_switch_for_local_switch(p, s->current_part + 1);
  if (s->part_count == s->current_part + 1)
    return request_episode(p, static_cast<int32_t>(s->episode_index + 1), player_switch_callback_right_btn);
  return start_part(p, s->current_part + 1);
}

// Stores the index without judging the buttons again; a caller that needs them updated must call
// player_switch_wnd_judge.
int player_switch_wnd_set_current_part(player_switch_wnd* s, uint32_t index) {
  if (!s) return -1;
  s->current_part = index;
  return 0;
}

// Left is off only at part 0 of episode 0. Right is off only at the last part of the last episode:
// with 3 parts and 10 episodes, that is current_part 2 and episode_index 9. Any change to the four
// position fields has to be followed by this call.
int player_switch_wnd_judge(player_switch_wnd* s) {
  if (!s) return -1;
  player_switch_wnd_set_left_btn_visible(s, s->current_part != 0 || s->episode_index != 0);
  player_switch_wnd_set_right_btn_visible(
      s, !(s->part_count == s->current_part + 1 && s->episode_count == s->episode_index + 1));
  return 0;
}

namespace {
// The flag is written even when there is no widget, because the click functions test the flag and
// not the button.
void set_button_enabled(WIDGET* button, uint32_t* flag, int enabled) {
  *flag = enabled ? 1 : 0;
  if (button) {
    set_widget_enable(button, enabled ? 1 : 0);
    invalidate_widget(button, nullptr);
  }
}
}  // namespace

// Despite the name, this enables or disables the button and does not hide it; the right-hand
// counterpart works the same way.
int player_switch_wnd_set_left_btn_visible(player_switch_wnd* s, int enabled) {
  if (!s) return -1;
  set_button_enabled(s->left_btn, &s->left_enabled, enabled);
  return 0;
}

int player_switch_wnd_set_right_btn_visible(player_switch_wnd* s, int enabled) {
  if (!s) return -1;
  set_button_enabled(s->right_btn, &s->right_enabled, enabled);
  return 0;
}

int player_switch_wnd_set_visible(player_switch_wnd*, int) { return 0; }

// Frees only this record. The two buttons belong to the control bar's window and are not destroyed
// here.
int player_switch_wnd_destroy(player_switch_wnd* s) {
  delete s;
  return 0;
}

// Both button clicks call this before switching, so neither notice stays up over the new part.
// Missing notices are skipped, and the module itself is the only requirement.
int player_modal_wnd_destroy(player_module* p) {
  if (!p) return -1;
  if (p->buffer_bar && p->buffer_bar->low_level_notice) {
    player_low_level_wnd_destroy(p->buffer_bar->low_level_notice);
    p->buffer_bar->low_level_notice = nullptr;
  }
  if (p->controlbar && p->controlbar->high_level) {
    // Forgotten before it goes: the control bar's own destroy asks again.
    player_high_level_wnd* n = p->controlbar->high_level;
    p->controlbar->high_level = nullptr;
    player_high_level_wnd_destroy(n);
  }
  return 0;
}

int player_switch_btn_left_click(player_module* p) {
  if (!p || !p->switch_wnd || !p->switch_wnd->left_enabled) return -1;
  player_switch_wnd* s = p->switch_wnd;
  player_modal_wnd_destroy(p);
  // Cleared so that the new part does not seek to the old one's start position when it is
  // prepared.
  p->start_position = 0;
  player_buffer_bar_set_visible(p, 1);
  player_report_server_type_2(p->kind, 5, p->kind == PLAYER_KIND_ONLINE ? p->movie_id : 0,
                              p->kind == PLAYER_KIND_ONLINE ? p->episode_index : 0, 0);
  // For a local film episode_index is 0, so player_switch_wnd_judge enables this button only from
  // part 1 on. The unsigned subtraction relies on that: from 0 it would wrap.
  if (p->kind == PLAYER_KIND_LOCAL) return player_switch_for_local_switch(p, s->current_part - 1);
  int rc = 0;
  if (s->current_part == 0)
    rc = request_episode(p, static_cast<int32_t>(s->episode_index) - 1, player_switch_callback_left_btn);
  else
    rc = start_part(p, s->current_part - 1);
  mark_background(p);
  return rc;
}

// Works as the left click does, with 1 instead of 0 as the last reported value to tell the two
// buttons apart. The enabled flag is what stops it at the last part of the last episode.
int player_switch_btn_right_click(player_module* p) {
  if (!p || !p->switch_wnd || !p->switch_wnd->right_enabled) return -1;
  player_modal_wnd_destroy(p);
  player_report_server_type_2(p->kind, 5, p->kind == PLAYER_KIND_ONLINE ? p->movie_id : 0,
                              p->kind == PLAYER_KIND_ONLINE ? p->episode_index : 0, 1);
  p->start_position = 0;
  player_buffer_bar_set_visible(p, 1);
  const int rc = player_play_next_part(p);
  mark_background(p);
  return rc;
}

// Restarts from the beginning by kind: online requests episode 0 and plays its part 0 when the
// answer comes, local loads the task of part 0, and any other kind loads p->url again.
// start_position is cleared first, so none of them resumes at an old position.
int player_endpage_replay_btn_click(player_module* p) {
  if (!p || !p->endpage || !p->playwnd) return -1;
  player_endpage_wnd_show(p, 0);
  player_set_control_visible(p, 1);
  p->start_position = 0;
  if (p->kind == PLAYER_KIND_ONLINE) return request_episode(p, 0, player_endpage_replay_callback_vod);
  if (p->kind == PLAYER_KIND_LOCAL) {
    if (p->switch_wnd) p->switch_wnd->current_part = 0;
    if (p->buffer_bar) player_buffer_bar_set_force_seek(p->buffer_bar, 1);
    local_module* l = local_of();
    uint32_t task = 0;
    const int count = l ? local_get_download_task_part_count(l, p->movie_id) : 0;
    if (!l || count <= 0 || local_get_download_task_part_id_by_index(l, p->movie_id, 0, &task) != 0) return -1;
    return player_switch_wnd_setting_for_local(p, task, 0, static_cast<uint32_t>(count));
  }
  if (p->buffer_bar) player_buffer_bar_set_force_seek(p->buffer_bar, 1);
  return player_playwnd_load_url(p, p->url);
}
