#include "app/player/player_headbar.h"

#include <cstdio>
#include <cstring>
#include <new>

player_headbar* player_headbar_create(player_module* player) {
  auto* h = new (std::nothrow) player_headbar{};
  if (h) h->player = player;
  return h;
}

int player_headbar_set_text(player_headbar* headbar, const char* title, const char* subtitle) {
  if (!headbar) return -1;
  if (title) std::snprintf(headbar->title, sizeof headbar->title, "%s", title);
  if (subtitle) std::snprintf(headbar->subtitle, sizeof headbar->subtitle, "%s", subtitle);
  return 0;
}

int player_headbar_set_visible(player_headbar* headbar, int) { return headbar ? 0 : -1; }
int player_headbar_set_save_btn_enable(player_headbar* headbar, int) { return headbar ? 0 : -1; }

int player_headbar_destroy(player_headbar* headbar) {
  delete headbar;
  return 0;
}

int player_get_local_download_status(player_module*, player_headbar* headbar) {
  if (!headbar) return -1;
  headbar->task_exists = 0;
  return 0;
}
int player_headbar_save_btn_click(player_module*) { return -1; }
int player_callback_save_add_task(WIDGET*, int, int) { return 0; }

int player_convert_u32_to_time_string(uint32_t seconds, char* buffer, int* length) {
  if (!buffer || !length || *length <= 0) return -1;
  char text[32];
  const int n = std::snprintf(text, sizeof text, "%02u:%02u:%02u", seconds / 3600, seconds / 60 % 60, seconds % 60);
  if (n >= *length) {
    buffer[0] = '\0';
    *length = 0;
    return 1;
  }
  std::memcpy(buffer, text, static_cast<size_t>(n) + 1);
  *length = n;
  return 0;
}

int player_blend_fill_horizontal_canvas(CANVAS*, const KX_RECT*, RESOURCE*, RESOURCE*, RESOURCE*, int) { return 1; }

int player_controlbar_progressbar_cal_pos(player_module*, const player_slider_data*, const KX_RECT*, int32_t* play_x,
                                          int32_t* load_x) {
  if (play_x) *play_x = 0;
  if (load_x) *load_x = 0;
  return -1;
}
