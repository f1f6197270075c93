#pragma once
// The update check (placeholder until built): nothing to check yet.
struct WINDOW;

// 0; 1 when the main window is missing.
int update_version_infomation(WINDOW* main_window);
