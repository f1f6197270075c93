#pragma once
// The engine's in-memory settings store: named text items ("range.data_unit_size").
// A read of a missing item stores the caller's current value as its default,
// so after start-up the store holds every item that was asked for.
// Nothing is loaded from or saved to a file.

constexpr int KX_SETTINGS_NULL_KEY = 14340;
constexpr int KX_SETTINGS_NULL_VALUE = 14341;
// Keys and values hold at most this many characters (a 256-byte buffer).
constexpr int KX_SETTINGS_TEXT_MAX = 255;

int settings_initialize();
int settings_uninitialize();

// value: in/out buffer of at least 256 bytes; its text is the default.
int settings_get_str_item(const char* key, char* value);
// The same for a buffer of `capacity` bytes (for any caller that handles
// outside data): the value is cut to capacity - 1 characters and 1424 is
// returned when it had to be cut.
int settings_get_str_item(const char* key, char* value, int capacity);
int settings_get_int_item(const char* key, int* value);
int settings_get_bool_item(const char* key, int* value);

int settings_set_str_item(const char* key, const char* value);
int settings_set_int_item(const char* key, int value);
int settings_set_bool_item(const char* key, int value);
