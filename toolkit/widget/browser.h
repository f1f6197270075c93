#pragma once
// The browser widget's URL and request count, as the web view reads and
// writes them. Not built yet: every call answers as a browser that is not
// running (1, nothing stored).
#include <cstddef>

struct WIDGET;

// The application's link handler: a non-zero low byte means it took the
// link and the page must not load.
typedef int (*browser_link_handler)(WIDGET* browser, const char* url, int length, int flag);

// Copies at most capacity - 1 bytes of the current URL and a terminating
// zero (nothing for capacity 0); *length (when given) is the whole URL's
// length. 1 for a null browser.
int browser_get_url_n(WIDGET* browser, char* buffer, size_t capacity, size_t* length);
int browser_set_url(WIDGET* browser, const char* url);
int browser_set_request_count(WIDGET* browser, int flag);
