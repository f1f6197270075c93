#pragma once
// The bridge to the platform: status bar, media volume, the system browser
// and the store page, the idle timer, network status, event-posting mode,
// the root background and the device orientation.
#include <string>
#include <vector>

int system_call_show_title_bar(int show);
int system_call_change_volume(float volume);
int system_call_get_current_volume();
int system_call_init_volume();
// Only http and https addresses reach the system opener; anything else is
// refused (-1). Without a display the address is recorded, not opened.
int system_call_open_url_in_browser(const char* url);
int system_call_open_url_on_app_store(const void* unused);
int system_call_disable_lock_screen(int flag);
int system_call_get_current_network_status();
int system_call_set_notify_transport_mode(int mode);
void system_call_reset_background();
void system_chanage_orientation_to_portrait();
void system_chanage_orientation_to_landscape();

// Whether the process runs without a display (KX_BACKEND, else DISPLAY and
// WAYLAND_DISPLAY).
bool system_call_headless();
// The addresses handed to the opener (or recorded) so far, oldest first.
std::vector<std::string> system_call_opened_urls();
void system_call_clear_opened_urls();
