#pragma once
// The search page of the main frame (placeholder until built): a text naming it
// in its parent while active.
#include <cstdint>

struct WIDGET;
struct page_search;

// What the page keeps while another page is shown (in the main frame's
// page states).
struct page_search_saved_state {
  WIDGET* parent;  // the main frame's window
  uint32_t words[8];  // the page's own saved values
};

int page_search_create(page_search** out);
int page_search_activate(page_search* page, page_search_saved_state* state);
int page_search_deactivate(page_search* page, page_search_saved_state* state);
int page_search_destroy(page_search* page);
