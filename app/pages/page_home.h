#pragma once
// The home page of the main frame (placeholder until built): a text naming it
// in its parent while active.
#include <cstdint>

struct WIDGET;
struct page_home;

// What the page keeps while another page is shown (in the main frame's
// page states).
struct page_home_saved_state {
  WIDGET* parent;  // the main frame's body
  uint32_t words[7];  // the page's own saved values
};

int page_home_create(page_home** out);
int page_home_activate(page_home* page, page_home_saved_state* state);
int page_home_inactivate(page_home* page, page_home_saved_state* state);
int page_home_destroy(page_home* page);
