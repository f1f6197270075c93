#include "app/pages/page_category.h"

#include <new>

#include "app/pages/page_placeholder.h"

struct page_category {
  WIDGET* text = nullptr;
};

int page_category_create(page_category** out) {
  if (!out) return -1;
  *out = new (std::nothrow) page_category{};
  return *out ? 0 : 1025;
}

int page_category_activate(page_category* page, page_category_saved_state* state) {
  if (!page || !state) return -1;
  if (!page->text) page->text = app_placeholder_page_show(state->parent, "category page");
  return 0;
}

int page_category_inactivate(page_category* page, page_category_saved_state*) {
  if (!page) return -1;
  app_placeholder_page_hide(page->text);
  return 0;
}

int page_category_destroy(page_category* page) {
  if (!page) return -1;
  app_placeholder_page_hide(page->text);
  delete page;
  return 0;
}
