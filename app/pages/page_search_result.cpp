#include "app/pages/page_search_result.h"

#include <new>

#include "app/pages/page_placeholder.h"

struct page_search_result {
  WIDGET* text = nullptr;
};

int page_search_result_create(page_search_result** out) {
  if (!out) return -1;
  *out = new (std::nothrow) page_search_result{};
  return *out ? 0 : 1025;
}

int page_search_result_activate(page_search_result* page, page_search_result_saved_state* state) {
  if (!page || !state) return -1;
  if (!page->text) page->text = app_placeholder_page_show(state->parent, "search result page");
  return 0;
}

int page_search_result_deactivate(page_search_result* page, page_search_result_saved_state*) {
  if (!page) return -1;
  app_placeholder_page_hide(page->text);
  return 0;
}

int page_search_result_destroy(page_search_result* page) {
  if (!page) return -1;
  app_placeholder_page_hide(page->text);
  delete page;
  return 0;
}
