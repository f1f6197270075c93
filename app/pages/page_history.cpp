#include "app/pages/page_history.h"

#include <new>

#include "app/pages/page_placeholder.h"

struct page_history {
  WIDGET* text = nullptr;
};

int page_history_create(page_history** out) {
  if (!out) return -1;
  *out = new (std::nothrow) page_history{};
  return *out ? 0 : 1025;
}

int page_history_activate(page_history* page, page_history_saved_state* state) {
  if (!page || !state) return -1;
  if (!page->text) page->text = app_placeholder_page_show(state->parent, "history page");
  return 0;
}

int page_history_deactivate(page_history* page, page_history_saved_state*) {
  if (!page) return -1;
  app_placeholder_page_hide(page->text);
  return 0;
}

int page_history_destroy(page_history* page) {
  if (!page) return -1;
  app_placeholder_page_hide(page->text);
  delete page;
  return 0;
}
