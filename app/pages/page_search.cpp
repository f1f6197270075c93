#include "app/pages/page_search.h"

#include <new>

#include "app/pages/page_placeholder.h"

struct page_search {
  WIDGET* text = nullptr;
};

int page_search_create(page_search** out) {
  if (!out) return -1;
  *out = new (std::nothrow) page_search{};
  return *out ? 0 : 1025;
}

int page_search_activate(page_search* page, page_search_saved_state* state) {
  if (!page || !state) return -1;
  if (!page->text) page->text = app_placeholder_page_show(state->parent, "search page");
  return 0;
}

int page_search_deactivate(page_search* page, page_search_saved_state*) {
  if (!page) return -1;
  app_placeholder_page_hide(page->text);
  return 0;
}

int page_search_destroy(page_search* page) {
  if (!page) return -1;
  app_placeholder_page_hide(page->text);
  delete page;
  return 0;
}
