#pragma once
// The widget record: every visible thing of the toolkit, windows and the
// concrete widgets included, begins with it.
#include <pthread.h>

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
  // Set only in records that are a WINDOW: window walks test this, never the
  // type, which a button shares.
  int32_t real_window;
};

// Widget types.
enum : int32_t {
  WIDGET_TYPE_PLAIN = 256,
  WIDGET_TYPE_WINDOW = 257,  // also the button
  WIDGET_TYPE_STATIC = 259,
  WIDGET_TYPE_CHECKBOX = 261,
  WIDGET_TYPE_EDIT = 269,
  WIDGET_TYPE_BROWSER = 271,
  WIDGET_TYPE_CONTAINER = 274,
  WIDGET_TYPE_TABPAGE = 277,
  WIDGET_TYPE_IMAGE = 280,
  WIDGET_TYPE_BOARD = 282,
  WIDGET_TYPE_TOOLTIP = 283,
};

// Attribute bits; the low three bits are layout codes.
constexpr int32_t WIDGET_ATTR_NO_VIEW = 0x02000000;
constexpr int32_t WIDGET_ATTR_CONTAINER = 0x04000000;
constexpr int32_t WIDGET_ATTR_PRESSED = 0x08000000;
constexpr int32_t WIDGET_ATTR_WANTS_CHAR = 0x10000000;
constexpr int32_t WIDGET_LAYOUT_MASK = 7;
constexpr int32_t WIDGET_LAYOUT_BY_PARENT = 5;

WIDGET* create_widget(int id, WIDGET* parent, const KX_RECT* rect, int visible, int attributes, int type);
int construct_widget(WIDGET* widget, int id, WIDGET* parent, const KX_RECT* rect, int visible, int attributes,
                     int type);
int final_init_widget(WIDGET* widget, WIDGET* parent, const KX_RECT* rect, int visible, int attributes);
// 1 for a null or no longer valid widget; else the whole tree goes and 0.
int destroy_widget(WIDGET* widget);

int insert_sub_widget(WIDGET* parent, WIDGET* child);
int remove_sub_widget(WIDGET* parent, WIDGET* child);
WIDGET* get_parent_widget(const WIDGET* widget);
t_list_node* get_first_sub_widget(WIDGET* widget);
t_list_node* get_last_sub_widget(WIDGET* widget);
t_list_node* get_end_sub_widget(WIDGET* widget);
int get_sub_widget_count(const WIDGET* widget);
WIDGET* get_sub_widget_by_id(WIDGET* parent, int id);
int set_widget_zorder(WIDGET* widget, int zorder);
int get_widget_zorder(const WIDGET* widget);

WIDGET* get_owner_window(WIDGET* widget);
int widget_is_window(const WIDGET* widget);
pthread_t get_widget_thread_id(WIDGET* widget);

int get_widget_rect(const WIDGET* widget, KX_RECT* rect);
int get_widget_pos(const WIDGET* widget, KX_POINT* point);
int set_widget_pos(WIDGET* widget, const KX_POINT* point);
int get_widget_size(const WIDGET* widget, KX_SIZE* size);
int set_widget_size(WIDGET* widget, const KX_SIZE* size);
int set_widget_rect(WIDGET* widget, const KX_RECT* rect);
void window_xy_to_widget(const WIDGET* widget, int* x, int* y);
void screen_xy_to_widget(const WIDGET* widget, int* x, int* y);
void screen_rect_to_widget(const WIDGET* widget, KX_RECT* rect);

int set_widget_visible(WIDGET* widget, int flag);
int is_widget_visible(const WIDGET* widget);
int set_widget_attribute(WIDGET* widget, int bits);
int get_widget_attribute(const WIDGET* widget);
int test_widget_attribute(const WIDGET* widget, int mask);
int set_widget_color(WIDGET* widget, uint32_t color);
uint32_t get_widget_color(const WIDGET* widget);
int get_widget_type(const WIDGET* widget);
int set_widget_data(WIDGET* widget, void* data);
void* get_widget_data(const WIDGET* widget);
int set_widget_render_handler(WIDGET* widget, RENDER_HANDLER handler);
CANVAS* get_widget_canvas(const WIDGET* widget);
int set_widget_can_drag(WIDGET* widget, int flag);
int is_widget_focus(const WIDGET* widget);
int is_widget_select(const WIDGET* widget);
int set_widget_need_event(WIDGET* widget, int id);
int is_widget_need_event(WIDGET* widget, int id);
int set_widget_click_stat(WIDGET* widget, CLICK_STAT_CALLBACK callback, const _CLICK_STAT_DATA* data);
int set_widget_animation_value(WIDGET* widget, uint32_t value);
int set_widget_animation_to_view(WIDGET* widget, WIDGET* target, int mode, float seconds);
int set_widget_animation(WIDGET* widget, int position, float seconds, int back);
// One line of text in rect with the font (height 12 "song" when null); 1 for
// a null text or when the font or text environment cannot be made.
int widget_draw_content(const KX_LOGFONT* font, CANVAS* canvas, const KX_RECT* rect, const char* text,
                        uint32_t color, int alignment);
int regist_shortcut(WIDGET* widget, int key_event_id, int function_keys, int virtual_key, WIDGET* owner, int event_id);
int set_widget_processores(WIDGET* widget, void* processors);
int set_widget_fake_focus(WIDGET* widget, int flag);
int hit_test_widget(WIDGET* widget, int x, int y);
WIDGET* get_hit_test_sub_widget(WIDGET* widget, int x, int y);

int can_widget_get_focus(const WIDGET* widget);
int set_widget_focus(WIDGET* widget);
int widget_set_focus(WIDGET* widget, int flag);
int set_widget_capture(WIDGET* widget);
int release_widget_capture();
WIDGET* get_capture_widget();
int select_widget(WIDGET* widget, int flag);

// 0 when something was drawn, 1 otherwise.
int render_widget(WIDGET* widget, KX_RECT* dirty);
int default_widget_render(WIDGET* widget, CANVAS* canvas, KX_RECT* dirty);
int init_widget_canvas(WIDGET* widget);
int update_widget(WIDGET* widget);
int invalidate_widget(WIDGET* widget, const KX_RECT* rect);
int is_widget_use_extend_canvas(const WIDGET* widget);
int widget_unuse_extend_canvas(WIDGET* widget);
int recovery_widget_view(WIDGET* widget, WIDGET* parent);
int free_widget_view(WIDGET* widget);

// The default handlers every widget gets.
int default_widget_lbutton_down(WIDGET* w, int id, void* param, int* stop);
int default_widget_lbutton_up(WIDGET* w, int id, void* param, int* stop);
int default_widget_rbutton_down(WIDGET* w, int id, void* param, int* stop);
int default_widget_rbutton_up(WIDGET* w, int id, void* param, int* stop);
int default_widget_lbutton_dblclk(WIDGET* w, int id, void* param, int* stop);
int default_widget_rbutton_dblclk(WIDGET* w, int id, void* param, int* stop);
int default_widget_drag(WIDGET* w, int id, void* param, int* stop);
int default_widget_longtouch(WIDGET* w, int id, void* param, int* stop);
int default_widget_click(WIDGET* w, int id, void* param, int* stop);
int default_widget_killfocus(WIDGET* w, int id, void* param, int* stop);
int default_widget_setfocus(WIDGET* w, int id, void* param, int* stop);
int default_widget_visible_area_change(WIDGET* w, int id, void* param, int* stop);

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
