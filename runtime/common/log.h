#pragma once
// The program's one log: lines on standard error, kept or dropped by level.
// The level is read from the environment variable KX_LOG_LEVEL, else from the
// setting "system.log_level": error, warn (the default), info or debug, or
// 0 to 3. At warn and below no line carries user data (file names, addresses,
// account names); such details go in debug lines.
#include <cstdio>

enum class kx_log_level : int { error = 0, warn = 1, info = 2, debug = 3 };

bool kx_log_enabled(kx_log_level level);
void kx_log(kx_log_level level, const char* format, ...) __attribute__((format(printf, 2, 3)));

#define kx_log_error(...) kx_log(kx_log_level::error, __VA_ARGS__)
#define kx_log_warn(...) kx_log(kx_log_level::warn, __VA_ARGS__)
#define kx_log_info(...) kx_log(kx_log_level::info, __VA_ARGS__)
#define kx_log_debug(...) kx_log(kx_log_level::debug, __VA_ARGS__)

// Reads the level again (the settings may have been loaded since).
void kx_log_reload_level();
// "error", "warn", ... or a digit; false for anything else.
bool kx_log_parse_level(const char* text, kx_log_level* level);

// For tests: a fixed level (until the next reload) and another stream (null:
// standard error).
void kx_log_set_level(kx_log_level level);
void kx_log_set_stream(FILE* stream);
