#pragma once
// Windows: top-level widgets with a focus widget, an owner thread, and the
// manager's activation, modality and tooltips.
#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "toolkit/widget/widget.h"

constexpr int32_t WINDOW_FLAG_BOTTOM = 0x01000000;  // starts at z-order -999999
constexpr int32_t WINDOW_FLAG_NO_VIEW = 0x02000000;
constexpr int32_t WINDOW_FLAG_NO_ACTIVATE = 0x04000000;
constexpr int32_t WINDOW_BOTTOM_ZORDER = -999999;

struct WINDOW {
  WIDGET widget;
  int32_t active;
  int32_t can_activate;
  int32_t closed;
  pthread_t owner_thread;
  int32_t layered;
  int32_t own_buffer;
  KX_RECT video_rect;
  WIDGET* focus_widget;
  void* menu;  // never stored on this system
  WINDOW* tooltip;
  WINDOW* owner;  // of a tooltip window
  int32_t modal;
};

// The record behind a widget that is a real window, else null: a button
// shares the window type, never the window fields.
WINDOW* as_window(WIDGET* widget);

WINDOW* create_window(int id, const KX_RECT* rect, int visible, int flags);
// A window whose view is the video view, given the video rectangle (view
// points), the source frame rectangle and the own-buffer flag at once.
WINDOW* create_video_window(int id, const KX_RECT* rect, const KX_RECT* video_rect, const KX_RECT* video_src_rect,
                            int visible, int flags, int own_buffer);
int destroy_window(WINDOW* window);
int close_window_ex(WINDOW* window, int notify);
int close_window(WINDOW* window);
int close_window_tooltip(WINDOW* window);
int show_window(WINDOW* window, int show);
int show_window_ex(WINDOW* window, int show, int activate);
int show_modal_window(WINDOW* window, int ignored);
int show_modal_window_ex(WINDOW* window);
int show_tooltip_window(WINDOW* tooltip, WINDOW* owner);
int set_window_active(WINDOW* window, int active);
int set_window_focus_widget(WINDOW* window, WIDGET* widget);
int set_window_enable(WINDOW* window, int enable);
int is_window_enable(WINDOW* window);
int hide_window_menu(WINDOW* window);
int set_window_visible(WINDOW* window, int flag);
int get_window_rect(const WINDOW* window, KX_RECT* rect);
// The list is not re-sorted: the z-order counts when a window is inserted.
int set_window_zorder(WINDOW* window, int zorder);
int get_window_zorder(const WINDOW* window);
int set_window_render_handler(WINDOW* window, RENDER_HANDLER handler);
void* get_window_menu(const WINDOW* window);
int bring_window_to_front(WINDOW* window);
int set_window_layered(WINDOW* window, int ignored, int layered);
int invalidate_window(WINDOW* window, const KX_RECT* rect);
int window_on_paint(WIDGET* window, int id, void* param, int* stop);
int window_on_active(WIDGET* window, int id, void* param, int* stop);
int window_on_tabnavigate(WIDGET* window, int id, void* param, int* stop);
int window_on_stabnavigate(WIDGET* window, int id, void* param, int* stop);
WIDGET* get_window_focus_widget(const WINDOW* window);
WINDOW* get_window_tooltip(const WINDOW* window);
WINDOW* get_window_owner(const WINDOW* window);
pthread_t get_window_thread_id(const WINDOW* window);
int can_window_active(const WINDOW* window);
int tab_navigate_window(WINDOW* window, WIDGET* from, int backward, int descend);

// Video windows: forwarded to the video view (0 for a null window). The view
// gets the window's own-buffer flag with every rectangle; the window's stored
// video rectangle stays the one given at creation.
int set_window_video_rect(WINDOW* window, const KX_RECT* video_rect, const KX_RECT* video_src_rect);
int set_window_video_logo(WINDOW* window, const KX_RECT* logo_rect, const uint8_t* logo_buffer,
                          const KX_SIZE* logo_size);
int window_video_render(WINDOW* window, const uint8_t* buffer, size_t length);
int set_window_video_size_mode(WINDOW* window, int mode);
int get_window_video_size_mode(WINDOW* window);
int refresh_window_video(WINDOW* window);
