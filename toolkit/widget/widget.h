#pragma once
// The widget record: every visible thing of the toolkit, windows and the
// concrete widgets included, begins with it.
#include <cstdint>

#include "runtime/common/list.h"
#include "runtime/common/set.h"
#include "toolkit/graphic/geometry.h"

struct CANVAS;
struct TEXTURE;
struct KX_LOGFONT;
struct SHORTCUT_MANAGER;
struct WIDGET;

// Coordinates are logical points; the canvas holds pixels.
using RENDER_HANDLER = int (*)(WIDGET* widget, CANVAS* canvas, KX_RECT* dirty);

struct _CLICK_STAT_DATA {
  int32_t data[3];
};

using CLICK_STAT_CALLBACK = void (*)(WIDGET* widget, _CLICK_STAT_DATA* data);

struct WIDGET {
  int32_t id;
  int32_t internal_id;  // the widget is alive exactly while this is registered
  void* view;           // the platform view, or null
  KX_POINT position;    // in the parent's coordinates
  int32_t width;
  int32_t height;
  int32_t visible;  // used when there is no view
  int32_t focused;
  int32_t can_focus;
  int32_t can_drag;
  int32_t selected;
  int32_t click_suppressed;
  int32_t drag_tracking;
  int32_t dragging;
  KX_POINT press_point;  // widget coordinates
  int32_t type;
  int32_t extended_canvas;
  WIDGET* parent;
  CANVAS* canvas;
  uint32_t color;
  uint32_t background_color;
  int32_t attributes;
  int32_t zorder;
  tagLIST children;  // highest z-order first
  kx_set needed_events;
  int32_t pressed_button;  // 1 left, 2 right, 0 none
  KX_LOGFONT* font;        // owned
  SHORTCUT_MANAGER* shortcuts;
  void* user_data;
  TEXTURE* texture;  // not owned
  RENDER_HANDLER render_handler;
  uint32_t animation_value;
  CLICK_STAT_CALLBACK click_callback;
  _CLICK_STAT_DATA click_data;
};

// (0, 0, width, height) in logical points; the size is the view's when there
// is one, else the record's.
int get_widget_client_rect(const WIDGET* widget, KX_RECT* rect);

// A widget is valid while its internal id is registered with the window
// manager; 0 without a running toolkit.
int is_widget_valid(const WIDGET* widget);
int is_widget_internal_id_valid(int internal_id);
int get_widget_id(const WIDGET* widget);
int get_widget_internal_id(const WIDGET* widget);
// The view's enabled state; a widget without a view counts as disabled.
int set_widget_enable(WIDGET* widget, int flag);
int is_widget_enable(const WIDGET* widget);
