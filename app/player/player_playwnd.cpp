// The play window: the player core over the full-screen video window, the
// loads, the last video information, and the core's notifications turned
// into the screen's behaviour.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "app/core/app_work.h"
#include "app/core/system_call.h"
#include "app/data/movie_data_movie_info.h"
#include "app/local/local.h"
#include "app/core/app_module.h"
#include "app/core/app_module_scheduler.h"
#include "app/player/player.h"
#include "app/player/player_controlbar.h"
#include "app/player/player_headbar.h"
#include "runtime/common/codepage.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/eui/eui.h"
#include "toolkit/event/event.h"
#include "toolkit/graphic/bitmap/bitmap.h"
#include "toolkit/resource/resource.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"

// Set by player_playwnd_create and cleared by player_playwnd_destroy. The double-tap handler reads
// it because it is connected without a module of its own, so it has to test for null.
player_module* gp_player = nullptr;

// The record goes to the core as a raw pointer inside an intptr_t, so no type check guards its
// layout. The sum is 1,280 bytes of text plus two four-byte words, 1,288 in all; a change to a
// field must keep these offsets.
static_assert(sizeof(yvp_load_record) == 1288, "the load record is 1,288 bytes");
static_assert(offsetof(yvp_load_record, download_task_id) == 1280 && offsetof(yvp_load_record, cid_flag) == 1284,
              "the load record's words follow its two texts");

namespace {

// One player open at a time counts as outstanding work: from the load to the
// prepared state, an error or the core's close.
bool g_open_counted = false;
// The flag makes begin and end idempotent: a second load before the first is prepared adds no
// work, and an error followed by a close ends it once. app_work_begin and app_work_end therefore
// stay paired.
void open_begin() {
  if (g_open_counted) return;
  g_open_counted = true;
  app_work_begin();
}
void open_end() {
  if (!g_open_counted) return;
  g_open_counted = false;
  app_work_end();
}

// So is each core's close, until the core reports itself closed: its video
// window stays until then.
std::vector<yvp_player*> g_closing;
// Must run before yvp_close_player, so that the closed event finds its core in the list however
// early it comes.
void close_begin(yvp_player* core) {
  g_closing.push_back(core);
  app_work_begin();
}
// A core that is not in the list is ignored, so app_work_end runs once for each close_begin and
// not for a core that was never counted.
void close_end(yvp_player* core) {
  const auto it = std::find(g_closing.begin(), g_closing.end(), core);
  if (it == g_closing.end()) return;
  g_closing.erase(it);
  app_work_end();
}

int on_double_tap(WIDGET*, int, void*, int*) {
  if (gp_player) player_expand_process(gp_player);
  return 0;
}

// Null means either no scheduler or no local module; callers treat both as a failed lookup.
local_module* local_of() {
  // Only a local module that exists: the player never makes one.
  app_module_scheduler* s = nullptr;
  if (app_module_get_module_scheduler(&s) != 0 || !s) return nullptr;
  return s->local;
}

// Takes ownership of the record and frees it whether or not the command succeeds, so a caller must
// not touch it afterwards. Clearing finished here ends the state that the end-of-media event set
// for the previous video. The open is counted only when the core accepted the command, since a
// refused load might bring no event to end the count.
int send_load(player_module* p, yvp_load_record* r) {
  const int rc = yvp_send_cmd(p->playwnd->core, YVP_CMD_LOAD, reinterpret_cast<intptr_t>(r));
  delete r;
  g_player_flag_yvp_load_yet = 1;
  p->finished = 0;
  if (rc == 0) open_begin();
  return rc;
}

}  // namespace

// The module is changed only once the core exists: on failure the new window is freed, and
// gp_player and p->playwnd keep their old values. Both callbacks get the module as their user
// pointer, which player_playwnd_close later replaces with null.
int player_playwnd_create(player_module* p) {
  if (!p) return -1;
  auto* w = new (std::nothrow) player_playwnd{};
  if (!w) return -1;
  w->core = yvp_create_player(&player_get_table()->full_screen);
  if (!w->core) {
    delete w;
    return -1;
  }
  gp_player = p;
  if (WINDOW* video = yvp_get_video_window(w->core))
    connect_event(&video->widget, EVENT_LBUTTON_DBLCLK, nullptr, on_double_tap, 0);
  yvp_set_error_notify_callback(w->core, player_on_yvp_error_handle, p);
  yvp_set_event_notify_callback(w->core, player_on_yvp_event_handle, p);
  // Counts down over the playing states: 2 to 1 on the first, 1 to 0 on the second. Until it
  // reaches 0 a tap can only show the controls, and buffering is not timed.
  w->first_load = 2;
  p->playwnd = w;
  return 0;
}

// The handlers stay connected with a null user instead of being removed, because the closed event
// still has to reach close_end. Clearing w->core makes a second call return -1 without closing
// twice.
int player_playwnd_close(player_playwnd* w) {
  if (!w || !w->core) return -1;
  // The core closes on its own time and reports states until it is closed:
  // none of them may reach the module record, which goes with the screen.
  yvp_set_error_notify_callback(w->core, player_on_yvp_error_handle, nullptr);
  yvp_set_event_notify_callback(w->core, player_on_yvp_event_handle, nullptr);
  close_begin(w->core);
  yvp_close_player(w->core);
  w->core = nullptr;
  return 0;
}

// The blocking form, for shut-down. With both handlers removed no closed event can come back
// through them, so this path does not call close_begin: nothing would end that work.
int player_playwnd_close_now(player_playwnd* w) {
  if (!w || !w->core) return -1;
  yvp_set_error_notify_callback(w->core, nullptr, nullptr);
  yvp_set_event_notify_callback(w->core, nullptr, nullptr);
  // Bounded: a library that does not stop leaves its player behind rather
  // than hang the shut-down.
  yvp_close_player_now(w->core, 10000);
  w->core = nullptr;
  return 0;
}

// After player_playwnd_close_now the core is already null and the close here does nothing. The
// module's own playwnd pointer is not cleared, so the caller has to drop it. Clearing gp_player
// matters because the video window outlives this call, and a late double tap would otherwise reach
// a module that is gone.
int player_playwnd_destroy(player_playwnd* w) {
  if (!w) return -1;
  player_playwnd_close(w);
  delete w;
  gp_player = nullptr;
  return 0;
}

int player_playwnd_load_url(player_module* p, const char* url) {
  if (!p || !p->playwnd || !p->playwnd->core || !url) return -1;
  const size_t n = std::strlen(url);
  // A URL cut short would open another file: refused.
  if (n == 0 || n > 1023) return -1;
  // The record starts zeroed and the copy leaves out the terminator, so the zero after the text
  // comes from this initialisation.
  auto* r = new (std::nothrow) yvp_load_record{};
  if (!r) return -1;
  std::memcpy(r->url, url, n);
  return send_load(p, r);
}

// Asks the outside interface for the task's URL, then loads it like any other, with the task id
// added to the record. The same length limit applies: an empty text or one over 1,023 bytes is
// refused.
int player_playwnd_load_task_id(player_module* p, uint32_t task_id) {
  if (!p || !p->playwnd || !p->playwnd->core) return -1;
  const char* url = player_outside().task_url(task_id);
  if (!url) return -1;
  const size_t n = std::strlen(url);
  if (n == 0 || n > 1023) return -1;
  auto* r = new (std::nothrow) yvp_load_record{};
  if (!r) return -1;
  std::memcpy(r->url, url, n);
  r->download_task_id = task_id;
  return send_load(p, r);
}

// Each missing piece, from the core to the bitmap's pixels, ends the call quietly and leaves the
// window without a new logo.
void player_playwnd_set_video_logo(yvp_player* core) {
  WINDOW* video = core ? yvp_get_video_window(core) : nullptr;
  if (!video) return;
  auto* canvas = static_cast<CANVAS*>(get_resouece_data(get_resource2("player_wnd", "video_logo"), nullptr));
  if (!canvas || !canvas->bitmap || !canvas->bitmap->buffer) return;
  const KX_BITMAP* b = canvas->bitmap;
  // The rectangle is in layout units and the bitmap in pixels, so the size is divided by the
  // display scale. At scale 2 a 120 by 60 bitmap covers 60 by 30, while size still passes the full
  // 120 by 60. A scale of zero or less counts as 1, which avoids a division by zero.
  const int scale = get_module_display_x_scale() > 0 ? get_module_display_x_scale() : 1;
  const KX_POINT at = player_get_table()->logo;
  const KX_RECT rect{at.x, at.y, at.x + b->width / scale, at.y + b->height / scale};
  const KX_SIZE size{b->width, b->height};
  set_window_video_logo(video, &rect, b->buffer, &size);
}

yvp_player* player_playwnd_get_yvp_player(player_playwnd* w) { return w ? w->core : nullptr; }
// Returns the countdown itself, 2, 1 or 0, and -1 without a window, so a plain truth test would
// also take a missing window for a first load.
int player_playwnd_is_first_load(player_playwnd* w) { return w ? w->first_load : -1; }
yvp_video_info* player_playwnd_get_video_info(player_playwnd* w) { return w ? &w->video_info : nullptr; }
int64_t player_playwnd_get_downloaded_keytimes(player_playwnd* w) {
  return w ? static_cast<int64_t>(w->video_info.downloaded_seconds) : -1;
}

int player_playwnd_update_video_info(player_module* p) {
  if (!p || !p->playwnd || !p->playwnd->core) return -1;
  player_playwnd* w = p->playwnd;
  if (w->core->closing) {
    // The stored values stay while the core closes.
    auto* scratch = new (std::nothrow) yvp_video_info{};
    if (scratch) yvp_get_video_info(w->core, scratch);
    delete scratch;
  } else {
    // downloaded_seconds is put back after the refresh because
    // player_playwnd_update_downloaded_keytimes maintains it separately; without this, each
    // refresh would replace its value with whatever the general query wrote.
    const uint64_t keep = w->video_info.downloaded_seconds;
    yvp_get_video_info(w->core, &w->video_info);
    w->video_info.downloaded_seconds = keep;
  }
  const yvp_video_info& v = w->video_info;
  // No data means that nothing is arriving although part of the video is still to come. With rate
  // 0, 300 seconds downloaded and a duration of 2400 the bar gets 1; with 2400 of 2400 downloaded
  // it gets 0, as a finished download also has rate 0.
  if (p->buffer_bar)
    player_buffer_bar_set_no_data(p->buffer_bar, v.download_rate == 0 && v.downloaded_seconds != v.duration ? 1 : 0);
  return 0;
}

int player_playwnd_update_downloaded_keytimes(player_playwnd* w) {
  if (!w || !w->core) return -1;
  return yvp_get_downloaded_keytimes_by_sec(w->core, &w->video_info);
}

// Replaces both copies together: passing null for one leaves it empty instead of keeping the old
// one. The old copies are freed first, so the arguments must not point at p->movie or p->episode
// or into them. A failed allocation still returns 0, so callers test the pointers, as take_episode
// does.
int player_copy_movie_info(player_module* p, const movie_data_movie_info* movie,
                           const movie_data_movie_episode_info* episode) {
  if (!p) return -1;
  player_release_movie_info(p);
  if (movie) {
    p->movie = new (std::nothrow) movie_data_movie_info{};
    if (p->movie) movie_data_movie_info_copy(p->movie, movie);
  }
  if (episode) {
    p->episode = new (std::nothrow) movie_data_movie_episode_info{};
    if (p->episode) movie_data_movie_episode_info_copy(p->episode, episode);
  }
  return 0;
}

// Each record is cleaned before it is deleted, to release what it holds, and its pointer is then
// nulled, so repeated calls are harmless.
int player_release_movie_info(player_module* p) {
  if (!p) return -1;
  if (p->movie) {
    movie_data_movie_info_clean(p->movie);
    delete p->movie;
    p->movie = nullptr;
  }
  if (p->episode) {
    movie_data_movie_episode_info_clean(p->episode);
    delete p->episode;
    p->episode = nullptr;
  }
  return 0;
}

// Switches all the overlays and the system title bar together and records the result in
// controls_visible, which the tap handler reads to choose between showing and hiding. Changing one
// bar directly would leave that flag out of step.
int player_set_control_visible(player_module* p, int visible) {
  if (!p || !p->playwnd) return -1;
  player_controlbar_set_visible(p, visible);
  if (p->headbar) player_headbar_set_visible(p->headbar, visible);
  if (p->level_wnd) player_level_wnd_set_visible(p->level_wnd, visible);
  system_call_show_title_bar(visible);
  p->playwnd->controls_visible = visible ? 1 : 0;
  return 0;
}

int player_controls_visible(player_module* p) { return p && p->playwnd ? p->playwnd->controls_visible : 0; }

int player_expand_process(player_module* p) {
  if (!p || !p->playwnd || !p->playwnd->core) return -1;
  WINDOW* video = yvp_get_video_window(p->playwnd->core);
  const int mode = get_window_video_size_mode(video);
  // Cycles 0, 1, 2 and back to 0; an unexpected mode goes to 1.
  const int next = mode == 0 ? 1 : mode == 1 ? 2 : mode == 2 ? 0 : 1;
  set_window_video_size_mode(video, next);
  player_controlbar_update_force(p);
  player_report_server_type_2(p->kind, 4, p->kind == PLAYER_KIND_ONLINE ? p->movie_id : 0,
                              p->kind == PLAYER_KIND_ONLINE ? p->episode_index : 0, static_cast<uint32_t>(next));
  player_background_update_timer(p);
  return 0;
}

void player_on_yvp_error_handle(yvp_player*, int error, void* user) {
  auto* p = static_cast<player_module*>(user);
  // Comes before the null test because an error ends the outstanding open even when the screen has
  // gone.
  open_end();
  // Takes back the mark that send_load set, since the open did not succeed.
  if (error == YVP_ERROR_OPEN) g_player_flag_yvp_load_yet = 0;
  if (!p) return;  // a core closing after its screen was left
  char gbk[256] = {};
  yvp_get_error_msg(error, gbk);
  gbk[255] = 0;
  char utf8[1024] = {};
  // The 1,023 passed in leaves one byte for the terminator written at utf8[size], where size has
  // become the converted length. A failed conversion shows no message at all.
  int size = sizeof utf8 - 1;
  if (kx_gbk_2_utf8(gbk, static_cast<int>(std::strlen(gbk)), utf8, &size) != 0 || size < 0) return;
  utf8[size] = 0;
  player_outside().show_msg_wnd("提示", utf8, player_callback_msg_wnd_exit, p);
}

namespace {

void on_state_changed(player_module* p) {
  player_playwnd* w = p->playwnd;
  yvp_player* core = w->core;
  switch (yvp_get_state(core)) {
    case YVP_STATE_OPENING:
      player_playwnd_update_video_info(p);
      player_controlbar_update_force(p);
      break;
    // Clears the forced seek first, then lets player_change_to_buffer_state decide whether the
    // network counts as slow, and shows the bar last.
    case YVP_STATE_BUFFERING:
      if (p->buffer_bar) player_buffer_bar_set_force_seek(p->buffer_bar, 0);
      player_change_to_buffer_state(p);
      if (p->buffer_bar) player_buffer_bar_set_definition_change(p, p->buffer_bar, 0);
      player_buffer_bar_set_visible(p, 1);
      break;
    case YVP_STATE_PREPARED: {
      // Placed before every early exit below, so that a locked or interrupted start still ends the
      // counted open.
      open_end();
      p->prepared_seen = 1;
      if (p->save_in_progress) break;
      if (p->locked) {
        player_buffer_bar_set_visible(p, 0);
        yvp_send_cmd(core, YVP_CMD_PAUSE, 0);
        // Playback has not begun, yet the remembered state is playing, so that what is restored
        // after the lock is a running video and not a paused one. The cellular notice below does
        // the same with its own field.
        p->state_before_lock = YVP_STATE_PLAYING;
        break;
      }
      if (p->cellular_notice_shown) {
        player_buffer_bar_set_visible(p, 0);
        yvp_send_cmd(core, YVP_CMD_PAUSE, 0);
        p->state_before_3g = YVP_STATE_PLAYING;
        break;
      }
      const uint32_t part = p->switch_wnd ? p->switch_wnd->current_part : 0;
      uint32_t seek = 0;
      // The head skip applies only to the first part with no start position. With a head skip of
      // 90: start 0 on part 0 seeks to 90, start 600 seeks to 600, and start 0 on part 1 plays
      // from the beginning. The seek branch sends no play command.
      if (p->history_skip_flag == 1 && p->head_skip_position != 0 && p->start_position == 0 && part == 0)
        seek = p->head_skip_position;
      else if (p->start_position != 0)
        seek = p->start_position;
      if (seek) {
        yvp_send_cmd(core, YVP_CMD_SEEK, static_cast<intptr_t>(seek));
        if (p->buffer_bar) player_buffer_bar_set_force_seek(p->buffer_bar, 1);
      } else {
        yvp_send_cmd(core, YVP_CMD_PLAY, 0);
      }
      break;
    }
    case YVP_STATE_PLAYING:
      if (p->save_in_progress) {
        player_buffer_bar_set_visible(p, 0);
        yvp_send_cmd(core, YVP_CMD_PAUSE, 0);
        p->state_before_lock = YVP_STATE_PLAYING;
        break;
      }
      player_controlbar_set_enable(p, 1);
      if (p->controlbar) player_controlbar_set_force_seek(p->controlbar, 0);
      if (p->buffer_bar) player_buffer_bar_set_no_data(p->buffer_bar, 0);
      system_call_disable_lock_screen(1);
      // The first playing state only lowers the countdown and leaves the buffer bar up. The second
      // reaches 0, hides the bar and may start the three-second timer; later ones repeat that
      // without changing the count.
      if (w->first_load == 2) {
        w->first_load = 1;
      } else {
        if (w->first_load == 1) w->first_load = 0;
        player_buffer_bar_set_visible(p, 0);
        if (p->background && !p->background->controls_touched) player_background_start_3s_timer(p->background);
      }
      // Runs once: the pointer is nulled after the background is destroyed, and first_load must
      // have reached 0.
      if (w->first_load == 0 && p->fb_background) {
        player_fb_bg_wnd_destroy(p->fb_background);
        p->fb_background = nullptr;
      }
      break;
    case YVP_STATE_PAUSED:
      system_call_disable_lock_screen(0);
      break;
    default:
      break;
  }
  player_controlbar_update_force(p);
}

}  // namespace

void player_on_yvp_event_handle(int event, yvp_player* core, void* user) {
  // Handled before the user pointer is looked at, because player_playwnd_close has set it to null
  // by now. It also ends an open that never reached the prepared state.
  if (event == YVP_EVENT_CLOSED) {
    open_end();
    close_end(core);
    player_on_core_closed();
    return;
  }
  auto* p = static_cast<player_module*>(user);
  // The comparison of cores drops events from a core other than the one this module plays now.
  if (!p || !p->background || !p->playwnd || !p->playwnd->core || p->playwnd->core != core) return;
  switch (event) {
    case YVP_EVENT_TAPPED:
      player_playwnd_on_click_event(p);
      break;
    case YVP_EVENT_END_OF_MEDIA:
      // The history is written before the next video starts, because
      // player_playwnd_play_next_video resets start_position and a new load clears finished.
      p->finished = 1;
      player_set_movie_info_to_history(p);
      player_playwnd_play_next_video(p);
      break;
    case YVP_EVENT_STATE_CHANGED:
      on_state_changed(p);
      break;
    default:
      break;
  }
}

// While first_load is not 0 a tap shows the controls and cannot hide them. After that it toggles
// them, and the first such tap stops the three-second timer and sets controls_touched, which keeps
// the playing state from starting it again.
int player_playwnd_on_click_event(player_module* p) {
  if (!p || !p->playwnd) return -1;
  if (p->playwnd->first_load != 0) return player_set_control_visible(p, 1);
  if (p->background && !p->background->controls_touched) {
    player_background_stop_3s_timer(p->background);
    p->background->controls_touched = 1;
  }
  if (p->playwnd->controls_visible) {
    player_set_control_visible(p, 0);
    if (p->background) player_background_remove_timer(p->background);
  } else {
    player_set_control_visible(p, 1);
    player_background_update_timer(p);
  }
  return 0;
}

// Judges the network by the gap between two bufferings. skip_next_buffering is used up by one
// call, even during the first load.
int player_change_to_buffer_state(player_module* p) {
  if (!p || !p->background || !p->playwnd) return -1;
  player_background_wnd* bg = p->background;
  if (bg->skip_next_buffering == 1) {
    bg->skip_next_buffering = 0;
    return 0;
  }
  const uint64_t now = player_outside().now_ms();
  if (p->playwnd->first_load != 0) return 0;
  if (bg->last_buffering_ms != 0) {
    // With the last buffering at 100,000 ms, one at 130,000 is 30,000 later and marks the network
    // slow; one at 170,000 does not. A stored time of 0 means there is nothing to compare with, so
    // that call only records the time.
    if (now - bg->last_buffering_ms <= 59'999) player_buffer_bar_set_net_slow(p, 1);
    bg->last_buffering_ms = now;
    player_playwnd_update_video_info(p);
    player_controlbar_update_force(p);
  } else {
    bg->last_buffering_ms = now;
  }
  return 0;
}

// Called at the end of a video. It goes on to the next part where there is one, and otherwise
// hides the controls and shows the end page.
int player_playwnd_play_next_video(player_module* p) {
  if (!p || !p->playwnd || !p->switch_wnd) return -1;
  player_switch_wnd* s = p->switch_wnd;
  player_endpage_wnd_show(p, 0);
  player_set_control_visible(p, 1);
  p->start_position = 0;
  const bool last_part = s->part_count == s->current_part + 1;
  if (p->kind == PLAYER_KIND_ONLINE) {
    // Parts and episodes count from 0, so 3 parts with current_part 2 is the last part. The last
    // part of an earlier episode falls through to player_play_next_part, which requests the next
    // episode.
    if (last_part && s->episode_count == s->episode_index + 1) {
      player_set_control_visible(p, 0);
      return player_endpage_wnd_show(p, 1);
    }
    return player_play_next_part(p);
  }
  if (p->kind == PLAYER_KIND_LOCAL) {
    if (last_part) {
      player_set_control_visible(p, 0);
      return player_endpage_wnd_show(p, 1);
    }
    uint32_t task = 0;
    local_module* l = local_of();
    if (!l || local_get_download_task_part_id_by_index(l, p->movie_id, s->current_part + 1, &task) != 0) return -1;
    return player_switch_wnd_setting_for_local(p, task, s->current_part + 1, s->part_count);
  }
  player_set_control_visible(p, 0);
  return player_endpage_wnd_show(p, 1);
}

// Gives one line for the open and one for each closing core, or an empty text when nothing is
// pending. It reads the cores in g_closing, so a core has to stay valid until its closed event
// removes it.
std::string player_describe_in_flight() {
  std::string text = g_open_counted ? "player open\n" : "";
  for (const yvp_player* core : g_closing) {
    char line[96];
    std::snprintf(line, sizeof line, "player core close: state %d closing %d\n", yvp_get_state(core), core->closing);
    text += line;
  }
  return text;
}
