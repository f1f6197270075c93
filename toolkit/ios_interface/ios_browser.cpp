/*
 * Ties a web view to its toolkit widget. The toolkit holds the view as an untyped handle:
 * ios_create_browser makes it, and the other ios_ functions turn it back into an IOSBrowser before
 * acting. A navigation passes through shouldStartLoadWithRequest, which offers the URL to the link
 * handler, then checks its scheme, and last stores it in the widget. Once uninit has cut the
 * widget link, navigations touch no widget.
 */
#include "toolkit/ios_interface/ios_browser.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "toolkit/widget/browser.h"

namespace {

// Null, or a view of another class, gives null, which the callers below answer with 1.
IOSBrowser* as_browser(void* view) { return dynamic_cast<IOSBrowser*>(static_cast<plat::View*>(view)); }

// The widget's whole current URL, however long: the bounded copy is given
// a buffer sized to the stored URL, so no page URL is ever cut.
std::string widget_url(WIDGET* browser) {
  const char* stored = browser_current_url(browser);
  if (!stored) return {};
  const size_t length = std::strlen(stored);
  // The bounded copy takes its size as an int, terminator included, so a text this long is
  // returned straight from the stored string.
  if (length >= size_t(INT_MAX)) return stored;
  std::vector<char> buffer(length + 1, 0);
  if (browser_get_url(browser, buffer.data(), int(buffer.size())) != 0) return {};
  return std::string(buffer.data(), length);
}

}  // namespace

// Width and height are subtracted in 64 bits, so edges far apart cannot overflow an int before the
// conversion to float.
IOSBrowser::IOSBrowser(plat::View* parent, const KX_RECT& r, int visible, WIDGET* widget, int attr)
    : plat::WebView({float(r.left), float(r.top), float(int64_t(r.right) - r.left), float(int64_t(r.bottom) - r.top)}),
      iBrowser_(widget),
      iAttr_(attr) {
  set_scales_pages_to_fit(false);
  set_background_color(0);
  set_opaque(false);
  set_bounces(false);
  IOSWidgetCommon::init(this, parent, visible);
  set_delegate(this);
}

// The widget pointer goes first: a navigation asked about later skips the handler and returns
// before any widget call.
void IOSBrowser::uninit() {
  iBrowser_ = nullptr;
  set_delegate(nullptr);
  IOSWidgetCommon::uninit(this);
}

int IOSBrowser::setLinkeHandler(const char* url, int length, int flag) {
  if (!iBrowser_ || !iHandler_) return 0;
  // Only the low byte counts: an answer of 256 becomes 0 and lets the page load, while 255 becomes
  // -1 and stops it.
  return static_cast<int8_t>(iHandler_(iBrowser_, url, length, flag));
}

bool IOSBrowser::shouldStartLoadWithRequest(plat::WebView*, const plat::URLRequest& request, plat::NavigationType) {
  if (request.url) {
    const std::string& url = *request.url;
    const int length = url.size() > size_t(INT_MAX) ? INT_MAX : int(url.size());
    if (setLinkeHandler(url.c_str(), length, 0) != 0) return false;
    // Links the application did not take load only over the web's schemes.
    if (!plat::url_is_loadable(url)) return false;
  }
  // With no widget or no URL there is nothing to record, and the load goes ahead.
  if (!iBrowser_ || !request.url || request.url->empty()) return true;
  const std::string current = widget_url(iBrowser_);
  // A request for the URL the widget already holds leaves its URL and request count alone. An
  // empty current URL, which is also what a failed copy gives, counts as different.
  if (current.empty() || current != *request.url) {
    browser_set_url(iBrowser_, request.url->c_str());
    browser_set_request_count(iBrowser_, 1);
  }
  return true;
}

void* ios_create_browser(WIDGET* widget, void* parent_view, const KX_RECT* rect, int visible, int attributes) {
  if (!rect) return nullptr;
  return new IOSBrowser(static_cast<plat::View*>(parent_view), *rect, visible, widget, attributes);
}

int ios_browser_load_url(void* view, const char* url) {
  IOSBrowser* b = as_browser(view);
  if (!b || !url) return 1;
  if (!plat::url_is_loadable(url)) return 1;
  b->loadRequest(plat::URLRequest::with_text(url));
  return 0;
}

int ios_set_browser_visible(void* view, int flag) {
  IOSBrowser* b = as_browser(view);
  if (!b) return 1;
  b->set_hidden(flag == 0);
  return 0;
}

// The flag has no effect; the answer only tells whether the handle is a browser.
int ios_set_browser_enable(void* view, int) { return as_browser(view) ? 0 : 1; }

int ios_set_browser_focus(void* parent_view, void* view, int flag) {
  IOSBrowser* b = as_browser(view);
  if (!b) return 1;
  // Focus here means raising the view above its siblings; a zero flag does not lower it again.
  if (flag && parent_view) static_cast<plat::View*>(parent_view)->bring_subview_to_front(b);
  return 0;
}

int ios_set_browser_url_handler(void* view, int, browser_link_handler handler) {
  IOSBrowser* b = as_browser(view);
  if (!b) return 1;
  b->setiHandler(handler);
  return 0;
}
