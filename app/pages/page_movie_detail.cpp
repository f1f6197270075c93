#include "app/pages/page_movie_detail.h"

#include <new>

#include "app/core/placeholder_window.h"

struct page_movie_detail {
  WINDOW* window = nullptr;
};

int page_movie_detail_create(page_movie_detail** out) {
  if (!out) return -1;
  *out = new (std::nothrow) page_movie_detail{};
  return *out ? 0 : 1025;
}
int page_movie_detail_activate(page_movie_detail* p, movie_detail_open_param*) {
  if (!p) return -1;
  if (!p->window) p->window = app_placeholder_window_create(13000, "movie detail", false);
  return 0;
}
int page_movie_detail_inactivate(page_movie_detail* p, movie_detail_open_param*) {
  if (!p) return -1;
  app_placeholder_window_destroy(p->window);
  return 0;
}
int page_movie_detail_destroy(page_movie_detail* p) {
  if (!p) return -1;
  app_placeholder_window_destroy(p->window);
  delete p;
  return 0;
}
