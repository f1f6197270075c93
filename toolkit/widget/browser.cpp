#include "toolkit/widget/browser.h"

int browser_get_url_n(WIDGET*, char* buffer, size_t capacity, size_t* length) {
  if (buffer && capacity) buffer[0] = 0;
  if (length) *length = 0;
  return 1;
}

int browser_set_url(WIDGET*, const char*) { return 1; }

int browser_set_request_count(WIDGET*, int) { return 1; }
