#pragma once
// Shortcuts turn a key event (id, function keys, virtual key) into another
// event for a chosen widget.
#include <cstdint>

#include "runtime/common/list.h"

struct WIDGET;
struct EVENT;

struct SHORTCUT {
  int32_t key_event_id;   // 256, 257 or 266
  int32_t function_keys;  // compared exactly
  int32_t virtual_key;
  WIDGET* owner;  // the new target
  int32_t event_id;  // what the key event becomes
};

struct SHORTCUT_MANAGER {
  tagLIST shortcuts;  // owned SHORTCUT pointers
};

SHORTCUT* create_shortcut(int key_event_id, int function_keys, int virtual_key, WIDGET* owner, int event_id);
void destroy_shortcut(SHORTCUT* shortcut);
int get_shortcut_key_event_id(const SHORTCUT* shortcut);
int get_shortcut_function_key(const SHORTCUT* shortcut);
int get_shortcut_virtual_key(const SHORTCUT* shortcut);
int test_shortcut(const SHORTCUT* shortcut, int key_event_id, int function_keys, int virtual_key);

SHORTCUT_MANAGER* create_shortcut_manager();
void destroy_shortcut_manager(SHORTCUT_MANAGER* manager);
// A shortcut with the same key replaces the older one.
int add_shortcut_to_manager(SHORTCUT_MANAGER* manager, SHORTCUT* shortcut);
// 0 when a shortcut rewrote the event, 1 when none matched.
int process_shortcut(SHORTCUT_MANAGER* manager, int key_event_id, int function_keys, int virtual_key, EVENT* event);
int shortcut_event(const SHORTCUT* shortcut, EVENT* event);
// The widget's manager, then its parents', up to the first match or a widget
// without a manager; 1 always.
int process_widget_shortcut(WIDGET* widget, int key_event_id, int function_keys, int virtual_key, EVENT* event);
