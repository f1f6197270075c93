#pragma once
// The window manager: windows in z-order, the active window, the modal
// stack, the capture widget, and the internal ids that make widgets valid.
#include <cstdint>
#include <unordered_map>

#include "runtime/common/list.h"

struct WIDGET;
struct WINDOW;
struct EUI_MUTEX;

struct WINDOW_MANAGER {
  WINDOW* active_window;
  WIDGET* capture_widget;
  tagLIST windows;  // ascending z-order; the end is the top
  tagLIST modal_windows;  // newest last
  EUI_MUTEX* mutex;  // recursive; guards the lists and the registry
  int32_t internal_id_counter;
  // Registered internal ids and their widgets: validity is decided here,
  // never by reading a record that may be gone.
  std::unordered_map<int32_t, WIDGET*> registered;
  std::unordered_map<const WIDGET*, int32_t> registered_widgets;
};

WINDOW_MANAGER* create_window_manager();
int init_window_manager(WINDOW_MANAGER* manager);
int uninit_window_manager(WINDOW_MANAGER* manager);
void destroy_window_manager(WINDOW_MANAGER* manager);

// Ids from 1, never repeated within a run.
int get_new_internal_id(WINDOW_MANAGER* manager);
int regist_new_widget(WINDOW_MANAGER* manager, WIDGET* widget);
int unregist_old_widget(WINDOW_MANAGER* manager, WIDGET* widget);
int test_widget_valid(WINDOW_MANAGER* manager, const WIDGET* widget);
int test_widget_valid_by_internal_id(WINDOW_MANAGER* manager, int internal_id);
// The widget registered under the id, or null.
WIDGET* get_widget_by_internal_id(WINDOW_MANAGER* manager, int internal_id);
int insert_window(WINDOW_MANAGER* manager, WINDOW* window);
int remove_window(WINDOW_MANAGER* manager, WINDOW* window);
int set_current_active_window(WINDOW_MANAGER* manager, WINDOW* window);
int set_current_active_not_window(WINDOW_MANAGER* manager, WINDOW* window);
int make_window_modal(WINDOW_MANAGER* manager, WINDOW* window);
int make_window_unmodal(WINDOW_MANAGER* manager, WINDOW* window);
int bring_modal_windows_to_front(WINDOW_MANAGER* manager);
WINDOW* get_keyboard_input_window(WINDOW_MANAGER* manager);
WIDGET* get_mouse_input_widget(WINDOW_MANAGER* manager, int x, int y);
int update_under_window(WINDOW_MANAGER* manager, WINDOW* window);
// Drops every reference the manager and other windows hold to a window that
// is being destroyed, however its destruction was asked for.
int forget_window(WINDOW_MANAGER* manager, WINDOW* window);
int set_capture_widget(WINDOW_MANAGER* manager, WIDGET* widget);
WIDGET* get_widget_captured(WINDOW_MANAGER* manager);
