// Arbitrary bytes as a URL a page navigates to, or a URL the widget loads:
// the scheme check, the link handler's view of it, the request it makes and
// the whole-URL compare against the widget's current one.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/view.h"
#include "platform/web_view.h"
#include "runtime/common/mempool.h"
#include "toolkit/ios_interface/ios_browser.h"
#include "toolkit/ios_interface/widget_view.h"
#include "toolkit/graphic/zeroed.h"
#include "toolkit/widget/browser.h"
#include "toolkit/widget/widget.h"

namespace {

int handler(WIDGET*, const char* url, int length, int) {
  // Takes the application's own scheme; reads every byte it is given.
  int sum = 0;
  for (int i = 0; i < length; ++i) sum += static_cast<unsigned char>(url[i]);
  return length > 4 && std::memcmp(url, "app:", 4) == 0 ? 1 : sum << 8;
}

WIDGET* g_widget = nullptr;
plat::View* g_parent = nullptr;
IOSBrowser* g_view = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (ev_os_init("log.conf") != 0) return 1;
  // Navigations only: no page is fetched.
  plat::WebView::set_scripted_pages(true);
  g_parent = new plat::View({0, 0, 320, 480});
  KX_RECT r{0, 0, 320, 480};
  // The browser widget's record, made the way create_browser makes one.
  BROWSER* b = graphic_alloc_zeroed<BROWSER>();
  construct_widget(&b->widget, 1, nullptr, &r, 1, 0, WIDGET_TYPE_BROWSER);
  g_widget = &b->widget;
  g_view = static_cast<IOSBrowser*>(ios_create_browser(g_widget, g_parent, &r, 1, 0));
  b->web_view = g_view;
  b->widget.view = g_view;
  ios_set_browser_url_handler(g_view, 0, handler);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string url(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string before = g_view->current_url();
  const int count = browser_get_request_count(g_widget);
  if (data[0] & 1) {
    // The widget's call takes a C string: the text ends at a zero byte.
    const int r = ios_browser_load_url(g_view, url.c_str());
    if (!plat::url_is_loadable(url.c_str()) && r != 1) __builtin_trap();
  } else {
    g_view->navigate(url, static_cast<plat::NavigationType>(data[0] % 6));
  }
  // Only a web URL, as given, ever becomes the page; a new one counts once.
  const std::string& now = g_view->current_url();
  if (now != before) {
    if (!plat::url_is_loadable(now) || now.size() > url.size() || now != url.substr(0, now.size())) __builtin_trap();
    const char* stored = browser_current_url(g_widget);
    if (browser_get_request_count(g_widget) != count + 1 || !stored || now != stored) __builtin_trap();
  }
  // The plain-text view of the scheme never holds upper case or a colon.
  for (char c : plat::url_scheme(url))
    if (c == ':' || (c >= 'A' && c <= 'Z')) __builtin_trap();
  return 0;
}
