#pragma once
// The search result page of the main frame (placeholder until built): a text naming it
// in its parent while active.
#include <cstdint>

struct WIDGET;
struct page_search_result;

// What the page keeps while another page is shown (in the main frame's
// page states).
struct page_search_result_saved_state {
  WIDGET* parent;  // the main frame's window
  uint32_t words[8];  // the page's own saved values
};

int page_search_result_create(page_search_result** out);
int page_search_result_activate(page_search_result* page, page_search_result_saved_state* state);
int page_search_result_deactivate(page_search_result* page, page_search_result_saved_state* state);
int page_search_result_destroy(page_search_result* page);
