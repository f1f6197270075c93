/*
 * Starts and stops the toolkit. Start-up builds the services in dependency order, publishes the
 * module record through _module, and only then fills in the settings that go through it. Any
 * failure is handed to uninit_eui, which releases whatever the instance holds, so teardown must
 * cope with a half-built instance.
 */
#include "runtime/common/mempool.h"
#include "toolkit/eui/eui.h"
#include "toolkit/event/event.h"
#include "toolkit/graphic/font/freetype_service.h"
#include "toolkit/graphic/zeroed.h"
#include "toolkit/screen/screen.h"
#include "toolkit/window/window_manager.h"

EUI_INSTANCE* init_eui(void* delegate, int use_entity_window) {
  EUI_INSTANCE* in = graphic_alloc_zeroed<EUI_INSTANCE>();
  if (!in) return nullptr;
  in->delegate = delegate;
  // Each object is stored in the instance before its init runs, so one whose init fails is still
  // released. Later steps are skipped once ok is false and their fields stay null.
  bool ok = (in->event_dispatcher = create_event_dispatcher()) && init_event_dispatcher(in->event_dispatcher) == 0;
  // Must come before the translator and the screen, whose init calls take it.
  ok = ok && (in->window_manager = create_window_manager()) && init_window_manager(in->window_manager) == 0;
  ok = ok && (in->event_translator = create_event_translator()) &&
       init_event_translator(in->event_translator, in->window_manager) == 0;
  ok = ok && (in->screen = create_screen()) && init_screen(in->screen, 0, in->window_manager) == 0;
  ok = ok && (in->freetype_service = create_freetype_service());
  EUI_MODULE* module = ok ? create_eui_module() : nullptr;
  if (!module) {
    uninit_eui(in);
    return nullptr;
  }
  // The set_module calls below do nothing while _module is null, so it is published first.
  _module = module;
  init_eui_module(module, in->window_manager, in->event_dispatcher, in->event_translator, in->screen);
  if (use_entity_window) set_module_use_entity_window();
  set_module_custom_data(delegate);
  set_module_freetype_service(in->freetype_service);
  if (init_freetype_service(in->freetype_service) != 0) {
    uninit_eui(in);
    return nullptr;
  }
  init_screen_size_and_button_mode(in->screen);
  return in;
}

int uninit_eui(EUI_INSTANCE* in) {
  if (!in) return 0;
  if (in->window_manager) {
    uninit_window_manager(in->window_manager);
    destroy_window_manager(in->window_manager);
    // Clears the shared pointer, so lookups during the rest of the teardown get null instead of a
    // freed object.
    if (_module) _module->window_manager = nullptr;
  }
  if (in->screen) {
    uninit_screen(in->screen);
    destroy_screen(in->screen);
    if (_module) _module->screen = nullptr;
  }
  if (in->event_translator) {
    uninit_event_translagor(in->event_translator);
    destroy_event_translator(in->event_translator);
    if (_module) _module->event_translator = nullptr;
  }
  if (in->event_dispatcher) {
    uninit_event_dispatcher(in->event_dispatcher);
    destroy_event_dispatcher(in->event_dispatcher);
    if (_module) _module->event_dispatcher = nullptr;
  }
  if (in->freetype_service) {
    if (_module) uninit_freetype_service();
    destroy_freetype_service(in->freetype_service);
  }
  if (_module) {
    uninit_eui_module(_module);
    // Also resets _module to null.
    destroy_eui_module(_module);
  }
  kx_free(in);
  return 0;
}

// The scale is stored before the screen update, and it is stored even without an instance.
int set_eui_display_scale(EUI_INSTANCE* instance, int x_scale, int y_scale) {
  set_module_display_scale(x_scale, y_scale);
  if (instance && instance->screen) update_screen_size_and_button_mode(instance->screen);
  return 1;
}

int set_eui_drag_min_distance(EUI_INSTANCE*, int distance) { return set_module_drag_min_distance(distance); }

int set_eui_use_entity_window(EUI_INSTANCE*) {
  if (!_module) return 1;
  return set_module_use_entity_window();
}
