#pragma once
// The adapter through which the platform layer hands the toolkit its records
// and queued events. Record sizes are the protocol's tags (they came from a
// 32-bit layout and are no sizeof): callers use the typed entries below.
#include <cstdint>

#include "toolkit/graphic/geometry.h"

struct EVENT;
struct WIDGET;

enum : int32_t {
  OS_RECORD_EVENT = 4,    // the data is a queued EVENT
  OS_RECORD_TIMER = 8,    // widget, timer id
  OS_RECORD_KEY = 16,     // widget, event id, virtual key, function keys
  OS_RECORD_PAINT = 20,   // widget, dirty rectangle
  OS_RECORD_MOUSE = 20,   // widget, event id, flags, x, y
};

struct OS_TIMER_RECORD {
  WIDGET* widget;
  int32_t timer_id;
};
struct OS_KEY_RECORD {
  WIDGET* widget;
  int32_t event_id;
  int32_t virtual_key;
  int32_t function_keys;
};
struct OS_PAINT_RECORD {
  WIDGET* widget;
  KX_RECT dirty;
};
struct OS_MOUSE_RECORD {
  WIDGET* widget;
  int32_t event_id;
  int32_t flags;
  int32_t x;  // the widget's coordinates; screen coordinates for a null widget
  int32_t y;
};

// 1 for null data, a size below 1, a record kind with the wrong size tag or
// a failed allocation; else process_standard_event's result.
int process_os_event(void* data, int size, int kind);
// 1 for null or before start-up; 0 after processing; a quit answers the
// exit hook.
int process_standard_event(EVENT* event);

inline int process_os_queued_event(EVENT* event);
int process_os_timer(WIDGET* widget, int timer_id);
int process_os_key(WIDGET* widget, int event_id, int virtual_key, int function_keys);
int process_os_paint(WIDGET* widget, const KX_RECT& dirty);
int process_os_mouse(WIDGET* widget, int event_id, int flags, int x, int y);

int get_event_id(const EVENT* event);
inline int process_os_queued_event(EVENT* event) {
  return process_os_event(event, OS_RECORD_EVENT, event ? get_event_id(event) : 0);
}
