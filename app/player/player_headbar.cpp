/*
 * Runs the player's head bar: elapsed and total time, the seek slider, and the return and save
 * buttons. One slider record is shared by the window and the progress widget; dragging stores a
 * position in it, both paint handlers show that position, and the release turns it into a second
 * for the core to seek to. A save click notes the playback state, pauses, and hands over to the
 * save flow, whose answer comes back through player_callback_save_add_task. Destruction frees the
 * head bar record at once while the window is still sliding out, so the widgets are first cut off
 * from the player.
 */
#include "app/player/player_headbar.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "app/core/app_module.h"
#include "app/core/app_module_scheduler.h"
#include "app/local/local.h"
#include "app/main_wnd/app_main_draw.h"
#include "app/player/player_bars_util.h"
#include "app/player/player_controlbar.h"
#include "player/yvp/yvp_core.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/eui/eui.h"
#include "toolkit/event/event.h"
#include "toolkit/resource/resource.h"
#include "toolkit/timer/timer.h"
#include "toolkit/widget/button.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"

namespace u = player_bars_util;

namespace {

constexpr int kHeadbarId = 111;
constexpr int kReturnId = 0;
constexpr int kProgressId = 101;
constexpr int kSaveId = 111;
constexpr int kProgressTimer = 2;
constexpr int kSaveTimer = 1;
// Timer handlers compare the event's value with their own id and answer 1 for a timer that is not
// theirs.
constexpr int kRemovalTimer = 60002;

// Each successful call also refreshes the information, so this is more than a getter. The result
// is null without a player, a registered call or a play window.
const yvp_video_info* fresh_info(player_module* player) {
  const auto& c = player_bars();
  return player && c.update_video_info ? c.update_video_info(player) : nullptr;
}

// 0 means the kind is unknown. Callers compare with 1, so an unknown kind is handled like a video
// that is not online.
uint32_t kind_of(player_module* player) {
  const auto& c = player_bars();
  return player && c.kind ? c.kind(player) : 0;
}

player_controlbar* controlbar_of(player_module* player) {
  const auto& c = player_bars();
  return player && c.controlbar ? c.controlbar(player) : nullptr;
}

player_headbar* headbar_of(player_module* player) {
  const auto& c = player_bars();
  return player && c.headbar ? c.headbar(player) : nullptr;
}

KX_RECT client(const WIDGET* w) { return {0, 0, w->width, w->height}; }

// The track is in the progress widget's own coordinates, and drag_x is clamped to the same range.
KX_RECT track_of(const WIDGET* progress) { return u::row_in("progress_track", progress); }

// Second under x on a track of the given duration.
uint32_t second_at(uint32_t duration, int32_t x, const KX_RECT& track) {
  const int64_t width = track.right - track.left;
  // A track without width would otherwise divide by zero below.
  if (width <= 0) return 0;
  // Duration times pixels can exceed 32 bits, hence the 64-bit product. With a duration of 7200, a
  // track 600 wide and x 150 past its left edge, the result is 7200 * 150 / 600 = 1800. An x left
  // of the track counts as 0; one beyond the right edge would pass the duration, so slider_moved
  // clamps it first.
  return static_cast<uint32_t>(static_cast<uint64_t>(duration) * static_cast<uint64_t>(std::max(0, x - track.left)) /
                               static_cast<uint64_t>(width));
}

// ---- head bar window ----

int paint_headbar(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  auto* slider = static_cast<player_slider_data*>(get_widget_data(w));
  const KX_RECT r = client(w);
  app_draw_resource(canvas, get_resource3("player_wnd", "headbar", "bg"), &r, 7);
  // While the bar slides out its player is gone: only the background.
  const yvp_video_info* info = slider ? fresh_info(slider->player) : nullptr;
  if (!info) return 0;
  uint32_t elapsed = info->position;
  // During a drag the elapsed time previews the second where a release would seek to, not the
  // playback position. Without a progress widget the empty track makes it 0.
  if (slider->dragging) {
    WIDGET* progress = get_sub_widget_by_id(w, kProgressId);
    KX_RECT track = progress ? track_of(progress) : KX_RECT{0, 0, 0, 0};
    elapsed = second_at(info->duration, slider->drag_x, track);
  }
  char text[32];
  int n = sizeof text;
  KX_RECT row = u::row_in("time_elapsed", w);
  if (player_convert_u32_to_time_string(elapsed, text, &n) == 0)
    app_draw_text(canvas, "12_white_right", text, &row, false);
  // The converter takes the buffer's capacity in n and overwrites it with the text length, so the
  // capacity must be set again before the second call.
  n = sizeof text;
  row = u::row_in("time_total", w);
  if (player_convert_u32_to_time_string(info->duration, text, &n) == 0)
    app_draw_text(canvas, "12_white_right", text, &row, false);
  return 0;
}

// Ends the slide-out that player_headbar_destroy began: the timer is removed first so that it acts
// once, then the window is closed and destroyed.
int on_headbar_timer(WIDGET* w, int, void* param, int*) {
  if (event_value_of(param) != kRemovalTimer) return 1;
  remove_timer(w, kRemovalTimer);
  WINDOW* window = as_window(w);
  if (window) {
    close_window(window);
    destroy_window(window);
  }
  return 0;
}

// ---- return button ----

int paint_return(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  const KX_RECT r = client(w);
  const char* state = test_widget_attribute(w, WIDGET_ATTR_PRESSED) ? "hover" : "normal";
  return app_draw_resource(canvas, get_resource4("player_wnd", "headbar", "return", state), &r, 7);
}

int on_return_click(WIDGET* w, int, void*, int*) {
  auto* player = static_cast<player_module*>(get_widget_data(w));
  const auto& c = player_bars();
  // player_headbar_destroy clears the button's data, so a click during the slide-out finds no
  // player and does nothing.
  if (player && c.call_to_leave_final) c.call_to_leave_final(player);
  return 0;
}

// ---- progress slider ----

int paint_progress(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  auto* slider = static_cast<player_slider_data*>(get_widget_data(w));
  if (!slider) return 0;
  const KX_RECT track = track_of(w);
  // With no player attached, as during the slide-out, both positions stay at the left edge and the
  // track is drawn empty.
  int32_t play_x = track.left, load_x = track.left;
  if (slider->player) player_controlbar_progressbar_cal_pos(slider->player, slider, &track, &play_x, &load_x);
  u::draw_track(canvas, track, load_x, play_x, slider->dragging != 0);
  return 0;
}

void slider_moved(WIDGET* w, player_slider_data* slider, int32_t x) {
  slider->drag_x = u::clamp(x, track_of(w));
  u::repaint(w);
  // The elapsed time is drawn by the head bar, not by this widget, and it follows drag_x, so the
  // parent needs a repaint as well.
  if (WIDGET* bar = get_parent_widget(w)) u::repaint(bar);
  if (slider->player) {
    u::refresh_controls(slider->player);
    // The bars must not hide in the middle of a drag; the release handler starts the timer again.
    u::autohide_stop(slider->player);
  }
}

int on_progress_press(WIDGET* w, int, void* param, int*) {
  auto* slider = static_cast<player_slider_data*>(get_widget_data(w));
  auto* m = static_cast<MOUSE_PARAM*>(param);
  if (!slider || !m) return 1;
  // The two flags serve different readers: dragging makes painting follow drag_x, while
  // drag_active lets the drag and release handlers act. A press alone already moves the slider to
  // the pressed point.
  slider->dragging = 1;
  slider->drag_active = 1;
  slider_moved(w, slider, m->x);
  return 0;
}

int on_progress_drag(WIDGET* w, int, void* param, int*) {
  auto* slider = static_cast<player_slider_data*>(get_widget_data(w));
  auto* m = static_cast<MOUSE_PARAM*>(param);
  // A drag without an accepted press before it is passed over.
  if (!slider || !m || !slider->drag_active) return 1;
  slider_moved(w, slider, m->x);
  return 0;
}

int on_progress_release(WIDGET* w, int, void*, int*) {
  auto* slider = static_cast<player_slider_data*>(get_widget_data(w));
  if (!slider || !slider->drag_active) return 1;
  // The flags are cleared before the player is tested, so a slider whose player has gone does not
  // stay in the dragging state.
  slider->dragging = 0;
  slider->drag_active = 0;
  player_module* player = slider->player;
  if (!player) return 0;
  const auto& c = player_bars();
  const yvp_video_info* info = fresh_info(player);
  const uint32_t target = info ? second_at(info->duration, slider->drag_x, track_of(w)) : 0;
  u::send(player, YVP_CMD_SEEK, static_cast<intptr_t>(target));
  // With dragging now 0, the slider would jump back to the old playback position until the seek
  // takes effect. The flag keeps it at drag_x, and it has to be set before the repaints below.
  player_controlbar_set_force_seek(controlbar_of(player), 1);
  if (kind_of(player) == 1) {
    if (c.buffer_bar_set_force_seek) c.buffer_bar_set_force_seek(player, 1);
    // The "no data" notice needs both conditions: nothing is arriving and the downloaded part ends
    // before the target. At rate 0 with 300 seconds downloaded, a seek to 900 raises it and a seek
    // to 200 does not.
    if (info && info->download_rate == 0 && info->downloaded_seconds < target && c.buffer_bar_set_no_data)
      c.buffer_bar_set_no_data(player, 1);
  }
  u::repaint(w);
  if (WIDGET* bar = get_parent_widget(w)) u::repaint(bar);
  u::refresh_controls(player);
  u::autohide_restart(player);
  if (c.background_skip_next_buffering) c.background_skip_next_buffering(player);
  if (c.report_drag_seek) c.report_drag_seek(player, target);
  return 0;
}

int on_progress_timer(WIDGET* w, int, void* param, int*) {
  if (event_value_of(param) != kProgressTimer) return 1;
  u::repaint(w);
  return 0;
}

int on_progress_destroy(WIDGET* w, int, void*, int*) {
  auto* slider = static_cast<player_slider_data*>(get_widget_data(w));
  set_widget_data(w, nullptr);
  // The head bar window holds the same record, so its pointer is cleared before the delete;
  // otherwise paint_headbar would read freed memory. It is cleared only if it still points to this
  // record.
  if (WIDGET* bar = get_parent_widget(w); bar && get_widget_data(bar) == slider) set_widget_data(bar, nullptr);
  delete slider;
  return 1;
}

// ---- save button ----

int paint_save(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  auto* player = static_cast<player_module*>(get_widget_data(w));
  player_headbar* h = headbar_of(player);
  const KX_RECT r = u::row_in("save_image", w);
  const char* face = "normal";
  // A video that is not online has nothing to download and gets the finished look. For an online
  // one, an existing task decides before the pressed state: status 0 to 2 shows "ing", a higher
  // one "success".
  if (!h || kind_of(player) != 1) {
    face = "success";
  } else if (h->task_exists) {
    face = h->task_status <= 2 ? "ing" : "success";
  } else if (test_widget_attribute(w, WIDGET_ATTR_PRESSED)) {
    face = "normal_hover";
  }
  return app_draw_resource(canvas, get_resource4("player_wnd", "headbar", "download", face), &r, 7);
}

void refresh_save(player_module* player, player_headbar* h) {
  player_get_local_download_status(player, h);
  // Once a task exists the button is disabled, which prevents a second save of the same episode.
  // Nothing here enables it again if the task later disappears.
  if (h->task_exists && h->save_btn && is_widget_enable(h->save_btn)) set_widget_enable(h->save_btn, 0);
  u::repaint(h->save_btn);
}

int on_save_timer(WIDGET* w, int, void* param, int*) {
  if (event_value_of(param) != kSaveTimer) return 1;
  auto* player = static_cast<player_module*>(get_widget_data(w));
  player_headbar* h = headbar_of(player);
  // The head bar is looked up afresh through the player, and the comparison makes sure the button
  // belongs to the current one.
  if (h && h->save_btn == w) refresh_save(player, h);
  return 0;
}

int on_save_click(WIDGET* w, int, void*, int*) {
  if (auto* player = static_cast<player_module*>(get_widget_data(w))) player_headbar_save_btn_click(player);
  return 0;
}

// Answers 0 when the scheduler, the local module or the task is missing, and then leaves status
// and percent untouched.
int local_task_state_default(uint32_t movie_id, uint32_t episode_index, uint32_t* status, uint32_t* percent) {
  app_module_scheduler* s = nullptr;
  local_module* local = nullptr;
  if (app_module_get_module_scheduler(&s) != 0 || !s || app_module_scheduler_get_local(s, &local) != 0 || !local)
    return 0;
  uint32_t id = 0;
  if (local_is_download_task_exist_ex(local, movie_id, episode_index, &id) != 1) return 0;
  // Negative results are error answers; they are stored as 0, since a cast to unsigned would turn
  // them into huge values.
  const int st = local_get_download_task_status(local, id);
  const int pc = local_get_download_task_percent(local, id);
  *status = st < 0 ? 0 : static_cast<uint32_t>(st);
  *percent = pc < 0 ? 0 : static_cast<uint32_t>(pc);
  return 1;
}

}  // namespace

// ---- interface ----

player_headbar* player_headbar_create(player_module* player) {
  KX_RECT r{};
  if (!player || !u::row("headbar", &r)) return nullptr;
  auto* h = new (std::nothrow) player_headbar{};
  auto* slider = new (std::nothrow) player_slider_data{};
  // The window is attempted only when both records were allocated, so a failure leaves nothing
  // behind but the two deletes below.
  WINDOW* window = h && slider ? create_window(kHeadbarId, &r, 0, 0) : nullptr;
  if (!window) {
    delete h;
    delete slider;
    return nullptr;
  }
  h->window = window;
  h->player = player;
  WIDGET* bar = &window->widget;
  set_widget_render_handler(bar, paint_headbar);
  connect_event(bar, EVENT_TIMER, nullptr, on_headbar_timer, 0);
  set_widget_animation(bar, 5, 0.8f, 0);

  KX_RECT rr = u::row_in("headbar_return", bar);
  if (WIDGET* ret = create_button(kReturnId, bar, &rr, 1, 0, "")) {
    set_widget_data(ret, player);
    set_widget_render_handler(ret, paint_return);
    connect_event(ret, EVENT_LCLICK, nullptr, on_return_click, 0);
  }

  rr = u::row_in("progress", bar);
  WIDGET* progress = create_widget(kProgressId, bar, &rr, 1, 0, WIDGET_TYPE_PLAIN);
  // The bar goes on without a slider. The record has no widget to own it in that case and is freed
  // here; the window's data stays null, so paint_headbar draws just the background.
  if (!progress) {
    delete slider;
  } else {
    const KX_RECT track = track_of(progress);
    slider->track_width = track.right - track.left;
    slider->player = player;
    h->slider = slider;
    h->progress = progress;
    set_widget_data(progress, slider);
    // The window only borrows the record. The progress widget owns it, and its destroy handler is
    // the one that deletes it.
    set_widget_data(bar, slider);
    set_widget_render_handler(progress, paint_progress);
    set_widget_can_drag(progress, 1);
    connect_event(progress, EVENT_LBUTTON_DOWN, nullptr, on_progress_press, 0);
    connect_event(progress, EVENT_DRAG, nullptr, on_progress_drag, 0);
    connect_event(progress, EVENT_LBUTTON_UP, nullptr, on_progress_release, 0);
    connect_event(progress, EVENT_DESTROY, nullptr, on_progress_destroy, 0);
    connect_event(progress, EVENT_TIMER, nullptr, on_progress_timer, 0);
    // Playback advances without any input, so a periodic repaint is what moves the slider.
    add_timer(progress, kProgressTimer, 1000);
  }

  rr = u::row_in("save_btn", bar);
  const bool online = kind_of(player) == 1;
  if (WIDGET* save = create_button(kSaveId, bar, &rr, online ? 0 : 1, 0, "")) {
    h->save_btn = save;
    set_widget_data(save, player);
    set_widget_render_handler(save, paint_save);
    // Only an online video can be saved. Its button gets a timer that polls for a download task;
    // for other kinds the button is disabled and has no handlers besides painting.
    if (online) {
      connect_event(save, EVENT_LCLICK, nullptr, on_save_click, 0);
      connect_event(save, EVENT_TIMER, nullptr, on_save_timer, 0);
      add_timer(save, kSaveTimer, 1000);
    } else {
      set_widget_enable(save, 0);
    }
  }
  return h;
}

// A null title or subtitle keeps the text already stored; an empty string replaces it. Longer
// texts are cut to the field. Both are used later to name a saved download.
int player_headbar_set_text(player_headbar* headbar, const char* title, const char* subtitle) {
  if (!headbar) return -1;
  if (title) app_copy_cut_utf8(headbar->title, sizeof headbar->title, title);
  if (subtitle) app_copy_cut_utf8(headbar->subtitle, sizeof headbar->subtitle, subtitle);
  u::repaint(headbar->window ? &headbar->window->widget : nullptr);
  return 0;
}

int player_headbar_set_visible(player_headbar* headbar, int visible) {
  if (!headbar || !headbar->window) return -1;
  return show_window(headbar->window, visible ? 1 : 0);
}

int player_headbar_set_save_btn_enable(player_headbar* headbar, int enable) {
  if (!headbar || !headbar->save_btn) return -1;
  // Only the exact value 1 shows and enables the button; any other value hides and disables it
  // together. The bar behind it is repainted too, as the area the button covers changes.
  set_widget_visible(headbar->save_btn, enable == 1 ? 1 : 0);
  set_widget_enable(headbar->save_btn, enable == 1 ? 1 : 0);
  u::repaint(headbar->save_btn);
  u::repaint(headbar->window ? &headbar->window->widget : nullptr);
  return 0;
}

// The record is gone when this returns, although the window lives on until the removal timer
// fires. Callers must drop their pointer at once.
int player_headbar_destroy(player_headbar* headbar) {
  if (!headbar) return -1;
  WIDGET* bar = headbar->window ? &headbar->window->widget : nullptr;
  if (bar && is_widget_valid(bar)) {
    // What is drawn or timed while the bar slides out must not reach the
    // record freed below or the player's windows.
    if (headbar->slider) headbar->slider->player = nullptr;
    // Both periodic timers stop here, since the work they do depends on the player or on the
    // record about to be freed.
    if (headbar->progress && is_widget_valid(headbar->progress)) remove_timer(headbar->progress, kProgressTimer);
    if (headbar->save_btn && is_widget_valid(headbar->save_btn)) {
      remove_timer(headbar->save_btn, kSaveTimer);
      set_widget_data(headbar->save_btn, nullptr);
    }
    if (WIDGET* ret = get_sub_widget_by_id(bar, kReturnId)) set_widget_data(ret, nullptr);
    // This timer is what finally removes the window; on_headbar_timer handles it. It needs nothing
    // from the head bar record, only the window itself.
    add_timer(bar, kRemovalTimer, 1000);
    set_widget_animation(bar, 6, 0.5f, 1);
  }
  delete headbar;
  return 0;
}

int player_get_local_download_status(player_module* player, player_headbar* headbar) {
  if (!headbar) return -1;
  const auto& c = player_bars();
  // Cleared first, so a missing movie or a failed lookup reads as "no task". Status and percent
  // may then hold values from an earlier call and count only while task_exists is 1.
  headbar->task_exists = 0;
  if (!player || !c.has_movie || !c.has_movie(player)) return 0;
  uint32_t status = 0, percent = 0;
  // A registered query takes precedence over asking the running local module.
  auto query = c.local_task_state ? c.local_task_state : local_task_state_default;
  const uint32_t movie = c.movie_id ? c.movie_id(player) : 0;
  const uint32_t episode = c.episode_index ? c.episode_index(player) : 0;
  if (query(movie, episode, &status, &percent) == 1) {
    headbar->task_exists = 1;
    headbar->task_status = status;
    headbar->download_percent = percent;
  }
  return 0;
}

int player_headbar_save_btn_click(player_module* player) {
  const auto& c = player_bars();
  player_headbar* h = headbar_of(player);
  if (!h) return -1;
  // The state is asked for again because the last timer poll may be out of date. If a task has
  // appeared meanwhile, the click only repaints the button and playback is not paused.
  player_get_local_download_status(player, h);
  if (h->task_exists) {
    u::repaint(h->save_btn);
  } else {
    uint32_t* before = c.state_before_save ? c.state_before_save(player) : nullptr;
    uint32_t* saving = c.save_in_progress ? c.save_in_progress(player) : nullptr;
    // The state has to be noted before the pause command, which would change it. Without a core,
    // -1 is stored as a large unsigned value that does not match the playing state.
    if (before) *before = static_cast<uint32_t>(u::core_state(player));
    if (saving) *saving = 1;
    u::send(player, YVP_CMD_PAUSE, 0);
    char title[1024];
    // Title and subtitle are joined with a space, then cut to the buffer, so an overlong name
    // loses its end.
    const std::string full = std::string(h->title) + " " + h->subtitle;
    app_copy_cut_utf8(title, sizeof title, full.c_str());
    const uint32_t movie = c.movie_id ? c.movie_id(player) : 0;
    const uint32_t episode = c.episode_index ? c.episode_index(player) : 0;
    // A running flow always answers through the callback; one that cannot
    // start is answered here, so that playback goes on.
    const int rc = c.save_add_download_task(title, h->save_btn, movie, static_cast<int>(episode), nullptr, h->save_btn,
                                            1, player_callback_save_add_task);
    if (rc != 0) player_callback_save_add_task(h->save_btn, rc, 1);
  }
  u::autohide_restart(player);
  return 0;
}

int player_callback_save_add_task(WIDGET* notify, int, int mode) {
  // The flow may answer after the button is gone, so the widget is checked before its data is
  // read. Its data is also null once the head bar is being destroyed.
  player_module* player = notify && is_widget_valid(notify) ? static_cast<player_module*>(get_widget_data(notify)) : nullptr;
  const auto& c = player_bars();
  if (mode == 1) {
    if (!player) return 0;
    uint32_t* before = c.state_before_save ? c.state_before_save(player) : nullptr;
    uint32_t* saving = c.save_in_progress ? c.save_in_progress(player) : nullptr;
    if ((before && *before == YVP_STATE_PLAYING) || (saving && *saving == 1)) {
      u::send(player, YVP_CMD_PLAY, 0);
      if (saving) *saving = 0;
    }
    return 0;
  }
  // Switching modules does not use the player, so this mode works even when the button no longer
  // exists. A registered switch call is preferred to the running scheduler.
  if (mode == 2) {
    if (c.scheduler_switch) {
      c.scheduler_switch(4, 3);
    } else {
      app_module_scheduler* s = nullptr;
      if (app_module_get_module_scheduler(&s) == 0 && s) app_module_scheduler_switch(s, 4, 3, nullptr, nullptr, 0, 2);
    }
    return 2;
  }
  return 0;
}

// On entry length holds the buffer's capacity, on success the number of characters without the
// terminator. 3725 seconds give "01:02:05" and a length of 8. Returns -1 for unusable arguments
// and 1 when the text does not fit.
int player_convert_u32_to_time_string(uint32_t seconds, char* buffer, int* length) {
  if (!buffer || !length || *length <= 0) return -1;
  char text[32];
  // Hours are not limited to two digits: the largest 32-bit value has seven, which still fits in
  // text.
  const int n = std::snprintf(text, sizeof text, "%02u:%02u:%02u", seconds / 3600, seconds / 60 % 60, seconds % 60);
  // The terminator needs a byte too, so eight characters require a capacity of at least 9. A
  // shorter buffer gets an empty string instead of a cut time.
  if (n >= *length) {
    buffer[0] = '\0';
    *length = 0;
    return 1;
  }
  std::memcpy(buffer, text, static_cast<size_t>(n) + 1);
  *length = n;
  return 0;
}

// Draws fixed-width ends with the middle stretched between them. With ends 5 wide, a rectangle of
// 40 is split into 5, 30 and 5. At 8 the left end takes 5, the remaining 3 cannot hold the right
// end and go to the middle. At 3 neither end fits and the middle fills it all.
int player_blend_fill_horizontal_canvas(CANVAS* canvas, const KX_RECT* rect, RESOURCE* left, RESOURCE* middle,
                                        RESOURCE* right, int blend_mode) {
  if (!canvas || !rect) return -1;
  // A missing image measures 0, so its share of the width goes to the middle piece.
  const int32_t lw = u::image_size(left).x, rw = u::image_size(right).x;
  int32_t x = rect->left, room = rect->right - rect->left;
  if (room > 0 && room >= lw) {
    const KX_RECT r{x, rect->top, x + lw, rect->bottom};
    app_draw_resource(canvas, left, &r, blend_mode);
    x += lw;
    room -= lw;
  }
  const int32_t mid = room >= rw ? room - rw : room;
  if (mid > 0) {
    const KX_RECT r{x, rect->top, x + mid, rect->bottom};
    app_draw_resource(canvas, middle, &r, blend_mode);
    room -= mid;
  }
  if (room > 0 && room >= rw) {
    const KX_RECT r{rect->right - rw, rect->top, rect->right, rect->bottom};
    app_draw_resource(canvas, right, &r, blend_mode);
  }
  return 0;
}

// Turns seconds into x positions on the track. With a left edge of 20, a width of 600 and a
// duration of 7200, position 1800 gives 20 + 1800 * 600 / 7200 = 170, and 3600 downloaded seconds
// give a load_x of 320.
int player_controlbar_progressbar_cal_pos(player_module* player, const player_slider_data* slider, const KX_RECT* track,
                                          int32_t* play_x, int32_t* load_x) {
  if (!track || !play_x || !load_x) return -1;
  // Held in 64 bits so that seconds times width cannot overflow before the division.
  const int64_t width = track->right - track->left;
  const yvp_video_info* info = fresh_info(player);
  const uint32_t duration = info ? info->duration : 0;
  const player_controlbar* cb = controlbar_of(player);
  // The dragged place wins during a drag and, after the release, for as long as force_seek is 1.
  if (slider && (slider->dragging || (cb && cb->force_seek == 1))) {
    *play_x = slider->drag_x;
  } else if (!info || duration == 0) {
    *play_x = track->left;
  } else if (info->position > duration) {
    *play_x = 0;
  } else {
    *play_x = track->left + static_cast<int32_t>(static_cast<int64_t>(info->position) * width / duration);
  }
  // Anything but an online video counts as fully loaded, so its load bar spans the whole track. An
  // online one with no known size or duration starts with an empty load bar, which also keeps the
  // division below from meeting a zero duration.
  if (kind_of(player) != 1) {
    *load_x = track->right;
  } else if (!info || info->file_size == 0 || duration == 0) {
    *load_x = track->left;
  } else {
    const uint64_t key = info->downloaded_seconds > duration ? 0 : info->downloaded_seconds;
    *load_x = track->left + static_cast<int32_t>(static_cast<int64_t>(key) * width / duration);
  }
  return 0;
}
