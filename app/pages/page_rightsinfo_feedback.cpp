#include "app/pages/page_rightsinfo_feedback.h"

#include <new>

#include "app/pages/page_placeholder.h"
#include "toolkit/window/window.h"

struct page_rightsinfo_feedback {
  int unused = 0;
};

int page_rightsinfo_feedback_create(page_rightsinfo_feedback** out) {
  if (!out) return -1;
  *out = new (std::nothrow) page_rightsinfo_feedback{};
  return *out ? 0 : 1025;
}

int page_rightsinfo_feedback_init(page_rightsinfo_feedback* page, WINDOW* main_window) {
  if (!page || !main_window) return -1;
  // Nothing to show yet; the object is not kept.
  delete page;
  return 0;
}
