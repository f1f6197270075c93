/*
 * Wraps a platform web view in a widget and keeps a URL and a request count beside it.
 * create_browser makes the view first, then constructs the widget, connects the destroy handler
 * and may start a first load. Loading and the stored URL are separate: loads go straight to the
 * view, and here only browser_set_url and the destroy handler change the URL that the getters
 * return.
 */
#include "toolkit/widget/browser.h"

#include <algorithm>
#include <cstring>

#include "runtime/common/mempool.h"
#include "toolkit/event/event.h"
#include "toolkit/graphic/zeroed.h"
#include "toolkit/ios_interface/widget_view.h"

namespace {

BROWSER* as_browser(WIDGET* w) { return reinterpret_cast<BROWSER*>(w); }

int browser_destroy(WIDGET* w, int, void*, int*) {
  BROWSER* b = as_browser(w);
  kx_free(b->url);
  b->url = nullptr;
  return 0;
}

}  // namespace

WIDGET* create_browser(int id, WIDGET* parent, const KX_RECT* rect, int visible, int attributes, const char* url) {
  if (!rect) return nullptr;
  BROWSER* b = graphic_alloc_zeroed<BROWSER>();
  if (!b) return nullptr;
  b->parent_view = parent ? parent->view : nullptr;
  b->web_view = ios_create_browser(&b->widget, b->parent_view, rect, visible, attributes);
  // Nothing has been constructed or connected yet, so freeing the block is all the cleanup needed.
  if (!b->web_view) {
    kx_free(b);
    return nullptr;
  }
  construct_widget(&b->widget, id, parent, rect, visible, attributes, WIDGET_TYPE_BROWSER);
  b->widget.view = b->web_view;
  connect_event(&b->widget, EVENT_DESTROY, nullptr, browser_destroy, 1);
  if (url) {
    // Lowered first: the web view raises it again when that load starts.
    --b->request_count;
    ios_browser_load_url(b->web_view, url);
  }
  return &b->widget;
}

int browser_load_url(WIDGET* w, const char* url) {
  if (!w || !url || !as_browser(w)->web_view) return 0;
  // Balances the raise that comes when the load starts: a count of 0 goes to -1 and back to 0, so
  // the program's own loads add nothing.
  --as_browser(w)->request_count;
  return ios_browser_load_url(as_browser(w)->web_view, url);
}

int browser_get_url(WIDGET* w, char* buffer) {
  if (!w || !buffer) return 1;
  const char* url = as_browser(w)->url;
  std::strcpy(buffer, url ? url : "");
  return 0;
}

int browser_get_url(WIDGET* w, char* buffer, int size) {
  if (!w || !buffer || size < 1) return 1;
  const char* url = as_browser(w)->url;
  // Counts bytes, not characters: with size 4, "abcdef" is copied as "abc" and the zero goes to
  // index 3.
  const size_t n = url ? std::min(std::strlen(url), size_t(size - 1)) : 0;
  if (n) std::memcpy(buffer, url, n);
  buffer[n] = 0;
  return 0;
}

const char* browser_current_url(WIDGET* w) { return w ? as_browser(w)->url : nullptr; }

int browser_set_url(WIDGET* w, const char* url) {
  if (!w) return 1;
  BROWSER* b = as_browser(w);
  kx_free(b->url);
  b->url = nullptr;
  if (!url) return 1;
  const size_t n = std::strlen(url);
  // The block is zeroed and one byte longer than the text, so the copy is already terminated.
  char* copy = graphic_alloc_zeroed<char>(n + 1);
  if (!copy) return 1;
  std::memcpy(copy, url, n);
  b->url = copy;
  return 0;
}

int browser_set_request_count(WIDGET* w, int flag) {
  if (w) as_browser(w)->request_count += flag ? 1 : -1;
  return 0;
}

int browser_get_request_count(WIDGET* w) { return w ? as_browser(w)->request_count : 0; }

int browser_set_link_handler(WIDGET* w, int, browser_link_handler fn) {
  if (!w) return 0;
  return ios_set_browser_url_handler(as_browser(w)->web_view, 0, fn);
}
