#pragma once
// The web view: it asks its delegate before every navigation (a load, a
// tapped link, a redirect, back, forward, reload), fetches the page and its
// pictures on a worker thread, lays the page out and draws it, and scrolls it
// in a scroll view (drag and wheel). It loads only http, https and
// about:blank; any other scheme never loads, whatever the delegate says. A
// page that fails gives the delegate's error call and shows a short text.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/scroll_view.h"
#include "platform/view.h"

namespace plat {

class WebView;

enum class NavigationType {
  LinkClicked = 0,
  FormSubmitted = 1,
  BackForward = 2,
  Reload = 3,
  FormResubmitted = 4,
  Other = 5
};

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

// Why a load failed (the delegate's error call).
enum class WebLoadError {
  None = 0,
  Network = 1,           // no connection, a broken answer
  Timeout = 2,           // the page did not come in time
  TooLarge = 3,          // above the size a page may have
  TooManyRedirects = 4,  // more than kMaxRedirects
  Status = 5,            // the server answered 400 or above
  Charset = 6,           // a charset we cannot read
};

class WebViewDelegate {
 public:
  virtual ~WebViewDelegate() = default;
  virtual bool shouldStartLoadWithRequest(WebView* view, const URLRequest& request, NavigationType type) = 0;
  virtual void webViewDidStartLoad(WebView*) {}
  virtual void webViewDidFinishLoad(WebView*) {}
  virtual void didFailLoadWithError(WebView*, int) {}
};

class PageLayout;
class PageFetcher;
struct FetchResult;

class WebView : public View, private ScrollViewDelegate {
 public:
  static constexpr int kMaxRedirects = 10;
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
  // A navigation the page itself starts (a tapped link, a redirect), or
  // one a test scripts.
  void navigate(const std::string& url, NavigationType type);
  void reload();
  bool canGoBack() const { return !back_.empty(); }
  bool canGoForward() const { return !forward_.empty(); }
  void goBack();
  void goForward();
  void stopLoading();
  bool loading() const { return loading_; }

  void set_delegate(WebViewDelegate* d) { delegate_ = d; }
  WebViewDelegate* delegate() const { return delegate_; }
  bool scales_pages_to_fit() const { return scales_; }
  void set_scales_pages_to_fit(bool on) { scales_ = on; }
  // The scrolling subview of the page.
  ScrollView* scroll_view() const { return scroller_; }
  bool bounces() const { return scroller_->bounces(); }
  void set_bounces(bool on) { scroller_->set_bounces(on); }

  const std::string& current_url() const { return current_; }
  // The most recent navigations, oldest first (at most kKeptNavigations).
  static constexpr size_t kKeptNavigations = 256;
  const std::vector<Navigation>& navigations() const { return navigations_; }
  int load_requests() const { return load_requests_; }

  // A test mode for callers that script navigations only: every load ends
  // at once on an empty page and nothing is fetched. Off by default.
  static void set_scripted_pages(bool on);

  // The shown page: its title, the error of the last load (None when it
  // loaded) and the link under a point of the view (empty when none).
  std::string page_title() const;
  WebLoadError last_error() const { return error_; }
  std::string link_at(Point p) const;
  // A tap at a point of the view: a link there is followed as clicked.
  void tap(Point p);

  void layout_subviews() override;

 protected:
  ~WebView() override;

 private:
  class PageView;
  void run(const URLRequest& request, NavigationType type, int redirects = 0, bool history = true,
           const std::string* post = nullptr);
  void start(const std::string& url, NavigationType type, int redirects, const std::string* post);
  void page_arrived(uint64_t serial, int redirects, FetchResult r);
  void resource_arrived(uint64_t serial, const std::string& url, bool sheet, FetchResult r);
  void fail(WebLoadError e);
  void show_page();
  void scrollViewDidScroll(ScrollView*) override;

  WebViewDelegate* delegate_ = nullptr;
  bool scales_ = false;
  std::string current_;
  std::vector<Navigation> navigations_;
  int load_requests_ = 0;
  ScrollView* scroller_ = nullptr;  // held by the view tree
  PageView* page_view_ = nullptr;
  std::unique_ptr<PageLayout> page_;
  std::unique_ptr<PageFetcher> fetcher_;
  uint64_t serial_ = 0;  // the page load in progress; older results are dropped
  bool loading_ = false;
  WebLoadError error_ = WebLoadError::None;
  std::vector<std::string> back_;
  std::vector<std::string> forward_;
};

}  // namespace plat
