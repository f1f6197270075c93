/*
 * Holds the process-wide module record and the accessors through which the toolkit reaches its
 * services and settings. Every accessor goes through _module and copes with its absence: getters
 * then answer null, 0 or a scale of 1, and setters drop the value but still return 0. A value set
 * before the record is published is therefore lost, and a setter's result does not tell.
 */
#include "toolkit/eui/eui.h"

#include "toolkit/graphic/zeroed.h"

EUI_MODULE* _module = nullptr;

// Only allocates; init_eui publishes the record by assigning _module.
EUI_MODULE* create_eui_module() { return graphic_alloc_zeroed<EUI_MODULE>(); }

void destroy_eui_module(EUI_MODULE* module) {
  if (!module) return;
  // The global is cleared only when it points at this record, and before the memory goes.
  if (_module == module) _module = nullptr;
  kx_free(module);
}

int init_eui_module(EUI_MODULE* module, WINDOW_MANAGER* window_manager, EVENT_DISPATCHER* dispatcher,
                    EVENT_TRANSLATOR* translator, SCREEN* screen) {
  if (!module) return 1;
  module->window_manager = window_manager;
  module->event_dispatcher = dispatcher;
  module->event_translator = translator;
  module->screen = screen;
  module->animation_list = nullptr;
  module->resource_manager = nullptr;
  // The zeroed record would otherwise carry scale 0 and collapse scaled rectangles to nothing.
  module->display_x_scale = 1;
  module->display_y_scale = 1;
  return 0;
}

// Only detaches these services; it frees neither them nor the record.
int uninit_eui_module(EUI_MODULE* module) {
  if (!module) return 1;
  module->window_manager = nullptr;
  module->event_dispatcher = nullptr;
  module->event_translator = nullptr;
  return 0;
}

WINDOW_MANAGER* get_module_window_manager() { return _module ? _module->window_manager : nullptr; }
EVENT_DISPATCHER* get_module_event_dispatcher() { return _module ? _module->event_dispatcher : nullptr; }
EVENT_TRANSLATOR* get_module_event_translator() { return _module ? _module->event_translator : nullptr; }
SCREEN* get_module_screen() { return _module ? _module->screen : nullptr; }
void* get_module_animation_manager() { return _module ? _module->animation_list : nullptr; }

int set_module_resource_manager(RESOURCE_MANAGER* manager) {
  if (_module) _module->resource_manager = manager;
  return 0;
}
RESOURCE_MANAGER* get_module_resource_manager() { return _module ? _module->resource_manager : nullptr; }

int set_module_freetype_service(FREETYPE_SERVICE* service) {
  if (_module) _module->freetype_service = service;
  return 0;
}
FREETYPE_SERVICE* get_module_freetype_service() { return _module ? _module->freetype_service : nullptr; }

int set_module_custom_data(void* data) {
  if (_module) _module->custom_data = data;
  return 0;
}
void* get_module_custom_data(void*) { return _module ? _module->custom_data : nullptr; }

int set_module_drag_min_distance(int distance) {
  if (_module) _module->drag_min_distance = distance;
  return 0;
}
int get_module_drag_min_distance() { return _module ? _module->drag_min_distance : 0; }

// Only switches the setting on, and init_eui_module does not reset it.
int set_module_use_entity_window() {
  if (_module) _module->use_entity_window = 1;
  return 0;
}
int get_module_use_entity_window() { return _module ? _module->use_entity_window : 0; }

// Canvas calls read the scale each time, so a change applies from the next draw.
int set_module_display_scale(int x_scale, int y_scale) {
  if (_module) {
    _module->display_x_scale = x_scale;
    _module->display_y_scale = y_scale;
  }
  return 0;
}
int get_module_display_x_scale() { return _module ? _module->display_x_scale : 1; }
int get_module_display_y_scale() { return _module ? _module->display_y_scale : 1; }

// Reads the same field as get_module_display_x_scale.
int get_display_x_scale() { return _module ? _module->display_x_scale : 1; }
int get_display_y_scale() { return _module ? _module->display_y_scale : 1; }
