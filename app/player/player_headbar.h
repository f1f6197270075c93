#pragma once
// The player screen's head bar: return button, progress slider with drag to
// seek, elapsed and total time, and the save-for-offline button.
#include <cstdint>

struct player_module;
struct CANVAS;
struct RESOURCE;
struct KX_RECT;
struct WIDGET;
struct WINDOW;

// Slider data of a draggable track (the progress widget and the volume
// widget): owned by the widget, freed by its destroy event.
struct player_slider_data {
  int32_t track_width;  // the track row's right minus left
  int32_t drag_x;       // points, clamped to the track
  uint32_t dragging;
  uint32_t drag_active;
  player_module* player;
};

struct player_headbar {
  WINDOW* window;
  char title[256];
  char subtitle[256];
  player_slider_data* slider;  // owned by the progress widget
  player_module* player;
  uint32_t task_exists;
  uint32_t task_status;
  uint32_t download_percent;
  WIDGET* progress;
  WIDGET* save_btn;
};

player_headbar* player_headbar_create(player_module* player);
// Either text may be null (left as it is); each is cut to 255 bytes.
int player_headbar_set_text(player_headbar* headbar, const char* title, const char* subtitle);
int player_headbar_set_visible(player_headbar* headbar, int visible);
int player_headbar_set_save_btn_enable(player_headbar* headbar, int enable);
// The window slides out and is destroyed a second later; the record is freed
// at once.
int player_headbar_destroy(player_headbar* headbar);

// Reads whether a download task exists for the playing movie and episode
// into the head bar's save state.
int player_get_local_download_status(player_module* player, player_headbar* headbar);
int player_headbar_save_btn_click(player_module* player);
// The save flow's caller callback: mode 1 resumes playback, mode 2 opens the
// local videos. Returns the scheduler target (2 after mode 2), else 0.
int player_callback_save_add_task(WIDGET* notify, int result, int mode);

// "hh:mm:ss", each at least two digits. *length gives the buffer size and
// receives the length written. 1 when the buffer is too small (nothing
// written but an empty text when there is room for it).
int player_convert_u32_to_time_string(uint32_t seconds, char* buffer, int* length);

// Left cap, stretched middle and right cap across rect.
int player_blend_fill_horizontal_canvas(CANVAS* canvas, const KX_RECT* rect, RESOURCE* left, RESOURCE* middle,
                                        RESOURCE* right, int blend_mode);

// Play and load x (points, in the progress widget) for the track.
int player_controlbar_progressbar_cal_pos(player_module* player, const player_slider_data* slider,
                                          const KX_RECT* track, int32_t* play_x, int32_t* load_x);
