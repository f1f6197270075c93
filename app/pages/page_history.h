#pragma once
// The history page of the main frame (placeholder until built): a text naming it
// in its parent while active.
#include <cstdint>

struct WIDGET;
struct page_history;

// What the page keeps while another page is shown (in the main frame's
// page states).
struct page_history_saved_state {
  WIDGET* parent;  // the main frame's window
};

int page_history_create(page_history** out);
int page_history_activate(page_history* page, page_history_saved_state* state);
int page_history_deactivate(page_history* page, page_history_saved_state* state);
int page_history_destroy(page_history* page);
