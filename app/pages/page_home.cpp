#include "app/pages/page_home.h"

#include <new>

#include "app/pages/page_placeholder.h"

struct page_home {
  WIDGET* text = nullptr;
};

int page_home_create(page_home** out) {
  if (!out) return -1;
  *out = new (std::nothrow) page_home{};
  return *out ? 0 : 1025;
}

int page_home_activate(page_home* page, page_home_saved_state* state) {
  if (!page || !state) return -1;
  if (!page->text) page->text = app_placeholder_page_show(state->parent, "home page");
  return 0;
}

int page_home_inactivate(page_home* page, page_home_saved_state*) {
  if (!page) return -1;
  app_placeholder_page_hide(page->text);
  return 0;
}

int page_home_destroy(page_home* page) {
  if (!page) return -1;
  app_placeholder_page_hide(page->text);
  delete page;
  return 0;
}
