#pragma once
// The web view of the browser widget: it loads the URLs the widget gives it,
// lets the application's link handler take links first, refuses every scheme
// but http, https and about:blank, and reports each new page URL to the
// widget (its current URL and its count of requests in flight).
#include "platform/web_view.h"
#include "toolkit/graphic/geometry.h"
#include "toolkit/ios_interface/widget_common.h"

struct WIDGET;

// The application's link handler: a non-zero low byte keeps the page from
// loading.
using browser_link_handler = int (*)(WIDGET* browser, const char* url, int length, int flag);

class IOSBrowser : public plat::WebView, public plat::WebViewDelegate, public WidgetViewUninit {
 public:
  IOSBrowser(plat::View* parent, const KX_RECT& rect, int visible, WIDGET* widget, int attr);

  bool shouldStartLoadWithRequest(plat::WebView* view, const plat::URLRequest& request,
                                  plat::NavigationType type) override;
  void webViewDidStartLoad(plat::WebView*) override {}
  void webViewDidFinishLoad(plat::WebView*) override {}
  void didFailLoadWithError(plat::WebView*, int) override {}

  // The link check: the handler's answer taken as a signed byte; 0 without
  // a widget or a handler.
  int setLinkeHandler(const char* url, int length, int flag);

  WIDGET* getiBrowser() const { return iBrowser_; }
  void setiBrowser(WIDGET* b) {
    if (b) iBrowser_ = b;
  }
  WIDGET* iBrowser() const { return iBrowser_; }
  void setIBrowser(WIDGET* b) { iBrowser_ = b; }
  browser_link_handler getiHandler() const { return iHandler_; }
  void setiHandler(browser_link_handler h) { iHandler_ = h; }
  int iAttr() const { return iAttr_; }
  void setIAttr(int a) { iAttr_ = a; }
  void* widget_pointer() const override { return iBrowser_; }
  int attr() const override { return iAttr_; }
  // What destroying the view does first: it no longer knows its widget and
  // leaves its superview.
  void uninit() override;

 protected:
  ~IOSBrowser() override = default;

 private:
  WIDGET* iBrowser_;
  browser_link_handler iHandler_ = nullptr;
  int iAttr_;
};

void* ios_create_browser(WIDGET* browser, void* parent_view, const KX_RECT* rect, int visible, int attributes);
// 1 for a null view or text, and for a URL of any scheme but http, https
// and about:blank (nothing loads then); else 0 with the load started.
int ios_browser_load_url(void* view, const char* url);
int ios_set_browser_visible(void* view, int flag);
int ios_set_browser_enable(void* view, int flag);
int ios_set_browser_focus(void* parent_view, void* view, int flag);
int ios_set_browser_url_handler(void* view, int reserved, browser_link_handler handler);
