#pragma once
// The stand-in screen of a module that is not built yet: a full-screen
// window (landscape for the player) that shows the module's name.
struct WINDOW;

WINDOW* app_placeholder_window_create(int id, const char* name, bool landscape);
void app_placeholder_window_destroy(WINDOW*& window);
