/*
 * Drives the process-wide library and turns its state changes into core states, application events
 * and errors. Commands check the core state and call the library through a replaceable table; the
 * library answers with a state notification, which is posted to the play window when it arrives on
 * another thread and is mapped on the UI thread. A load over a loaded media closes that one first
 * and opens the stored request once the library reports idle. An ordinary close of the player also
 * ends at that idle notification, while the shut-down close waits for idle itself.
 */
#include "player/yvp/yvp_core.h"

#include <malloc.h>

#include <chrono>
#include <cstring>
#include <new>

#include "evm/build_em/ev_task_manager.h"
#include "player/yvp/yvp_playwnd.h"
#include "runtime/common/mempool.h"
#include "toolkit/eui/eui_thread.h"
#include "toolkit/event/event.h"
#include "toolkit/ios_interface/es2_renderer.h"
#include "toolkit/ios_interface/paths.h"

namespace {

constexpr const char* kVolumeKey = "yvp.volume";

// Filled by position, so the order must match the fields of yvp_ura_calls. Neighbours with the
// same signature, such as ura_play and ura_pause, would compile just as well if swapped.
const yvp_ura_calls kRealUra{
    ura_init,
    ura_load,
    ura_load_by_movie_info,
    ura_load_by_cid,
    ura_close,
    ura_play,
    ura_pause,
    ura_seek,
    ura_set_state_change_callback_function,
    ura_set_render_callback_function,
    ura_clear_all_render_callback_function,
    ura_set_transloading_notify_func,
    ura_get_play_pos_by_second,
    ura_get_file_len_by_second,
    ura_get_video_width,
    ura_get_video_height,
    ura_get_audio_sample_rate,
    ura_get_audio_num_of_channels,
    ura_get_file_size,
    ura_get_download_rate_by_kbits_per_sec,
    ura_get_buffered_percents,
    ura_get_downloaded_keytimes_by_sec,
    ura_get_video_data,
    ura_get_audio_data,
    ura_show_still_picture,
};
// Atomic because the render handlers read it on the library's threads. Only the pointer is kept,
// so a table handed in by a test must outlive its use.
std::atomic<const yvp_ura_calls*> g_ura{&kRealUra};

const yvp_settings_calls kRealSettings{evm_settings_get_int_item, evm_settings_set_int_item};
std::atomic<const yvp_settings_calls*> g_settings{&kRealSettings};

std::atomic<yvp_video_logo_function> g_logo{nullptr};

void raise_event(yvp_player* p, int event) {
  if (p->event_callback) p->event_callback(event, p, p->event_user);
}

void raise_error(yvp_player* p, int error) {
  if (p->error_callback) p->error_callback(p, error, p->error_user);
}

// The state is stored before the event goes out, so a callback that calls yvp_get_state sees the
// new one. The event is raised even when the state has not changed.
void set_state(yvp_player* p, int state) {
  p->state = state;
  raise_event(p, YVP_EVENT_STATE_CHANGED);
}

bool on_ui_thread(const yvp_player* p) { return pthread_equal(pthread_self(), p->ui_thread) != 0; }

void free_record(void* record) { kx_free(record); }

// Hands a record to the play window's queue; the record goes with the event.
template <typename Record>
void post_record(yvp_player* p, int id, const Record& value) {
  // Record must be a plain struct: it is assigned into raw memory and released by free_record
  // without a destructor.
  Record* record = nullptr;
  if (kx_malloc(sizeof(Record), &record) != 0 || !record) return;  // dropped
  *record = value;
  EVENT* e = create_event(&p->video_window->widget, id, record, free_record);
  // No event owns the record yet, so it is freed by hand. Once the event exists, destroying the
  // event frees the record too.
  if (!e) {
    kx_free(record);
    return;
  }
  if (post_event(e) != 0) destroy_event(e);
}

// Opens whatever the last LOAD stored in the player; reload is true only when the idle
// notification asks. A non-zero download_task_id travels with the URL in a movie info record.
int open_stored(yvp_player* p, bool reload) {
  const yvp_ura_calls& ura = yvp_ura();
  if (reload && p->cid_flag) return ura.load_by_cid(p->url);
  if (p->download_task_id != 0) {
    ura_movie_info info{};
    std::memcpy(info.url, p->url, sizeof info.url);
    info.url[sizeof info.url - 1] = 0;
    info.task_id = p->download_task_id;
    return ura.load_by_movie_info(&info);
  }
  return ura.load(p->url);
}

void free_player(yvp_player* p) {
  // The object was built by placement new in kx_malloc memory, so its mutexes and condition
  // variable need the destructor run by hand before the memory goes back.
  p->~yvp_player();
  kx_free(p);
}

// The close has completed: nothing of the player is used after this.
void finish_destroy(yvp_player* p) {
  // The render callbacks are dropped before the window and the audio service they use are
  // destroyed.
  yvp_ura().clear_all_render_callback_function();
  yvp_close_play_wnd(p->video_window);
  p->video_window = nullptr;
  {
    // The audio render and flush handlers use audio_service under this lock, so neither can be in
    // the middle of a call on the service while it is destroyed.
    std::lock_guard<std::mutex> lock(p->audio_mu);
    destroy_audio_service(p->audio_service);
    p->audio_service = nullptr;
  }
  // The player's last event: p is still valid inside the callback, but its window and audio
  // service are already null, and its memory goes once the callback returns.
  raise_event(p, YVP_EVENT_CLOSED);
  free_player(p);
#ifdef __GLIBC__
  // The media's threads (decoder, codec and render threads) freed their
  // memory into arenas of their own, which glibc keeps mapped: without this
  // every open and leave leaves the process a little larger.
  malloc_trim(0);
#endif
}

void map_prepared(yvp_player* p) {
  const yvp_ura_calls& ura = yvp_ura();
  int height = 0, width = 0;
  ura.get_video_height(&height);
  ura.get_video_width(&width);
  const KX_RECT source{0, 0, width, height};
  set_window_video_rect(p->video_window, &p->video_rect, &source);
  if (yvp_video_logo_function logo = g_logo.load()) logo(p);
  // The picture placed, the media shows its first picture: one held
  // prepared (the screen locked, a warning open) draws nothing else until it
  // plays, and the window would keep whatever it showed before.
  if (ura.show_still_picture) ura.show_still_picture();
  set_state(p, YVP_STATE_PREPARED);
  p->prepared_once = 1;
  int rate = 0, channels = 0;
  ura.get_audio_sample_rate(&rate);
  ura.get_audio_num_of_channels(&channels);
  // The service was created before the media's rate and channel count were known; it gets them
  // here, with the volume kept in the player.
  set_audio_service_samplerate(p->audio_service, rate);
  set_audio_service_channels(p->audio_service, channels);
  set_audio_service_volume(p->audio_service, p->volume);
}

// false when the player was freed.
bool map_state(yvp_player* p, int old_state, int new_state) {
  switch (new_state) {
    case URA_STATE_PREPARED: map_prepared(p); break;
    case URA_STATE_PLAYING: set_state(p, YVP_STATE_PLAYING); break;
    case URA_STATE_PAUSED: set_state(p, YVP_STATE_PAUSED); break;
    case URA_STATE_BUFFERING:
      // Saved before set_state overwrites it: a stall while playing leaves old_state at PLAYING
      // and state at BUFFERING.
      p->old_state = p->state;
      set_state(p, YVP_STATE_BUFFERING);
      break;
    case URA_STATE_CLOSING: set_state(p, YVP_STATE_FINISHED); break;
    case URA_STATE_IDLE:
      // Only the step from CLOSING to IDLE ends a close. With destroy set, p is gone after
      // finish_destroy, so the function must return before the URL check below reads it.
      if (old_state == URA_STATE_CLOSING) {
        p->closing = 0;
        p->rendered.store(0);
        if (p->destroy) {
          finish_destroy(p);
          return false;
        }
        raise_event(p, YVP_EVENT_MEDIA_CLOSED);
      }
      // This is how a LOAD made over another media takes effect. With A loaded, LOAD B stores B's
      // URL and closes A; the idle step then finds B here and opens it.
      if (p->url[0] != 0) {
        p->loaded = 1;
        p->rendered.store(0);
        set_state(p, YVP_STATE_OPENING);
        open_stored(p, true);
      }
      break;
    // FINISHING and SEEKING leave the core state as it is.
    default: break;
  }
  return true;
}

}  // namespace

const yvp_ura_calls& yvp_ura() { return *g_ura.load(); }

void yvp_set_ura_calls_for_test(const yvp_ura_calls* calls) { g_ura.store(calls ? calls : &kRealUra); }

void yvp_set_settings_calls_for_test(const yvp_settings_calls* calls) {
  g_settings.store(calls ? calls : &kRealSettings);
}

void yvp_set_video_logo_function(yvp_video_logo_function function) { g_logo.store(function); }

// The frame type and colour calls go straight to the library; only init goes through the call
// table, so a test table replaces that one alone.
int yvp_init() {
  ura_set_video_frame_type();
  eui_set_video_frame_type_query(ura_get_video_frame_type);
  eui_set_video_colour_query(ura_get_video_colour);
  yvp_ura().init(get_temporary_path());
  return 0;
}

yvp_player* yvp_create_player(const KX_RECT* rect) {
  yvp_player* p = nullptr;
  if (kx_malloc(sizeof(yvp_player), &p) != 0 || !p) return nullptr;
  std::memset(static_cast<void*>(p), 0, sizeof *p);
  new (p) yvp_player();
  // Must come before yvp_create_play_wnd, which reads video_rect to place the window. A null rect
  // leaves it all zero.
  if (rect) p->video_rect = *rect;
  p->video_window = yvp_create_play_wnd(p);
  if (!p->video_window) {
    free_player(p);
    return nullptr;
  }
  // A state notification is compared with ui_thread and posted to video_window, so both are set
  // before the state callbacks are registered below.
  p->ui_thread = eui_get_thread_id();
  p->volume = 100;
  int32_t volume = 100;
  // A stored value outside 0 to 100 is ignored: 130 leaves the default of 100, while 40 is taken.
  if (g_settings.load()->get_int_item(kVolumeKey, &volume) == 0 && volume >= 0 && volume <= 100) p->volume = volume;

  const yvp_ura_calls& ura = yvp_ura();
  for (int state : {URA_STATE_IDLE, URA_STATE_PREPARED, URA_STATE_PLAYING, URA_STATE_PAUSED, URA_STATE_BUFFERING,
                    URA_STATE_FINISHING, URA_STATE_CLOSING, URA_STATE_SEEKING}) {
    ura.set_state_change_callback_function(state, yvp_on_ura_state_change, p);
  }
  const struct {
    int id;
    ura_render_callback handler;
  } renders[] = {
      {URA_RENDER_VIDEO_OPEN, yvp_video_open_handler},   {URA_RENDER_VIDEO_CLOSE, yvp_video_close_handler},
      {URA_RENDER_VIDEO, yvp_video_render_handler},      {URA_RENDER_AUDIO_OPEN, yvp_audio_open_handler},
      {URA_RENDER_AUDIO_CLOSE, yvp_audio_close_handler}, {URA_RENDER_AUDIO, yvp_audio_render_handler},
      {URA_RENDER_AUDIO_FLUSH, yvp_audio_flush_handler},
  };
  for (const auto& r : renders) ura.set_render_callback_function(r.id, r.handler, p);
  ura.set_transloading_notify_func(yvp_on_transloading_notify, p);

  p->audio_service = create_audio_service(0, 0, 16);
  if (!p->audio_service) {
    ura.clear_all_render_callback_function();
    yvp_close_play_wnd(p->video_window);
    free_player(p);
    return nullptr;
  }
  return p;
}

int yvp_set_event_notify_callback(yvp_player* p, yvp_event_notify_callback callback, void* user) {
  p->event_callback = callback;
  p->event_user = user;
  return 0;
}

int yvp_set_error_notify_callback(yvp_player* p, yvp_error_notify_callback callback, void* user) {
  p->error_callback = callback;
  p->error_user = user;
  return 0;
}

// Returns -1 for a command the present state does not allow, otherwise the library's answer or 0.
// An unknown command also gives 0.
int yvp_send_cmd(yvp_player* p, int command, intptr_t argument) {
  const yvp_ura_calls& ura = yvp_ura();
  switch (command) {
    case YVP_CMD_LOAD: {
      const auto* record = reinterpret_cast<const yvp_load_record*>(argument);
      if (!record) return -1;
      p->cid_flag = record->cid_flag;
      std::memcpy(p->url, record->url, sizeof p->url);
      p->url[sizeof p->url - 1] = 0;
      std::memcpy(p->extra, record->extra, sizeof p->extra);
      p->extra[sizeof p->extra - 1] = 0;
      p->download_task_id = record->download_task_id;
      // A close is still under way, so the request is only stored and 1 is returned; the idle
      // notification opens it. A further LOAD before then overwrites it, so the latest one wins.
      if (p->closing) return 1;
      if (p->loaded) {
        p->closing = 1;
        return ura.close();
      }
      set_state(p, YVP_STATE_OPENING);
      const int r = open_stored(p, false);
      // On failure loaded stays 0, so the next LOAD opens directly instead of closing first.
      if (r != 0) return r;
      p->loaded = 1;
      return 0;
    }
    case YVP_CMD_PLAY:
      // While buffering, old_state is what the player was doing before the stall, so PLAY changes
      // it to PLAYING and still calls the library. PAUSE below mirrors this.
      if (p->state == YVP_STATE_BUFFERING) {
        p->old_state = YVP_STATE_PLAYING;
      } else if (p->state != YVP_STATE_PREPARED && p->state != YVP_STATE_PAUSED) {
        return -1;
      }
      return ura.play();
    case YVP_CMD_PAUSE:
      if (p->state == YVP_STATE_BUFFERING) {
        p->old_state = YVP_STATE_PAUSED;
      } else if (p->state != YVP_STATE_PLAYING) {
        return -1;
      }
      return ura.pause();
    case YVP_CMD_SEEK:
      // Relies on the order of the state numbers: 1 to 4, BUFFERING to PAUSED, may seek, while
      // OPENING, ERROR and FINISHED are refused.
      if (p->state < YVP_STATE_BUFFERING || p->state > YVP_STATE_PAUSED) return -1;
      return ura.seek(static_cast<int64_t>(argument));
    case YVP_CMD_VOLUME:
      p->volume = static_cast<int>(argument);
      set_audio_service_volume(p->audio_service, p->volume);
      return 0;
    case YVP_CMD_MUTE:
      // p->volume is left alone when muting, so any argument other than 1 brings the earlier
      // loudness back.
      set_audio_service_volume(p->audio_service, argument == 1 ? 0 : p->volume);
      p->mute = argument == 1 ? 1 : 0;
      return 0;
    default: return 0;
  }
}

// Normally returns before the player is freed: closing and destroy are set before the library is
// called, and the idle notification then runs finish_destroy. The caller must not use p after this
// call except in the callbacks still to come.
int yvp_close_player(yvp_player* p) {
  g_settings.load()->set_int_item(kVolumeKey, p->volume);
  p->closing = 1;
  p->destroy = 1;
  close_window(p->video_window);
  const int r = yvp_ura().close();
  if (r == 1) {
    // Nothing to close in the library (idle after a failed open, say): no
    // idle notification will come, so complete the close as that
    // notification would, on the UI thread once this call has returned.
    const yvp_state_change_record done{URA_STATE_CLOSING, URA_STATE_IDLE, p, 0};
    yvp_state_change_record* record = nullptr;
    if (kx_malloc(sizeof done, &record) == 0 && record) {
      *record = done;
      EVENT* e = create_event(&p->video_window->widget, YVP_EVENT_URA_STATE_CHANGE, record, free_record);
      if (!e) kx_free(record);
      if (e && post_event(e) == 0) return r;
      if (e) destroy_event(e);
    }
    // No way to defer it: complete it now rather than leak the player.
    p->closing = 0;
    finish_destroy(p);
  }
  return r;
}

int yvp_close_player_now(yvp_player* p, int timeout_ms) {
  if (!p) return -1;
  // Set before the library is asked to close, so that the idle notification signals idle_cv
  // instead of being posted to a UI thread that will not dispatch it.
  p->closing_now.store(1);
  g_settings.load()->set_int_item(kVolumeKey, p->volume);
  p->closing = 1;
  p->destroy = 1;
  close_window(p->video_window);
  if (yvp_ura().close() != 1) {
    // The library answers idle from its own thread once its render threads
    // are joined; nothing of the window may be freed before that.
    std::unique_lock<std::mutex> lock(p->idle_mu);
    // The predicate covers an idle that came before the wait began. After a time-out the library
    // may still be using the player, so nothing is freed.
    if (!p->idle_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [p] { return p->idle; })) return -1;
  }
  p->closing = 0;
  finish_destroy(p);
  return 0;
}

int yvp_set_visible(yvp_player* p, int visible) { return set_window_visible(p->video_window, visible); }
int yvp_get_state(const yvp_player* p) { return p->state; }
int yvp_get_old_state(const yvp_player* p) { return p->old_state; }
WINDOW* yvp_get_video_window(const yvp_player* p) { return p->video_window; }

int yvp_get_video_info(yvp_player* p, yvp_video_info* info) {
  // Carried across the memset because another function fills this field, so the caller must have
  // initialised it.
  const uint64_t downloaded = info->downloaded_seconds;
  std::memset(info, 0, sizeof *info);
  info->downloaded_seconds = downloaded;
  std::memcpy(info->url, p->url, sizeof info->url);
  const yvp_ura_calls& ura = yvp_ura();
  // Zeroed first, so a getter that writes nothing leaves 0 in the result.
  int64_t duration = 0, position = 0, size = 0;
  uint32_t rate = 0;
  int percent = 0, height = 0, width = 0;
  ura.get_file_len_by_second(&duration);
  ura.get_play_pos_by_second(&position);
  ura.get_download_rate_by_kbits_per_sec(&rate);
  ura.get_buffered_percents(&percent);
  ura.get_file_size(&size);
  ura.get_video_height(&height);
  ura.get_video_width(&width);
  info->duration = static_cast<uint32_t>(duration);
  info->position = static_cast<uint32_t>(position);
  info->download_rate = rate;
  info->buffered_percent = static_cast<uint32_t>(percent);
  info->file_size = static_cast<uint64_t>(size);
  info->video_height = static_cast<uint32_t>(height);
  info->video_width = static_cast<uint32_t>(width);
  return 0;
}

int yvp_get_downloaded_keytimes_by_sec(yvp_player*, yvp_video_info* info) {
  int64_t seconds = 0;
  yvp_ura().get_downloaded_keytimes_by_sec(&seconds);
  info->downloaded_seconds = static_cast<uint64_t>(seconds);
  return 0;
}

void yvp_get_error_msg(int code, char* out) {
  // GBK.
  const char* text;
  switch (code) {
    case YVP_ERROR_DOWNLOAD: text = "\xCF\xC2\xD4\xD8\xCA\xA7\xB0\xDC"; break;
    case YVP_ERROR_OPEN: text = "\xB4\xF2\xBF\xAA\xCE\xC4\xBC\xFE\xCA\xA7\xB0\xDC"; break;
    case YVP_ERROR_DISK_FULL: text = "\xB4\xC5\xC5\xCC\xBF\xD5\xBC\xE4\xB2\xBB\xD7\xE3"; break;
    case YVP_ERROR_TRANSCODE: text = "\xB7\xFE\xCE\xF1\xC6\xF7\xD7\xAA\xC2\xEB\xCA\xA7\xB0\xDC"; break;
    default: text = "\xCE\xB4\xD6\xAA\xB4\xED\xCE\xF3"; break;
  }
  // The longest text, the transcode one, is 14 bytes, which with its terminator fills the 15 bytes
  // asked of out.
  std::memcpy(out, text, std::strlen(text) + 1);
}

void yvp_on_ura_state_change(int old_state, int new_state, void* user, int error) {
  auto* p = static_cast<yvp_player*>(user);
  if (!p) return;
  if (p->closing_now.load()) {
    if (old_state == URA_STATE_CLOSING && new_state == URA_STATE_IDLE) {
      std::lock_guard<std::mutex> lock(p->idle_mu);
      p->idle = true;
      // Notified with the lock still held: the waiter needs idle_mu to go on and free the player,
      // so idle_cv cannot be destroyed during this call.
      p->idle_cv.notify_all();
    }
    return;
  }
  if (!on_ui_thread(p)) {
    post_record(p, YVP_EVENT_URA_STATE_CHANGE, yvp_state_change_record{old_state, new_state, p, error});
    return;
  }
  // A close this core asked for ends at the idle notification whatever the
  // closed media's failure: one that met the library closing a failed open
  // gets only this notification, which carries the open's error.
  if (p->closing && old_state == URA_STATE_CLOSING && new_state == URA_STATE_IDLE) {
    map_state(p, old_state, new_state);
    return;
  }
  // Code 519 raises the end-of-media event and is then mapped like 0. Codes 1, 514 and 515 are
  // ignored when the new state is SEEKING, leaving state and media as they were. Everything else
  // ends in ERROR: 260 clears loaded, so the next LOAD opens directly, and reaches the error
  // callback unchanged.
  switch (error) {
    case 519:
      raise_event(p, YVP_EVENT_END_OF_MEDIA);
      [[fallthrough]];
    case 0: map_state(p, old_state, new_state); return;
    case 1:
    case 514:
    case 515:
      if (new_state == URA_STATE_SEEKING) return;
      break;
    default: break;
  }
  set_state(p, YVP_STATE_ERROR);
  p->loaded = 0;
  raise_error(p, error);
}

void yvp_on_transloading_notify(int marker, void* user) {
  auto* p = static_cast<yvp_player*>(user);
  if (!p) return;
  if (!on_ui_thread(p)) {
    post_record(p, YVP_EVENT_TRANSLOADING_NOTIFY, yvp_transloading_record{marker, p});
    return;
  }
  // Only marker 2 is a failure to report; other values are dropped.
  if (marker != 2) return;
  p->loaded = 0;
  raise_error(p, YVP_ERROR_TRANSCODE);
}
