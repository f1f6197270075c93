#pragma once
// The browser widget (type 271): a web page in a window. It keeps the URL
// of the page being shown and a count of pages reached by following links,
// and lets the program decide about each link first.
#include <cstdint>

#include "toolkit/graphic/geometry.h"
#include "toolkit/ios_interface/ios_browser.h"
#include "toolkit/widget/widget.h"

struct BROWSER {
  WIDGET widget;
  int32_t request_count;
  void* web_view;     // held for the widget's life
  void* parent_view;  // the parent's view at creation
  char* url;          // owned; null: none
};

// Null when memory is short or the web view cannot be made.
WIDGET* create_browser(int id, WIDGET* parent, const KX_RECT* rect, int visible, int attributes, const char* url);
int browser_load_url(WIDGET* browser, const char* url);
// 1 for a null browser or buffer; else the URL (or "") and its zero. The
// buffer must hold the whole URL: callers with page URLs use the bounded
// form, which copies at most size - 1 bytes and always terminates (1 also
// for a size below 1).
int browser_get_url(WIDGET* browser, char* buffer);
int browser_get_url(WIDGET* browser, char* buffer, int size);
// The stored URL itself (null when none): what a navigation check compares.
const char* browser_current_url(WIDGET* browser);
// 0; 1 for a null URL or memory short, leaving no URL.
int browser_set_url(WIDGET* browser, const char* url);
int browser_set_request_count(WIDGET* browser, int flag);
int browser_get_request_count(WIDGET* browser);
int browser_set_link_handler(WIDGET* browser, int reserved, browser_link_handler fn);
