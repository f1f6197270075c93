#pragma once
// The category page of the main frame (placeholder until built): a text naming it
// in its parent while active.
#include <cstdint>

struct WIDGET;
struct page_category;

// What the page keeps while another page is shown (in the main frame's
// page states).
struct page_category_saved_state {
  WIDGET* parent;       // the main frame's body
  uint32_t channel_id;  // the page-change request's extra
  uint32_t view_mode;
  uint32_t words[6];    // the page's own saved values
};

int page_category_create(page_category** out);
int page_category_activate(page_category* page, page_category_saved_state* state);
int page_category_inactivate(page_category* page, page_category_saved_state* state);
int page_category_destroy(page_category* page);
