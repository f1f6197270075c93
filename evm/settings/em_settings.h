#pragma once
// The task manager's settings store: "evm.cfg" in the system path, one
// "key=value" line per item in list order. Every change rewrites the whole
// file (beside it, flushed, renamed over it), so a crash leaves the old or the
// new file whole. Any thread may call these; one lock guards the list.
#include <cstdint>

constexpr int EM_SETTINGS_NULL_KEY = 14340;
constexpr int EM_SETTINGS_NULL_VALUE = 14341;
constexpr int EM_SETTINGS_EMPTY = 14342;
constexpr int EM_SETTINGS_NO_PATH = 14337;
constexpr int EM_SETTINGS_BAD_TEXT = 1624;
constexpr int EM_SETTINGS_MAX_TEXT = 255;
constexpr int EM_SETTINGS_NOT_FOUND = 14343;

// Opens the store of the current system path and loads its file (a missing
// or unreadable file leaves it empty). A second call while open does nothing.
int em_settings_initialize();
// Saves, then forgets every item.
int em_settings_uninitialize();

// Reads into `value` (at least 256 bytes, holding the default). A missing key
// is added with the default and the file rewritten.
int em_settings_get_str_item(const char* key, char* value);
// Keys with "=", CR or LF and values with CR or LF are refused (1624).
int em_settings_set_str_item(const char* key, const char* value);
int em_settings_get_int_item(const char* key, int32_t* value);
// Reads an item without adding it: 0 and the value when present, else
// EM_SETTINGS_NOT_FOUND with `value` untouched.
int em_settings_find_int_item(const char* key, int32_t* value);
int em_settings_set_int_item(const char* key, int32_t value);
int em_settings_get_bool_item(const char* key, int32_t* value);
int em_settings_set_bool_item(const char* key, int32_t value);
// Drops an item and saves the store; 0 also when there was none.
int em_settings_remove_item(const char* key);

int em_settings_config_save();
// Parses a file's text into the store's list (appending); used by the loader.
int em_settings_config_load(const char* file_name);
