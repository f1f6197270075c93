#pragma once
// The in-app web page (placeholder until built): a window naming it.
#include <cstdint>

#include "toolkit/ios_interface/ios_browser.h"

struct page_browser;
struct browser_open_param;

int page_browser_create(page_browser** out);
int page_browser_activate(page_browser* page, const char* url, const char* title, const char* shown_title,
                          uint32_t type, browser_link_handler handler, uint32_t restore, const char* top_url);
int page_browser_deactivate(page_browser* page, browser_open_param* param);
int page_browser_destroy(page_browser* page);
int page_browser_init_table(int width, int height);
// The link handler of the full-screen page that replaces a denied catalogue
// document: 1 when the application took the link, 0 to let the page follow it.
int page_browser_rights_callback(WIDGET* browser, const char* url, int length, int flag);
// The link handler of the app-main web page.
int page_browser_handle_link(WIDGET* browser, const char* url, int length, int flag);
