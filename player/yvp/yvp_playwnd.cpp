/*
 * Builds the play window and feeds it and the audio service from the library's render callbacks.
 * Toolkit events on the window unpack posted records and call the core's notification handlers
 * again, this time on the UI thread, and a click goes to the application as a tap. The audio
 * handlers share one chunk buffer under audio_mu, so sound the service refused is kept for the
 * next pass unless a flush drops it.
 */
#include "player/yvp/yvp_playwnd.h"

#include "toolkit/event/event.h"
#include "toolkit/widget/widget.h"

WINDOW* yvp_create_play_wnd(yvp_player* player) {
  // No source rectangle yet: it comes with the media, when it is prepared.
  WINDOW* window = create_video_window(0, &player->video_rect, &player->video_rect, nullptr, 1, 0, 0);
  if (!window) return nullptr;
  WIDGET* w = &window->widget;
  // The click handler finds its player through this; the two notification handlers take it from
  // the record instead.
  set_widget_data(w, player);
  connect_event(w, YVP_EVENT_URA_STATE_CHANGE, w, yvp_on_ura_state_change_event, 0);
  connect_event(w, YVP_EVENT_TRANSLOADING_NOTIFY, w, yvp_on_transloading_notify_event, 0);
  connect_event(w, EVENT_LCLICK, w, yvp_on_play_wnd_click, 0);
  const yvp_ura_calls& ura = yvp_ura();
  ura.set_render_callback_function(URA_RENDER_VIDEO, yvp_video_render_handler, player);
  ura.set_render_callback_function(URA_RENDER_AUDIO, yvp_audio_render_handler, player);
  ura.set_render_callback_function(URA_RENDER_AUDIO_FLUSH, yvp_audio_flush_handler, player);
  return window;
}

void yvp_close_play_wnd(WINDOW* window) {
  close_window(window);
  destroy_window(window);
}

int yvp_stop_render(WINDOW*) { return 0; }

// The records are freed with their event (its destructor), so one that
// never reaches the handler is not lost either.
int yvp_on_ura_state_change_event(WIDGET*, int, void* record, int*) {
  const auto* r = static_cast<const yvp_state_change_record*>(record);
  if (r) yvp_on_ura_state_change(r->old_state, r->new_state, r->player, r->error);
  return 0;
}

int yvp_on_transloading_notify_event(WIDGET*, int, void* record, int*) {
  const auto* r = static_cast<const yvp_transloading_record*>(record);
  if (r) yvp_on_transloading_notify(r->marker, r->player);
  return 0;
}

int yvp_on_play_wnd_click(WIDGET* window, int, void*, int*) {
  auto* player = static_cast<yvp_player*>(get_widget_data(window));
  if (player && player->event_callback) player->event_callback(YVP_EVENT_TAPPED, player, player->event_user);
  return 0;
}

void yvp_video_render_handler(void* user) {
  auto* player = static_cast<yvp_player*>(user);
  uint8_t* data = nullptr;
  int size = 0;
  yvp_ura().get_video_data(&data, &size);
  if (data && size > 0) {
    player->rendered.store(1);
    window_video_render(player->video_window, data, static_cast<size_t>(size));
  } else if (player->rendered.load()) {
    refresh_window_video(player->video_window);
  }
}

namespace {
// 0 when the service took the chunk or can never take one (no stream: the
// chunk is dropped as it would be unheard anyway), 1 when its queue is full.
int offer(AUDIO_SERVICE* service, const uint8_t* data, int length) {
  if (!service || !service->player) return 0;
  return play_audio_buffer(service, data, length) == 0 ? 0 : 1;
}
}  // namespace

void yvp_audio_render_handler(void* user) {
  auto* player = static_cast<yvp_player*>(user);
  std::lock_guard<std::mutex> lock(player->audio_mu);
  AUDIO_SERVICE* service = player->audio_service;
  if (player->audio_pending > 0) {
    // Still refused, so nothing new is pulled: that would overwrite the held chunk and lose its
    // sound.
    if (offer(service, player->audio_chunk, player->audio_pending) != 0) return;
    player->audio_pending = 0;
  }
  // Pulls until the library runs short or the service is full. With 50000 bytes waiting, the
  // chunks are 22100, 22100 and 5800, and the short one ends the pass. If the second is refused,
  // audio_pending becomes 22100 and the last 5800 stay in the library.
  for (;;) {
    int length = 0;
    yvp_ura().get_audio_data(player->audio_chunk, YVP_AUDIO_CHUNK, &length);
    if (length <= 0) return;
    if (offer(service, player->audio_chunk, length) != 0) {
      player->audio_pending = length;
      return;
    }
    if (length < YVP_AUDIO_CHUNK) return;
  }
}

void yvp_audio_flush_handler(void* user) {
  auto* player = static_cast<yvp_player*>(user);
  std::lock_guard<std::mutex> lock(player->audio_mu);
  player->audio_pending = 0;  // sound from before the flush
  if (player->audio_service) empty_audio_buffer(player->audio_service);
}

void yvp_video_open_handler(void*) {
  int height = 0, width = 0;
  yvp_ura().get_video_height(&height);
  yvp_ura().get_video_width(&width);
}

// Nothing to do on these: map_prepared sets the audio format, and the window and service last
// until the player is destroyed.
void yvp_video_close_handler(void*) {}
void yvp_audio_open_handler(void*) {}
void yvp_audio_close_handler(void*) {}
