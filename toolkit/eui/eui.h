#pragma once
// The toolkit's floor: the process-wide module record through which every
// part of the toolkit finds the others, and the display settings.
#include <cstdint>

#include "toolkit/graphic/geometry.h"

struct WINDOW_MANAGER;
struct EVENT_DISPATCHER;
struct EVENT_TRANSLATOR;
struct SCREEN;
struct FREETYPE_SERVICE;
struct RESOURCE_MANAGER;

struct EUI_MODULE {
  WINDOW_MANAGER* window_manager;
  EVENT_DISPATCHER* event_dispatcher;
  EVENT_TRANSLATOR* event_translator;
  SCREEN* screen;
  void* animation_list;  // never created; stays null
  RESOURCE_MANAGER* resource_manager;
  FREETYPE_SERVICE* freetype_service;
  void* custom_data;  // the application delegate
  int32_t drag_min_distance;  // logical points
  int32_t use_entity_window;
  int32_t display_x_scale;
  int32_t display_y_scale;
};

// The handle init_eui gives the application.
struct EUI_INSTANCE {
  EVENT_DISPATCHER* event_dispatcher;
  EVENT_TRANSLATOR* event_translator;
  WINDOW_MANAGER* window_manager;
  SCREEN* screen;
  FREETYPE_SERVICE* freetype_service;
  void* delegate;
};

// Builds the dispatcher, window manager, translator, screen and font
// service; null when any step fails, with everything made so far released.
EUI_INSTANCE* init_eui(void* delegate, int use_entity_window);
// The window manager goes first, so every widget gets its destroy event
// while the dispatcher still runs. 0, also for null.
int uninit_eui(EUI_INSTANCE* instance);
// Always 1.
int set_eui_display_scale(EUI_INSTANCE* instance, int x_scale, int y_scale);
int set_eui_drag_min_distance(EUI_INSTANCE* instance, int distance);
// 1 before start-up.
int set_eui_use_entity_window(EUI_INSTANCE* instance);

// Null before the toolkit starts and after it stops.
extern EUI_MODULE* _module;

EUI_MODULE* create_eui_module();
void destroy_eui_module(EUI_MODULE* module);
int init_eui_module(EUI_MODULE* module, WINDOW_MANAGER* window_manager, EVENT_DISPATCHER* dispatcher,
                    EVENT_TRANSLATOR* translator, SCREEN* screen);
int uninit_eui_module(EUI_MODULE* module);

WINDOW_MANAGER* get_module_window_manager();
EVENT_DISPATCHER* get_module_event_dispatcher();
EVENT_TRANSLATOR* get_module_event_translator();
SCREEN* get_module_screen();
void* get_module_animation_manager();
int set_module_resource_manager(RESOURCE_MANAGER* manager);
RESOURCE_MANAGER* get_module_resource_manager();
int set_module_freetype_service(FREETYPE_SERVICE* service);
FREETYPE_SERVICE* get_module_freetype_service();
int set_module_custom_data(void* data);
// The module argument is accepted for the application's callers and ignored:
// there is one module record per process.
void* get_module_custom_data(void* module = nullptr);
int set_module_drag_min_distance(int distance);
int get_module_drag_min_distance();
int set_module_use_entity_window();
int get_module_use_entity_window();
int set_module_display_scale(int x_scale, int y_scale);
int get_module_display_x_scale();
int get_module_display_y_scale();

// Logical points to device pixels: 1, or 2 on a high-density screen; 1 while
// the toolkit is not running.
int get_display_x_scale();
int get_display_y_scale();
