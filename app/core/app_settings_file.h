#pragma once
// The settings file named by KX_SETTINGS_FILE: "key=value" lines with the
// rules of evm.cfg (trimmed keys and values; '#' comments; a value with CR
// or LF cannot occur, lines end there). Loaded into the runtime's settings
// before anything starts; its "ui." and "member." items are handed to the
// task manager once it runs.
#include <string>
#include <utility>
#include <vector>

using app_setting_items = std::vector<std::pair<std::string, std::string>>;

// Parses the file; false when it cannot be read. Lines without '=' or with
// an empty key, and keys or values over 255 bytes, are skipped (named on
// standard error).
bool app_settings_file_read(const std::string& path, app_setting_items* items);
// Reads $KX_SETTINGS_FILE (nothing when unset) into the runtime's settings
// store and keeps the items for app_settings_file_to_task_manager.
int app_settings_file_load();
// Copies the kept "ui." and "member." items into the task manager's settings.
int app_settings_file_to_task_manager();
