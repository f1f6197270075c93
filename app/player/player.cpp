/*
 * Runs the life of the player screen: builds its windows, starts an online, local or Wi-Fi title,
 * reacts to system events, saves the position to the history and takes it all down.
 * player_activate may put a cellular warning first; step 2 builds the windows, and step 3 creates
 * the play window and picks the title. Step 3 is parked in g_player_activate_info while an earlier
 * core still closes, until player_on_core_closed posts the event that resumes it. Online titles
 * take one more hop, as their episode detail arrives in player_callback_vod_play. Leaving saves
 * the history before any window goes.
 */
#include "app/player/player.h"

#include <cstring>
#include <new>

#include "app/core/app_module.h"
#include "app/core/app_module_scheduler.h"
#include "app/core/stat.h"
#include "app/core/system_call.h"
#include "app/core/system_event.h"
#include "app/data/history.h"
#include "app/data/movie_data.h"
#include "app/data/movie_data_movie_info.h"
#include "app/local/local.h"
#include "app/main_wnd/app_common_msg_dialog.h"
#include "app/player/player_controlbar.h"
#include "app/player/player_headbar.h"
#include "app/player/player_volume.h"
#include "evm/build_em/ev_task_manager.h"
#include "player/ura/ura_player/ura_player.h"
#include "runtime/common/clock.h"
#include "toolkit/event/event.h"
#include "toolkit/ios_interface/paths.h"
#include "toolkit/resource/resource.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"

// 1 when no earlier core is still closing. Step 3 clears it once a play window exists; at 0, step
// 2 parks the new activation.
uint32_t g_player_flag_yvp_closed_finish = 1;
// When this is 0 as the screen is left, player_inactivate raises the closed flag itself instead of
// leaving that to player_on_core_closed.
uint32_t g_player_flag_yvp_load_yet = 0;
// 1 from the moment step 2 parks an activation until its resume event is posted or the screen is
// left.
uint32_t g_player_activate_flag = 0;
// The parked activation, owned here. Whoever takes it out frees it or hands it to step 3, which
// does.
player_activate_info* g_player_activate_info = nullptr;
// A 1x1 window made once and kept between activations, so that the resume event has a receiver.
WINDOW* g_player_wnd = nullptr;
// The level last settled for an online title, used for the next one whose history record gives
// none.
uint32_t g_player_display_level_user_selected = 0;

namespace {

constexpr int kEventPreviousClosed = 1731;
constexpr uint32_t kStatAction = 201;
const char* const kOk[] = {"确定"};

// Set only when the warning has really opened, so a refused warning is tried again at the next
// online activation.
uint32_t g_cellular_warned = 0;
player_table_rows g_table{};

// The iid and user travel with the request so that player_callback_vod_play can tell whether the
// screen that asked is still there.
int real_episode_detail(uint32_t iid, void* user, uint32_t movie_id, int32_t episode,
                        int (*callback)(movie_data_callback_param*)) {
  movie_data_request r{};
  r.use_cache = 1;
  r.iid = iid;
  r.page = user;
  r.movie_id = movie_id;
  r.episode_index = episode;
  return movie_data_get_episode_detail(&r, callback);
}
int real_msg(const char* title, const char* message, int (*callback)(int, void*), void* data) {
  return app_common_show_msg_wnd(title, message, 1, callback, kOk, data, 1);
}
int real_leave() {
  app_module_scheduler* s = nullptr;
  if (app_module_get_module_scheduler(&s) != 0 || !s) return -1;
  return app_module_scheduler_close(s, APP_MODULE_PLAYER, 0);
}
int real_capability(int quality, int* out) {
  int flag = 0;
  return ura_get_cur_os_player_capability(quality, 19, 13, out, &flag);
}
const player_outside_calls kReal = {real_episode_detail, real_msg, real_leave, system_call_get_current_network_status,
                                    real_capability,     evm_get_task_url, kx_clock_ms};
// Never null: player_set_outside_calls_for_test puts kReal back when it is given null.
const player_outside_calls* g_outside = &kReal;

// Null when there is no history; titles then start at 0 and nothing is saved.
history* history_of() {
  void* h = nullptr;
  return app_module_get_history(&h) == 0 ? static_cast<history*>(h) : nullptr;
}
system_event* events_of() {
  system_event* e = nullptr;
  return app_module_get_system_event(&e) == 0 ? e : nullptr;
}
local_module* local_of() {
  // Only a local module that exists: the player never makes one.
  app_module_scheduler* s = nullptr;
  if (app_module_get_module_scheduler(&s) != 0 || !s) return nullptr;
  return s->local;
}

void load_resources() {
  if (const char* res = get_resource_path()) load_resource_from_xmlfile((std::string(res) + "player_wnd_res.xml").c_str());
}

player_activate_info* copy_info(const player_activate_info& from) {
  return new (std::nothrow) player_activate_info(from);
}

// Handles the event posted by player_on_core_closed. The global is cleared first because step 3
// takes over the record and frees it.
int on_previous_closed(WIDGET*, int, void*, int*) {
  player_activate_info* info = g_player_activate_info;
  g_player_activate_info = nullptr;
  if (info) player_activate_step_3(info);
  return 0;
}

// The core's state for a pause that must come back: buffering counts as the
// state it interrupted.
uint32_t state_to_remember(yvp_player* core) {
  // Example: a film that was playing starts to buffer and the screen is locked. The old state,
  // PLAYING, is stored, so unlocking resumes it; BUFFERING would fail that test and leave it
  // paused.
  const int state = yvp_get_state(core);
  return static_cast<uint32_t>(state == YVP_STATE_BUFFERING ? yvp_get_old_state(core) : state);
}
yvp_player* core_of(player_module* p) { return p && p->playwnd ? p->playwnd->core : nullptr; }

void pause_unless_paused(yvp_player* core) {
  if (core && yvp_get_state(core) != YVP_STATE_PAUSED) yvp_send_cmd(core, YVP_CMD_PAUSE, 0);
}

// Resumes only what was playing when the network changed; a film the viewer had paused stays
// paused.
int on_cellular_confirmed(int, void* data) {
  auto* p = static_cast<player_module*>(data);
  if (yvp_player* core = core_of(p); core && p->state_before_3g == YVP_STATE_PLAYING) yvp_send_cmd(core, YVP_CMD_PLAY, 0);
  player_controlbar_update_force(p);
  p->cellular_notice_shown = 0;
  return 0;
}

// Only online titles get a buffer bar, so local and Wi-Fi playback leave at the first test. In
// e->second, 0 turns the network error on, any other value turns it off, and 2 also pauses for the
// cellular notice.
int player_callback_network_handler(system_event_param* e) {
  auto* p = static_cast<player_module*>(e->data);
  if (!p || !p->buffer_bar) return 0;
  player_buffer_bar_set_net_error(p, e->second == 0 ? 1 : 0);
  if (e->second != 2) return 0;
  yvp_player* core = core_of(p);
  if (core) {
    // Remember first, pause second: read after the pause, the state could be PAUSED and confirming
    // the notice would not resume the film.
    p->state_before_3g = state_to_remember(core);
    pause_unless_paused(core);
  }
  player_controlbar_update_force(p);
  p->cellular_notice_shown = 1;
  // No dialog to answer: nothing keeps the flag up.
  if (g_outside->show_msg_wnd("提示", "切换至3G，播放或下载影片将耗费您的3G流量！", on_cellular_confirmed, p) != 0)
    p->cellular_notice_shown = 0;
  return 0;
}
int player_callback_volume_handler(system_event_param* e) {
  auto* p = static_cast<player_module*>(e->data);
  if (p && p->controlbar) player_volume_set_by_system(p, static_cast<double>(e->volume));
  return 0;
}
// Saves at once, because an app sent to the background can be ended without player_inactivate
// running.
int player_callback_home_btn_press(system_event_param* e) {
  return player_set_movie_info_to_history(static_cast<player_module*>(e->data));
}
// Keeps its own remembered state, apart from the cellular one. If the cellular notice has already
// paused the film, PAUSED is stored here, so unlocking leaves it paused and the notice still
// decides whether it resumes.
int player_callback_lock_screen(system_event_param* e) {
  auto* p = static_cast<player_module*>(e->data);
  if (!p) return 0;
  if (yvp_player* core = core_of(p)) {
    p->state_before_lock = state_to_remember(core);
    pause_unless_paused(core);
  }
  player_controlbar_update_force(p);
  p->locked = 1;
  return 0;
}
int player_callback_unlock_screen(system_event_param* e) {
  auto* p = static_cast<player_module*>(e->data);
  if (!p) return 0;
  if (yvp_player* core = core_of(p); core && p->state_before_lock == YVP_STATE_PLAYING)
    yvp_send_cmd(core, YVP_CMD_PLAY, 0);
  player_controlbar_update_force(p);
  p->locked = 0;
  return 0;
}

// The hub is given the bare module pointer, so unregister_listeners must run before the module is
// freed. Both player_inactivate and player_uninit call it.
void register_listeners(player_module* p) {
  system_event* hub = events_of();
  if (!hub) return;
  system_event_register_network(hub, player_callback_network_handler, p);
  system_event_register_volume(hub, player_callback_volume_handler, p);
  system_event_register_home_button(hub, player_callback_home_btn_press, p);
  system_event_register_lock_screen(hub, player_callback_lock_screen, p);
  system_event_register_unlock_screen(hub, player_callback_unlock_screen, p);
}
void unregister_listeners() {
  system_event* hub = events_of();
  if (!hub) return;
  system_event_unregister_network(hub, player_callback_network_handler);
  system_event_unregister_volume(hub, player_callback_volume_handler);
  system_event_unregister_home_button(hub, player_callback_home_btn_press);
  system_event_unregister_lock_screen(hub, player_callback_lock_screen);
  system_event_unregister_unlock_screen(hub, player_callback_unlock_screen);
}

// Cut after the last whole UTF-8 character within `limit` bytes.
std::string cut_utf8(const std::string& s, size_t limit) {
  // Past this test s[limit] exists, so the loop below may read it.
  if (s.size() <= limit) return s;
  // s[n] is the first byte dropped. While it is a continuation byte the cut lies inside a
  // character, so n steps back to that character's lead byte. Example: one ASCII letter and a
  // three-byte character, limit 3: s[3] and s[2] are continuation bytes, s[1] is the lead, and
  // only the letter is kept.
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// Takes four edges, not a corner with a width and height.
void set_rect(KX_RECT* r, int l, int t, int rr, int b) { *r = KX_RECT{l, t, rr, b}; }

// What the head bar and control bar reach in the module.
const KX_RECT* table_row(const char* name) {
  // Each name maps to a member pointer, so the address handed out lies inside g_table itself and
  // shows whatever player_init_table writes later. An unknown or null name gives null.
  static const struct {
    const char* name;
    KX_RECT player_table_rows::*row;
  } rows[] = {{"notice", &player_table_rows::notice},         {"level_wnd", &player_table_rows::level_wnd},
              {"headbar", &player_table_rows::headbar},       {"headbar_return", &player_table_rows::headbar_return},
              {"save_btn", &player_table_rows::save_btn},     {"save_image", &player_table_rows::save_image},
              {"volume", &player_table_rows::volume},         {"volume_track", &player_table_rows::volume_track},
              {"controlbar", &player_table_rows::controlbar}, {"time_elapsed", &player_table_rows::time_elapsed},
              {"time_total", &player_table_rows::time_total}, {"pause_btn", &player_table_rows::pause_btn},
              {"pause_image", &player_table_rows::pause_image}, {"switch_left", &player_table_rows::switch_left},
              {"switch_right", &player_table_rows::switch_right}, {"progress", &player_table_rows::progress},
              {"progress_track", &player_table_rows::progress_track}, {"full_screen", &player_table_rows::full_screen}};
  if (!name) return nullptr;
  for (const auto& r : rows)
    if (std::strcmp(r.name, name) == 0) return &(g_table.*(r.row));
  return nullptr;
}

// The lambdas capture nothing: the module comes in with each call, so the same table serves one
// activation after another.
player_bars_calls bars_calls() {
  player_bars_calls c{};
  c.table_row = table_row;
  c.kind = [](player_module* p) { return p ? p->kind : 0u; };
  c.headbar = [](player_module* p) { return p ? p->headbar : nullptr; };
  c.controlbar = [](player_module* p) { return p ? p->controlbar : nullptr; };
  // Refreshes the figures before handing them out. The pointer leads into the play window and ends
  // with it, so it must not be kept.
  c.update_video_info = [](player_module* p) -> const yvp_video_info* {
    if (!p || !p->playwnd) return nullptr;
    player_playwnd_update_video_info(p);
    return &p->playwnd->video_info;
  };
  c.core = [](player_module* p) { return core_of(p); };
  c.call_to_leave_final = [](player_module* p) { player_call_to_leave_final(p); };
  c.autohide_stop = [](player_module* p) {
    if (p) player_background_remove_timer(p->background);
  };
  c.autohide_restart = [](player_module* p) { player_background_update_timer(p); };
  c.background_skip_next_buffering = [](player_module* p) {
    if (p) player_background_skip_next_buffering(p->background);
  };
  c.buffer_bar_set_force_seek = [](player_module* p, int flag) {
    if (p) player_buffer_bar_set_force_seek(p->buffer_bar, flag);
  };
  c.buffer_bar_set_no_data = [](player_module* p, int flag) {
    if (p) player_buffer_bar_set_no_data(p->buffer_bar, flag);
  };
  c.buffer_bar_set_net_slow = [](player_module* p, int on) { player_buffer_bar_set_net_slow(p, on); };
  // Detached from the control bar before it is destroyed, so nothing reached during the
  // destruction finds it there, and a second call does nothing.
  c.high_level_wnd_destroy = [](player_module* p) {
    if (!p || !p->controlbar || !p->controlbar->high_level) return;
    player_high_level_wnd* n = p->controlbar->high_level;
    p->controlbar->high_level = nullptr;
    player_high_level_wnd_destroy(n);
  };
  c.level_wnd_repaint = [](player_module* p) {
    if (p) player_level_wnd_refresh(p->level_wnd);
  };
  // Ids are sent only for online titles. For a local title movie_id holds a download task number,
  // which would be misread as a movie.
  c.report_drag_seek = [](player_module* p, uint32_t second) {
    if (p)
      player_report_server_type_2(p->kind, 6, p->kind == PLAYER_KIND_ONLINE ? p->movie_id : 0,
                                  p->kind == PLAYER_KIND_ONLINE ? p->episode_index : 0, second);
  };
  c.has_movie = [](player_module* p) { return p && p->movie ? 1 : 0; };
  c.movie_id = [](player_module* p) { return p ? p->movie_id : 0u; };
  // The switch window's episode comes first, as it does when the history is saved; the module's
  // own is the fallback before that window exists.
  c.episode_index = [](player_module* p) {
    return p && p->switch_wnd ? p->switch_wnd->episode_index : p ? p->episode_index : 0u;
  };
  // Hands out the field's address, so the bars can write it as well as read it.
  c.state_before_save = [](player_module* p) { return p ? &p->state_before_save : nullptr; };
  c.save_in_progress = [](player_module* p) { return p ? &p->save_in_progress : nullptr; };
  return c;
}

}  // namespace

const player_outside_calls& player_outside() { return *g_outside; }
void player_set_outside_calls_for_test(const player_outside_calls* calls) { g_outside = calls ? calls : &kReal; }

void player_reset_process_state_for_test() {
  g_player_flag_yvp_closed_finish = 1;
  g_player_flag_yvp_load_yet = 0;
  g_player_activate_flag = 0;
  delete g_player_activate_info;
  g_player_activate_info = nullptr;
  g_player_wnd = nullptr;  // destroyed with the toolkit
  g_player_display_level_user_selected = 0;
  g_cellular_warned = 0;
  player_level_reset_process_state();
}

namespace {
// Clears each pointer after its window, so that running again, as when player_uninit follows
// player_inactivate, finds them gone. The play window is not among them: both callers close and
// destroy it first, while the other windows still stand.
void destroy_windows(player_module* p) {
  if (p->background) player_background_wnd_destroy(p->background), p->background = nullptr;
  if (p->fb_background) player_fb_bg_wnd_destroy(p->fb_background), p->fb_background = nullptr;
  if (p->switch_wnd) player_switch_wnd_destroy(p->switch_wnd), p->switch_wnd = nullptr;
  if (p->headbar) player_headbar_destroy(p->headbar), p->headbar = nullptr;
  if (p->level_wnd) player_leve_wnd_destroy(p->level_wnd), p->level_wnd = nullptr;
  player_modal_wnd_destroy(p);
  if (p->controlbar) player_controlbar_destroy(p->controlbar), p->controlbar = nullptr;
  if (p->buffer_bar) player_buffer_bar_destroy(p->buffer_bar), p->buffer_bar = nullptr;
  if (p->endpage) player_endpage_wnd_destroy(p->endpage), p->endpage = nullptr;
}
}  // namespace

// Gives 1025 and a null *out when memory runs out. The empty braces start the window pointers as
// null, which destroy_windows relies on.
int player_create(player_module** out) {
  if (!out) return -1;
  *out = new (std::nothrow) player_module{};
  return *out ? 0 : 1025;
}

// Frees only the movie information and the record itself. Windows and listeners must already be
// gone, which is the work of player_uninit.
int player_destroy(player_module* p) {
  if (!p) return -1;
  player_release_movie_info(p);
  delete p;
  return 0;
}

int player_init(player_module* p) {
  if (!p) return -1;
  load_resources();
  player_machine_display_level_init(p);
  const player_bars_calls calls = bars_calls();
  player_bars_set_calls(&calls);
  yvp_set_video_logo_function(player_playwnd_set_video_logo);
  return 0;
}

int player_uninit(player_module* p) {
  if (!p) return -1;
  // Shut down while playing: the library's render threads must stop before
  // the toolkit frees the video window they draw into.
  if (p->playwnd) {
    player_playwnd_close_now(p->playwnd);
    player_playwnd_destroy(p->playwnd);
    p->playwnd = nullptr;
    // Raised by hand after the immediate close. Left at 0, it would park the next activation until
    // player_on_core_closed was called.
    g_player_flag_yvp_closed_finish = 1;
  }
  // Its windows go before the record their handlers reach.
  destroy_windows(p);
  unregister_listeners();
  // The image tree is left to the toolkit's shut-down: the scheduler frees
  // this module as the screen is left, while the head bar still slides out.
  return 0;
}

int player_activate(player_module* p, const player_activate_param* param) {
  if (!p) return -1;
  // Nothing to play: the screen stays as the scheduler made it.
  if (!param) return 0;
  // On the heap because the warning dialog may run step 2 after this call has returned and param
  // is gone.
  player_activate_info* info = new (std::nothrow) player_activate_info{};
  if (!info) return 1025;
  info->player = p;
  info->kind = param->kind;
  // A movie number for an online title, but a download task number for a local one. The episode
  // travels in text_word.
  info->value = param->id;
  info->text_word = static_cast<uint32_t>(param->episode);
  info->part = static_cast<uint32_t>(param->part);
  if (param->kind == PLAYER_KIND_LOCAL || param->kind == PLAYER_KIND_WIFI) info->name = param->name;
  if (param->kind == PLAYER_KIND_WIFI) info->path = param->path;

  system_call_reset_background();
  const int network = g_outside->network_status();
  bool warned = false;
  if (param->kind == PLAYER_KIND_ONLINE && network == 2 && !g_cellular_warned) {
    // A refused warning (another message window open) must not strand the
    // activation: it then goes on at once.
    if (g_outside->show_msg_wnd("提示", "您正在使用3G网络，播放或下载影片将耗费您的3G流量！", player_activate_step_2, info) ==
        0) {
      g_cellular_warned = 1;
      warned = true;
    }
  }
  // From here the record belongs to step 2, which may already have freed it, so it must not be
  // touched again.
  if (!warned) player_activate_step_2(0, info);
  // Paired with the 0 sent in player_inactivate. It goes out even while the warning still waits
  // for an answer.
  if (local_module* l = local_of()) local_play_state_change(l, 1);
  return 0;
}

// Also the warning's callback, which is why it takes a choice it ignores. It owns the record it is
// given and frees it on each path. The module is reused between titles, so the fields of the last
// one are reset before any window is built.
int player_activate_step_2(int, void* data) {
  auto* info = static_cast<player_activate_info*>(data);
  if (!info) return -1;
  player_module* p = info->player;
  load_resources();
  p->prepared_seen = 0;
  // Provisional: step 3 sets 0 for local and Wi-Fi titles, and player_callback_vod_play settles
  // the level of an online one.
  p->current_level = 2;
  p->kind = info->kind;
  p->locked = 0;
  p->cellular_notice_shown = 0;
  p->save_in_progress = 0;
  p->url[0] = 0;
  p->movie_id = p->episode_index = p->start_position = p->head_skip_position = p->history_skip_flag = p->finished = 0;

  if (!g_player_wnd) {
    KX_RECT r;
    set_rect(&r, 0, 0, 1, 1);
    g_player_wnd = create_window(111, &r, 0, 0);
    if (g_player_wnd) {
      set_window_layered(g_player_wnd, 0, 255);
      connect_event(&g_player_wnd->widget, kEventPreviousClosed, nullptr, on_previous_closed, 0);
    }
  }
  // Each window is made only if the ones before it were. After a failure those already built stay
  // in the module, where destroy_windows finds them.
  bool ok = (p->background = player_background_wnd_create(p)) != nullptr;
  ok = ok && (p->fb_background = player_fb_bg_wnd_create(p)) != nullptr;
  ok = ok && (p->headbar = player_headbar_create(p)) != nullptr;
  ok = ok && (p->controlbar = player_controlbar_create(p)) != nullptr;
  ok = ok && (p->switch_wnd = player_switch_wnd_create(p)) != nullptr;
  // Only online titles offer a choice of level, so a missing level window is no failure for the
  // other kinds.
  if (ok && p->kind == PLAYER_KIND_ONLINE) ok = (p->level_wnd = player_level_wnd_create(p)) != nullptr;
  if (!ok) {
    delete info;
    return -1;
  }
  // There is no core yet for the buttons to act on.
  player_controlbar_set_enable(p, 0);

  player_activate_info* copy = copy_info(*info);
  delete info;
  if (!copy) return 1025;
  // Example: the viewer leaves one film and opens another before the first core has closed. The
  // new windows already stand, but the record is parked here, and step 3 runs only once the old
  // core has reported.
  if (g_player_flag_yvp_closed_finish == 0) {
    // The previous core still closes: the newest activation waits for it.
    delete g_player_activate_info;
    g_player_activate_info = copy;
    g_player_activate_flag = 1;
    return 0;
  }
  return player_activate_step_3(copy);
}

// Owns info and frees it on success and failure alike. The play window comes first, since all that
// follows prepares playback in it.
int player_activate_step_3(player_activate_info* info) {
  if (!info) return -1;
  player_module* p = info->player;
  if (player_playwnd_create(p) != 0) {
    delete info;
    return -1;
  }
  // Cleared only after the play window was created; a failed creation must not make the next
  // activation wait for a core that never was.
  g_player_flag_yvp_closed_finish = 0;
  // Playback goes on without a buffer bar if none can be made; the network handler tests for that.
  if (p->kind == PLAYER_KIND_ONLINE && (p->buffer_bar = player_buffer_bar_create(p))) player_buffer_bar_set_visible(p, 1);
  player_set_control_visible(p, 1);

  history* h = history_of();
  if (p->kind == PLAYER_KIND_WIFI) {
    p->current_level = 0;
    // The extra byte is the terminator. A path with no room for it is not copied, and with url
    // empty player_set_movie_info_to_history saves nothing.
    if (info->path.size() < sizeof p->url) std::memcpy(p->url, info->path.c_str(), info->path.size() + 1);
    history_wifi_record r{};
    // State 2 is what player_set_movie_info_to_history writes for a finished title, so that one
    // starts over; otherwise the stored position is used.
    if (h && history_get_wifi_movie_record(h, p->url, &r) == 0) p->start_position = r.state == 2 ? 0 : r.position;
    player_switch_wnd_setting_for_wifi(p, p->url, info->name.c_str());
    player_report_server_type_1(p->kind, 3, 0, 0, p->current_level, p->start_position, p->history_skip_flag);
  } else if (p->kind == PLAYER_KIND_LOCAL) {
    p->current_level = 0;
    // This is the download task's number. The real movie and episode are looked up from it below,
    // because the history is keyed by those.
    p->movie_id = info->value;
    local_module* l = local_of();
    const int count = l ? local_get_download_task_part_count(l, p->movie_id) : 0;
    uint32_t movie = 0, episode = 0, part = 0, task = 0;
    if (l) local_get_download_task_movieid_and_episodeindex(l, p->movie_id, &movie, &episode);
    history_local_record r{};
    const history_record_key key{movie, static_cast<int32_t>(episode)};
    if (h && history_get_local_record(h, &key, &r) == 0) {
      part = r.part_index;
      p->start_position = r.state == 2 ? 0 : r.position;
    }
    // The stored part may no longer exist. With 3 parts the valid indexes are 0 to 2, so a stored
    // 3 falls back to part 0; the position goes with it, as it belonged to the other part.
    if (count > 0 && part >= static_cast<uint32_t>(count)) part = 0, p->start_position = 0;
    player_headbar_set_text(p->headbar, info->name.c_str(), nullptr);
    if (l && local_get_download_task_part_id_by_index(l, p->movie_id, part, &task) == 0)
      player_switch_wnd_setting_for_local(p, task, part, static_cast<uint32_t>(count > 0 ? count : 1));
    player_report_server_type_1(p->kind, 3, 0, 0, p->current_level, p->start_position, p->history_skip_flag);
  } else if (p->kind == PLAYER_KIND_ONLINE) {
    p->movie_id = info->value;
    p->episode_index = info->text_word;
    // The background window's id marks this activation; the callback drops an answer whose id no
    // longer matches.
    const int rc = g_outside->get_episode_detail(static_cast<uint32_t>(player_background_internal_id(p)), p, p->movie_id,
                                                 static_cast<int32_t>(p->episode_index), player_callback_vod_play);
    // A request that fails at once only opens the dialog. The set-up below still runs, so
    // player_inactivate finds its counterpart to undo.
    if (rc != 0) player_call_to_leave_unstart(p, rc);
  }

  register_listeners(p);
  system_call_disable_lock_screen(1);
  // Turns a percentage into a fraction: 45 becomes 0.45.
  if (p->controlbar) player_volume_set_by_system(p, system_call_get_current_volume() / 100.0);
  system_call_set_notify_transport_mode(1);
  delete info;
  return 0;
}

// The answer may come after the screen has gone. The iid is therefore tested before page is
// followed, and then compared with the current background window, so an answer to an earlier
// activation is dropped. Returns 1 when the answer is not used and 0 otherwise.
int player_callback_vod_play(movie_data_callback_param* param) {
  if (!param || !is_widget_internal_id_valid(static_cast<int>(param->iid))) return 1;
  auto* p = static_cast<player_module*>(param->page);
  if (!p || player_background_internal_id(p) != static_cast<int>(param->iid)) return 1;
  if (param->status != 0) {
    player_call_to_leave_unstart(p, param->status);
    return 1;
  }
  const auto* movie = static_cast<const movie_data_movie_info*>(param->result);
  player_copy_movie_info(p, movie, param->episode);
  if (!p->movie || !p->episode) return 1;
  history_vod_record r{};
  // Keyed by the episode found in the answer, not by the one asked for.
  const history_record_key key{p->movie_id, static_cast<int32_t>(p->episode->episode_index)};
  uint32_t part = 0, level = 0;
  // A record naming another movie is ignored, and the title then starts at part 0, position 0.
  if (history* h = history_of(); h && history_get_vod_record(h, &key, &r) == 0 && r.movie_id == p->movie_id) {
    part = r.part_index;
    p->start_position = r.state == 2 ? 0 : r.position;
    level = r.display_level;
    p->history_skip_flag = r.skip_opening;
  }
  // The level stored for this episode wins over the last one used; 0 means none was stored.
  // Example: nothing stored, last used 3, machine level 2: unless
  // player_get_display_level_2011_05_23 changes the 3, the cap below makes it 2.
  if (level == 0) level = g_player_display_level_user_selected;
  player_get_display_level_2011_05_23(&level);
  if (level > p->machine_level) level = p->machine_level;
  p->current_level = level;
  // The capped level is kept, both for the next title in this run and in the configuration.
  g_player_display_level_user_selected = level;
  const player_level_record rec{1, level};
  player_config_set_video_level(&rec);

  p->head_skip_position = p->episode->trailertime;
  const movie_data_movie_part_info* at = player_episode_part(p->episode, part);
  // The stored part is not in this episode, so its position means nothing either; both go back to
  // the start.
  if (!at) {
    part = 0;
    p->start_position = 0;
    at = player_episode_part(p->episode, 0);
  }
  if (at) player_switch_wnd_switch_common(p, p->movie, p->episode, at, part);
  return 0;
}

int player_inactivate(player_module* p) {
  if (!p) return -1;
  if (local_module* l = local_of()) local_play_state_change(l, 0);
  system_call_set_notify_transport_mode(0);
  system_call_reset_background();
  // Must come before the windows go: it reads the play window, the head bar and the switch window.
  player_set_movie_info_to_history(p);
  if (g_player_flag_yvp_load_yet == 0 && p->playwnd) g_player_flag_yvp_closed_finish = 1;
  // A waiting activation belongs to the screen being left.
  if (g_player_activate_flag) {
    g_player_activate_flag = 0;
    delete g_player_activate_info;
    g_player_activate_info = nullptr;
  }
  if (p->playwnd) {
    // Closing may end after this call returns, which is what the closed flag keeps track of.
    // player_uninit cannot leave it at that and uses player_playwnd_close_now.
    player_playwnd_close(p->playwnd);
    player_playwnd_destroy(p->playwnd);
    p->playwnd = nullptr;
  }
  destroy_windows(p);
  // Its leave dialog goes with the screen left another way.
  app_common_close_msg_wnd(p);
  player_release_movie_info(p);
  unregister_listeners();
  system_call_disable_lock_screen(0);
  system_call_show_title_bar(1);
  // The image tree stays: the head bar still draws while it slides out, and
  // the next activation loads the same tree again.
  return 0;
}

int player_call_to_leave(void* any) { return any ? g_outside->leave() : -1; }
int player_call_to_leave_final(void* any) { return any ? g_outside->leave() : -1; }
// player_call_to_leave only tests its argument for null and never reads through it, so any address
// will do when the dialog carries no data.
int player_callback_msg_wnd_exit(int, void* data) { return player_call_to_leave(data ? data : &g_table); }

// Code 8 gets the text about expired rights; all other codes share the general one. The screen is
// left only when the dialog is answered.
int player_call_to_leave_unstart(player_module* p, int code) {
  const char* text = code == 8 ? "由于该影片版权合约到期，暂不提供播放，您可继续观看其他影片。" : "无法读取影片,请重试，谢谢！";
  return g_outside->show_msg_wnd("提示", text, player_callback_msg_wnd_exit, p);
}

int player_set_movie_info_to_history(player_module* p) {
  if (!p || !p->switch_wnd || !p->playwnd || !p->headbar) return -1;
  const yvp_video_info& v = p->playwnd->video_info;
  // No duration means nothing has been loaded yet. Saving now would overwrite an earlier position
  // with an empty one.
  if (v.duration == 0) return 0;
  history* h = history_of();
  if (!h) return -1;
  // 2 marks a finished title, which starts from the beginning next time; 1 resumes.
  const uint32_t state = p->finished ? 2 : 1;
  if (p->kind == PLAYER_KIND_ONLINE && p->movie_id) {
    history_vod_record r{};
    r.movie_id = p->movie_id;
    r.episode_index = static_cast<int32_t>(p->switch_wnd->episode_index);
    r.part_index = p->switch_wnd->current_part;
    r.position = v.position;
    r.state = state;
    r.display_level = p->current_level;
    r.skip_opening = p->history_skip_flag;
    // Each cut ends on a whole character, and 63 bytes plus the terminator make 64. Example: a
    // title of 60 bytes and a subtitle of three three-byte characters make 69 bytes; the cut at 63
    // keeps the first subtitle character.
    const std::string title = cut_utf8(cut_utf8(p->headbar->title, 63) + p->headbar->subtitle,
                                       63);
    std::memcpy(r.title, title.c_str(), title.size() + 1);
    return history_update_vod_record(h, &r);
  }
  if (p->kind == PLAYER_KIND_LOCAL) {
    history_local_record r{};
    // Turns the task number into the same movie and episode key that step 3 looks up.
    if (local_module* l = local_of()) local_get_download_task_movieid_and_episodeindex(l, p->movie_id, &r.movie_id, &r.episode_index);
    r.part_index = p->switch_wnd->current_part;
    r.position = v.position;
    r.state = state;
    return history_update_local_record(h, &r);
  }
  if (p->kind == PLAYER_KIND_WIFI) {
    history_wifi_record r{};
    const size_t n = strnlen(p->url, sizeof p->url);
    // An empty path would name no title. A path that fills the field is refused because the copy
    // below brings no terminator and relies on the zero bytes after it.
    if (n == 0 || n >= sizeof r.path) return -1;
    std::memcpy(r.path, p->url, n);
    r.position = v.position;
    r.state = state;
    return history_update_wifi_movie_record(h, &r);
  }
  return 0;
}

// The values carry no names, so their order in the braces is the format; a new one changes what is
// sent. Returns -1 when there is no statistics object or no action can be made.
int player_report_server_type_1(uint32_t kind, uint32_t sub_type, uint32_t movie_id, uint32_t episode, uint32_t level,
                                uint32_t position, uint32_t skip) {
  stat_object* s = nullptr;
  if (app_module_get_stat(&s) != 0 || !s) return -1;
  const int32_t a = stat_create_action(s, kStatAction, sub_type);
  if (a == -1) return -1;
  for (uint32_t v : {kind, movie_id, episode, level, position, skip}) stat_set_u32value(s, a, v);
  return stat_send_action(s, a);
}

// Same scheme with a single value at the end, such as the second a drag ended on.
int player_report_server_type_2(uint32_t kind, uint32_t sub_type, uint32_t movie_id, uint32_t episode,
                                uint32_t value) {
  stat_object* s = nullptr;
  if (app_module_get_stat(&s) != 0 || !s) return -1;
  const int32_t a = stat_create_action(s, kStatAction, sub_type);
  if (a == -1) return -1;
  for (uint32_t v : {kind, movie_id, episode, value}) stat_set_u32value(s, a, v);
  return stat_send_action(s, a);
}

// Posts an event instead of calling step 3, so the new play window is created from g_player_wnd's
// event handling and not inside the old core's closing call.
void player_on_core_closed() {
  g_player_flag_yvp_closed_finish = 1;
  g_player_flag_yvp_load_yet = 0;
  if (g_player_activate_flag == 1 && g_player_wnd) {
    // Cleared before posting, so a second closing notice does not resume the same activation
    // twice.
    g_player_activate_flag = 0;
    EVENT* e = create_event(&g_player_wnd->widget, kEventPreviousClosed, nullptr, nullptr);
    // An event that could not be queued still belongs to this code and must be freed here.
    if (e && post_event(e) != 0) destroy_event(e);
  }
}

// Both accepted sizes share one landscape layout of 480x320 units. Any other size leaves every row
// zero and still returns 0.
int player_init_table(int width, int height) {
  g_table = player_table_rows{};
  if (!((width == 640 && height == 960) || (width == 320 && height == 480))) return 0;
  player_table_rows& t = g_table;
  // The notice row as given (565, 642, 844, 682) lies off the 480x320
  // screen: the notices sit centred just above the control bar instead.
  set_rect(&t.notice, 100, 185, 379, 225);
  set_rect(&t.endpage, 7, 25, 474, 294);
  // Counted from the end page's own corner, as the text rows are from their button's: 5 to 145
  // fits a button 149 wide.
  set_rect(&t.endpage_return, 60, 220, 209, 266);
  set_rect(&t.endpage_return_text, 5, 8, 145, 38);
  set_rect(&t.endpage_replay, 260, 220, 409, 266);
  set_rect(&t.endpage_replay_text, 5, 8, 145, 38);
  // 47 wide and 120 high, exactly filled by the three buttons of 40 each; changing one height
  // means changing the others or the window.
  set_rect(&t.level_wnd, 433, 100, 480, 220);
  set_rect(&t.level_btn_3, 0, 0, 47, 40);
  set_rect(&t.level_btn_2, 0, 40, 47, 80);
  set_rect(&t.level_btn_1, 0, 80, 47, 120);
  set_rect(&t.headbar, 0, 20, 480, 63);
  set_rect(&t.headbar_return, 0, 6, 57, 34);
  set_rect(&t.save_btn, 435, 5, 480, 36);
  set_rect(&t.save_image, 0, 0, 40, 32);
  set_rect(&t.volume, 20, 35, 305, 94);
  set_rect(&t.volume_track, 19, 25, 266, 32);
  set_rect(&t.controlbar, 80, 229, 401, 315);
  set_rect(&t.time_elapsed, 60, 12, 121, 32);  // right-aligned: clear of the thumb at the track's start
  set_rect(&t.time_total, 270, 12, 433, 32);   // right-aligned: clear of the thumb at the track's end
  set_rect(&t.pause_btn, 135, 0, 185, 57);
  set_rect(&t.pause_image, 0, 0, 50, 57);
  set_rect(&t.switch_left, 74, 4, 115, 54);
  set_rect(&t.switch_right, 205, 4, 246, 54);
  set_rect(&t.progress, 115, 0, 390, 59);
  set_rect(&t.progress_track, 19, 18, 251, 25);
  set_rect(&t.full_screen, 0, 0, 480, 320);
  // 110 wide and centred across the screen: 185 and 295 lie equally far from 240. The background
  // below repeats its size, 110 by 111.
  set_rect(&t.buffer_bar, 185, 95, 295, 206);
  set_rect(&t.buffer_bg, 0, 0, 110, 111);
  set_rect(&t.buffer_gif, 32, 31, 79, 79);
  set_rect(&t.buffer_text, 37, 45, 74, 65);
  set_rect(&t.buffer_text_first_load, 37, 45, 74, 65);
  set_rect(&t.buffer_switch_text, 15, 45, 95, 65);
  t.logo = KX_POINT{10, 25};
  return 0;
}

// Gives the live table, not a copy, so a later player_init_table shows through the same pointer.
const player_table_rows* player_get_table() { return &g_table; }
