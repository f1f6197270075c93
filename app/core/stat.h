#pragma once
// Usage statistics: click records and actions built value by value, handed to
// the task manager's user-action reporter.
#include <cstdint>

#include "runtime/common/list.h"

struct WIDGET;
struct _CLICK_STAT_DATA;

struct stat_object {
  tagLIST actions;  // pending stat_action records
  uint32_t last_handle;
};

// Reporter signature of evm_reporter_mobile_user_action_to_file.
using stat_reporter = int32_t (*)(int32_t type, int32_t sub_type, const void* data, uint32_t length);

// 0; 3672 when *slot already holds an object; 1025 when memory is short.
int stat_create(stat_object** slot);
int stat_destroy(stat_object* stat);
// The new action's handle, or -1.
int32_t stat_create_action(stat_object* stat, uint32_t type, uint32_t sub_type);
int32_t stat_set_u32value(stat_object* stat, int32_t handle, uint32_t value);
int32_t stat_set_u64value(stat_object* stat, int32_t handle, uint64_t value);
int32_t stat_set_str(stat_object* stat, int32_t handle, const char* text, uint32_t length);
int stat_send_action(stat_object* stat, int32_t handle);
// Sends one 16-byte click record {101, code, value, value}; nothing without data.
int stat_click_proc(WIDGET* unused, const _CLICK_STAT_DATA* data);
// The same, in the shape the toolkit's click-statistics hook takes.
void stat_click_callback(WIDGET* widget, _CLICK_STAT_DATA* data);

// Test seam: null restores the task manager's reporter.
void stat_set_reporter(stat_reporter reporter);
