#pragma once
// The save-for-offline flow: a cellular warning once per process, the
// existing-task check, the episode's download addresses at the device's
// level, the space window, task creation through the local videos and a
// message window with the outcome. UI thread only.
#include <cstdint>

#include "toolkit/graphic/geometry.h"

struct WIDGET;

// The caller's callback: (notify widget, result, mode). result: 0 added,
// -1 no network or too little space, -2 the tasks exist already, -3
// cancelled in the space window, else the task creation's code. mode: the
// caller's flag, or 2 when the user chose to view the tasks.
typedef int (*save_callback)(WIDGET* notify, int result, int mode);

int save_init();
int save_uninit();

// 0, or -1 when memory runs out. flag: 0 from the detail page, 1 from the
// player. episode_index -1 when the caller gives none.
int save_add_download_task(const char* title, WIDGET* owner, uint32_t movie_id, int episode_index, void* caller_data,
                           WIDGET* notify, int flag, save_callback callback);

// Layout rows in 320x480 points.
enum save_table_row {
  SAVE_ROW_WND_PLAYER = 0,
  SAVE_ROW_WND = 1,
  SAVE_ROW_BTN1 = 2,
  SAVE_ROW_BTN2 = 3,
  SAVE_ROW_SPACE_TITLE = 4,
  SAVE_ROW_SPACE_TEXT = 5,
  SAVE_ROW_MSG_TITLE = 6,
  SAVE_ROW_MSG_TEXT = 7,
  SAVE_TABLE_ROWS = 8,
};
extern KX_RECT save_table[SAVE_TABLE_ROWS];
int save_init_table(int width, int height);
const KX_RECT* save_get_table();

struct movie_data_request;
struct movie_data_callback_param;
struct local_module;

// What the flow calls outside itself, through one table so that tests can
// script each answer; the real calls by default.
struct save_calls {
  int (*get_episode_detail)(const movie_data_request* request, int (*callback)(movie_data_callback_param*));
  // The device's playback level (1-4 usable).
  int (*player_level)();
  int64_t (*free_disk_space)();
  // The file size the task manager reads from a download address; 0 unknown.
  uint64_t (*file_size)(const char* url);
  local_module* (*local)();
  uint32_t (*current_module)();
};
const save_calls& save_get_calls();
// Test seam: null restores the real calls.
void save_set_calls(const save_calls* calls);
// Test seam: forget that the cellular warning was shown.
void save_reset_3g_msgbox();

// Formats value / divisor truncated to two decimals, without trailing zero
// decimals, then the unit ("1.25MB", "1MB"). Writes nothing for a null
// buffer or a divisor of 0.
void _save_get_div_float_result(char* buffer, uint32_t size, uint64_t value, uint64_t divisor, const char* unit);

// The open space or message window and its texts (for tests and journeys);
// null when none is open.
struct WINDOW* save_get_window();
const char* save_get_window_title();
const char* save_get_window_text();
// Button faces of the open window, "" where a button is absent: [0] button
// 1, [1] button 2 or 3.
const char* save_get_button_face(int index);
struct WIDGET* save_get_button(int index);
