#pragma once
// Events: a target widget, an event id and a parameter, and the handlers
// connected to (widget, event id) pairs.
#include <cstdint>

#include "toolkit/graphic/geometry.h"

struct WIDGET;
struct SYNC_OBJECT;
struct EVENT_DISPATCHER;
struct WINDOW_MANAGER;

// Event ids of the toolkit; ids from 1057 up belong to the application.
enum : int32_t {
  EVENT_DESTROY = 2,
  EVENT_SIZE = 5,
  EVENT_ACTIVATE = 6,
  EVENT_SET_FOCUS = 7,
  EVENT_KILL_FOCUS = 8,
  EVENT_SELECT = 9,
  EVENT_PAINT = 15,
  EVENT_CLOSE = 16,
  EVENT_QUIT = 18,
  EVENT_SHOW = 24,
  EVENT_KEY_DOWN = 256,
  EVENT_KEY_UP = 257,
  EVENT_CHAR = 258,
  EVENT_KEY_OTHER = 266,
  EVENT_CREATE = 272,
  EVENT_TIMER = 275,
  EVENT_MOUSE_MOVE = 512,
  EVENT_LBUTTON_DOWN = 513,
  EVENT_LBUTTON_UP = 514,
  EVENT_LBUTTON_DBLCLK = 515,
  EVENT_RBUTTON_DOWN = 516,
  EVENT_RBUTTON_UP = 517,
  EVENT_RBUTTON_DBLCLK = 518,
  EVENT_LCLICK = 527,
  EVENT_RCLICK = 528,
  EVENT_DRAG = 529,
  EVENT_LONG_TOUCH = 530,
  EVENT_CAPTURE_LOST = 533,
  EVENT_NAVIGATE_LEFT = 912,
  EVENT_NAVIGATE_RIGHT = 913,
  EVENT_NAVIGATE_UP = 914,
  EVENT_NAVIGATE_DOWN = 915,
  EVENT_TAB_NAVIGATE = 916,
  EVENT_BACK_TAB_NAVIGATE = 917,
  EVENT_MENU_HIDDEN = 1024,
  EVENT_VISIBLE_AREA = 1056,
  EVENT_SWIPE_RIGHT = 1480,
  EVENT_SWIPE_LEFT = 1481,
  EVENT_SWIPE_UP = 1482,
  EVENT_SWIPE_DOWN = 1483,
  EVENT_SWIPE_LEFT_TWO = 1484,
  EVENT_SWIPE_RIGHT_TWO = 1485,
};

// Classes of get_event_type.
enum : int32_t {
  EVENT_TYPE_MOUSE = 0,
  EVENT_TYPE_KEY = 1,
  EVENT_TYPE_TIMER = 2,
  EVENT_TYPE_PAINT = 3,
  EVENT_TYPE_QUIT = 4,
  EVENT_TYPE_OTHER = 6,
};

// Key events that carry a KEYBOARD_PARAM: 256, 257 and 266. The other ids of
// the key class (258 character) carry a value.
inline bool event_has_key_record(int id) { return id == 256 || id == 257 || id == 266; }

using EVENT_PARAM_DESTRUCTOR = void (*)(void* param);

struct EVENT {
  WIDGET* target;
  int32_t target_internal_id;  // dispatch runs only while the target still has it
  int32_t id;
  void* param;  // a record, or a value in the pointer word
  int32_t result;  // 1 until a handler returns 0
  int32_t manual_destroy;
  SYNC_OBJECT* sync_object;
  EVENT_PARAM_DESTRUCTOR destructor;
};

struct MOUSE_PARAM {
  int32_t flags;
  int32_t x;  // logical points in the target's coordinates
  int32_t y;
  int32_t follow_up;  // 527 or 528 after a release; 0 none
  int32_t handled;    // 1 once a widget took the press
};

// Function-key bits that suppress character events.
constexpr int32_t KEY_FUNCTION_NO_CHAR = 4 | 8 | 16 | 32;

struct KEYBOARD_PARAM {
  int32_t virtual_key;  // the Windows virtual-key numbers
  int32_t function_keys;
};

// The value parameters (timer id, flags, virtual key of 258) ride in the
// pointer word.
inline void* event_value(int value) { return reinterpret_cast<void*>(static_cast<intptr_t>(value)); }
inline int event_value_of(const void* param) { return static_cast<int>(reinterpret_cast<intptr_t>(param)); }

// w is the connection's owner, or the target when the owner is null.
using EVENT_HANDLER = int (*)(WIDGET* w, int event_id, void* param, int* stop);

EVENT* create_event(WIDGET* target, int id, void* param, EVENT_PARAM_DESTRUCTOR destructor);
EVENT* create_paint_event(WIDGET* target, const KX_RECT* rect);
EVENT* create_mouse_event(WIDGET* target, int id, int flags, int x, int y);
MOUSE_PARAM* create_mouse_event_param(int flags, int x, int y);
EVENT* create_keyboard_event(WIDGET* target, int id, int virtual_key, int function_keys);
EVENT* create_size_event(int id, WIDGET* target, const KX_SIZE* size);
void destroy_paint_param(void* param);
void destroy_mouse_param(void* param);
void destroy_keyboard_param(void* param);
void destroy_size_param(void* param);

EVENT* clone_event(const EVENT* event);
EVENT* clone_mouse_event(const EVENT* event);
EVENT* clone_keyboard_event(const EVENT* event);
int destroy_event(EVENT* event);
void destroy_param_of_event(EVENT* event);
int set_event_param(EVENT* event, void* param, EVENT_PARAM_DESTRUCTOR destructor);

int get_event_id(const EVENT* event);
void* get_event_param(const EVENT* event);
int get_event_result(const EVENT* event);
int get_event_type(const EVENT* event);
int get_event_type_of_id(int id);
SYNC_OBJECT* get_event_sync_object(const EVENT* event);
int set_event_manual_destroy(EVENT* event);
int get_event_manual_destroy(const EVENT* event);
int init_event_sync_object(EVENT* event);
int set_event_finish(EVENT* event);

// Connections of the running toolkit's dispatcher; 1 when it is not started.
int connect_event(WIDGET* widget, int id, WIDGET* owner, EVENT_HANDLER handler, int is_default);
int disconnect_event(WIDGET* widget, int id, WIDGET* owner);
int disconnect_widget(WIDGET* widget);

EVENT_DISPATCHER* create_event_dispatcher();
int init_event_dispatcher(EVENT_DISPATCHER* dispatcher);
int uninit_event_dispatcher(EVENT_DISPATCHER* dispatcher);
void destroy_event_dispatcher(EVENT_DISPATCHER* dispatcher);
int dispatcher_connect_event(EVENT_DISPATCHER* dispatcher, WIDGET* widget, int id, WIDGET* owner,
                             EVENT_HANDLER handler, int is_default);
int dispatcher_disconnect_event(EVENT_DISPATCHER* dispatcher, WIDGET* widget, int id, WIDGET* owner);
int dispatcher_disconnect_widget(EVENT_DISPATCHER* dispatcher, WIDGET* widget);
int dispatch_event(EVENT_DISPATCHER* dispatcher, EVENT* event);

// Posting and sending. post_event hands the event to the delegate's queue
// (0) or answers 1 and leaves it with the caller. send_event delivers at
// once on the owner window's thread, else posts and waits; it consumes the
// event and answers 1 when nothing took it or it could not be delivered.
int post_event(EVENT* event);
int send_event(EVENT* event);
int smart_send_event(EVENT* event);

struct EVENT_TRANSLATOR {
  WINDOW_MANAGER* window_manager;
};

EVENT_TRANSLATOR* create_event_translator();
int init_event_translator(EVENT_TRANSLATOR* translator, WINDOW_MANAGER* manager);
int uninit_event_translagor(EVENT_TRANSLATOR* translator);
void destroy_event_translator(EVENT_TRANSLATOR* translator);
int translate_event(EVENT_TRANSLATOR* translator, EVENT* event);
