#pragma once
// The calls through which the browser widget drives its web view. The web
// view is not built yet: until it is, creation answers null and the other
// calls answer 1, so a browser cannot be created.
struct WIDGET;
struct KX_RECT;

// The application's link handler: a non-zero low byte keeps the page from
// loading.
using browser_link_handler = int (*)(WIDGET* browser, const char* url, int length, int flag);

void* ios_create_browser(WIDGET* browser, void* parent_view, const KX_RECT* rect, int visible, int attributes);
int ios_browser_load_url(void* view, const char* url);
int ios_set_browser_visible(void* view, int flag);
int ios_set_browser_enable(void* view, int flag);
int ios_set_browser_focus(void* parent_view, void* view, int flag);
int ios_set_browser_url_handler(void* view, int reserved, browser_link_handler handler);
