#pragma once
// The web view stand-in: it never touches the network. It records each load
// request and each navigation, asks its delegate before every navigation,
// then reports the start and the finish of the load; tests and headless runs
// script what a page would do (a link, a redirect, a form post, a reload).
// It loads only http, https and about:blank; any other scheme never loads,
// whatever the delegate says. It draws a plain placeholder.
#include <optional>
#include <string>
#include <vector>

#include "platform/view.h"

namespace plat {

class WebView;

enum class NavigationType { LinkClicked = 0, FormSubmitted = 1, BackForward = 2, Reload = 3, FormResubmitted = 4, Other = 5 };

// A request for a URL; without a URL when the text was no URL.
struct URLRequest {
  std::optional<std::string> url;  // the absolute URL text, UTF-8

  // A request for the text: no URL when it is empty, has no scheme, or holds
  // spaces or control characters.
  static URLRequest with_text(const std::string& text);
};

// The scheme of a URL text, lower-cased; empty when there is none.
std::string url_scheme(const std::string& url);
// http, https (any case) and exactly about:blank.
bool url_is_loadable(const std::string& url);

class WebViewDelegate {
 public:
  virtual ~WebViewDelegate() = default;
  virtual bool shouldStartLoadWithRequest(WebView* view, const URLRequest& request, NavigationType type) = 0;
  virtual void webViewDidStartLoad(WebView*) {}
  virtual void webViewDidFinishLoad(WebView*) {}
  virtual void didFailLoadWithError(WebView*, int) {}
};

class WebView : public View {
 public:
  struct Navigation {
    std::string url;  // empty for a request without URL
    NavigationType type = NavigationType::Other;
    bool allowed = false;  // the delegate's answer (true without delegate)
    bool loaded = false;   // allowed and of a loadable scheme
  };

  explicit WebView(Rect frame = {});

  // Asks the delegate, then (when allowed and loadable) starts and finishes
  // the load: the page becomes the current one.
  void loadRequest(const URLRequest& request);
  // A navigation the page itself starts, scripted by a test.
  void navigate(const std::string& url, NavigationType type);
  void reload() { if (!current_.empty()) navigate(current_, NavigationType::Reload); }

  void set_delegate(WebViewDelegate* d) { delegate_ = d; }
  WebViewDelegate* delegate() const { return delegate_; }
  bool scales_pages_to_fit() const { return scales_; }
  void set_scales_pages_to_fit(bool on) { scales_ = on; }
  // The scrolling subview of the page; it never bounces here.
  View* scroll_view() const { return subviews().empty() ? nullptr : subviews().front(); }
  bool bounces() const { return bounces_; }
  void set_bounces(bool on) { bounces_ = on; }

  const std::string& current_url() const { return current_; }
  // The most recent navigations, oldest first (at most kKeptNavigations).
  static constexpr size_t kKeptNavigations = 256;
  const std::vector<Navigation>& navigations() const { return navigations_; }
  int load_requests() const { return load_requests_; }

  void draw(DrawContext& ctx, const Rect& dirty) override;

 protected:
  ~WebView() override = default;

 private:
  void run(const URLRequest& request, NavigationType type);

  WebViewDelegate* delegate_ = nullptr;
  bool scales_ = false;
  bool bounces_ = true;
  std::string current_;
  std::vector<Navigation> navigations_;
  int load_requests_ = 0;
};

}  // namespace plat
