#include "toolkit/ios_interface/ios_browser.h"

// Not running: the web view comes with its own work.
void* ios_create_browser(WIDGET*, void*, const KX_RECT*, int, int) { return nullptr; }
int ios_browser_load_url(void*, const char*) { return 1; }
int ios_set_browser_visible(void*, int) { return 1; }
int ios_set_browser_enable(void*, int) { return 1; }
int ios_set_browser_focus(void*, void*, int) { return 1; }
int ios_set_browser_url_handler(void*, int, browser_link_handler) { return 1; }
