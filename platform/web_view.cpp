/*
 * Loads web pages, lays them out and shows them inside a scroll view, with history and delegate
 * calls. A navigation passes through run, which asks the delegate and records it, then start,
 * which fetches, and page_arrived, which follows a redirect, reports a failure or installs the
 * page; show_page then lays it out and repaints. Pictures and style sheets come back separately
 * through resource_arrived. A serial number, raised by each start or stop, ties results to their
 * load so that late ones are ignored.
 */
#include "platform/web_view.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>

#include "platform/device.h"
#include "platform/web_view_fetch.h"
#include "platform/web_view_page.h"

namespace plat {

// Text without a scheme, or with a space or control byte in it, leaves url unset; run still
// records such a request but does not load it.
URLRequest URLRequest::with_text(const std::string& text) {
  URLRequest r;
  if (url_scheme(text).empty()) return r;
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7F) return r;
  r.url = text;
  return r;
}

std::string url_scheme(const std::string& url) {
  if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return {};
  std::string scheme;
  for (unsigned char c : url) {
    if (c == ':') return scheme;
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return {};
    scheme.push_back(static_cast<char>(std::tolower(c)));
  }
  return {};
}

bool url_is_loadable(const std::string& url) {
  const std::string scheme = url_scheme(url);
  if (scheme == "http" || scheme == "https") return true;
  if (scheme != "about") return false;
  // Skips the six characters of "about:". The rest must be exactly "blank" in any case, so
  // "about:BLANK" loads and "about:blank#x" does not.
  std::string rest = url.substr(6);
  for (char& c : rest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return rest == "blank";
}

namespace {

// Shared by all web views: while it is on, start shows an empty page for any loadable address and
// fetches nothing.
std::atomic<bool> g_scripted_pages{false};

// The short text a failed page shows.
const char* error_text(WebLoadError e) {
  switch (e) {
    case WebLoadError::Timeout:
      return "网页无法打开：连接超时";
    case WebLoadError::TooLarge:
      return "网页无法打开：网页过大";
    case WebLoadError::TooManyRedirects:
      return "网页无法打开：重定向过多";
    case WebLoadError::Status:
      return "网页无法打开：服务器拒绝了请求";
    case WebLoadError::Charset:
      return "网页无法打开：不支持的字符集";
    default:
      return "网页无法打开：无法连接服务器";
  }
}

WebLoadError load_error(FetchError e) {
  switch (e) {
    case FetchError::Timeout:
      return WebLoadError::Timeout;
    case FetchError::TooLarge:
      return WebLoadError::TooLarge;
    case FetchError::TooManyRedirects:
      return WebLoadError::TooManyRedirects;
    case FetchError::Status:
      return WebLoadError::Status;
    default:
      return WebLoadError::Network;
  }
}

}  // namespace

// The page's visible part: it sits at the scroll view's content offset,
// as large as the web view, and draws that part of the page. A tap on it
// that did not become a drag follows the link under the finger.
class WebView::PageView : public View {
 public:
  explicit PageView(WebView* owner) : owner_(owner) { set_opaque(false); }

  void draw(DrawContext& ctx, const Rect&) override {
    PageLayout* page = owner_ ? owner_->page_.get() : nullptr;
    if (!page || page->empty()) return;
    // The page was laid out for the device's main scale. If the store uses another one, the page
    // is laid out again, which also marks this view dirty for a further pass.
    if (page->scale() != ctx.scale()) {
      page->set_scale(ctx.scale());
      owner_->show_page();
    }
    // Pages draw on white, as browsers do.
    canvas_.reset(ctx.width(), ctx.height(), 0xFFFFFFFF);
    // Read after show_page, which may have moved this view. The frame's origin is the scroll
    // offset, and so the part of the page to draw.
    const Rect f = frame();
    page->draw(canvas_, int(std::lround(f.x)), int(std::lround(f.y)));
    ctx.copy_pixels(0, 0, canvas_.pixels.data(), canvas_.width, canvas_.height, canvas_.width * 4);
  }

  void touches_began(const TouchSet& t, const TouchEvent&) override {
    if (!t.empty()) down_ = t.front()->id;
  }
  void touches_moved(const TouchSet&, const TouchEvent&) override {}
  void touches_cancelled(const TouchSet&, const TouchEvent&) override { down_ = 0; }
  void touches_ended(const TouchSet& t, const TouchEvent&) override {
    // Only the touch that began here counts as a tap; a cancelled one has reset down_ and no
    // longer matches.
    if (t.empty() || t.front()->id != down_) return;
    down_ = 0;
    if (owner_) owner_->tap(t.front()->location_in(owner_));
  }

  // Not retained; the web view sets it to null in its destructor, so it is checked before use.
  WebView* owner_;

 private:
  PageCanvas canvas_;
  int down_ = 0;
};

WebView::WebView(Rect frame) : View(frame), page_(std::make_unique<PageLayout>(Device::shared().main_scale())) {
  scroller_ = new ScrollView({0, 0, frame.width, frame.height});
  scroller_->set_opaque(false);
  scroller_->set_delegate(this);
  scroller_->set_clips_to_bounds(true);
  add_subview(scroller_);
  // The superview took its own reference in add_subview, so the one from new is given up here. The
  // raw pointer stays good while the tree holds the view.
  scroller_->release();
  page_view_ = new PageView(this);
  page_view_->set_frame({0, 0, frame.width, frame.height});
  scroller_->add_subview(page_view_);
  page_view_->release();
  // The page calls this for the pictures and style sheets it needs. Before the first fetched page
  // there is no fetcher and the request is dropped.
  page_->set_request([this](const std::string& url, bool sheet) {
    if (!fetcher_) return;
    // Copied now, so the result is matched against the load that asked for it and not the one
    // running when it arrives.
    const uint64_t serial = serial_;
    FetchRequest q;
    q.url = url;
    q.picture = !sheet;
    fetcher_->fetch(q,
                    [this, serial, url, sheet](FetchResult r) { resource_arrived(serial, url, sheet, std::move(r)); });
  });
}

WebView::~WebView() {
  // The scroll view may outlive this object through another reference and must not call back into
  // it.
  scroller_->set_delegate(nullptr);
  // A touch may still hold the page view.
  page_view_->owner_ = nullptr;
  // The fetcher's results are dropped from here on.
  fetcher_.reset();
}

void WebView::set_scripted_pages(bool on) { g_scripted_pages = on; }

void WebView::layout_subviews() {
  const Rect b = bounds();
  scroller_->set_frame({0, 0, b.width, b.height});
  show_page();
}

void WebView::loadRequest(const URLRequest& request) {
  // Counts calls from outside only; links, reloads, history steps and redirects enter through run
  // and leave it alone.
  ++load_requests_;
  run(request, NavigationType::Other);
}

void WebView::navigate(const std::string& url, NavigationType type) { run(URLRequest::with_text(url), type); }

void WebView::reload() {
  // Passes history as false, so the address is not pushed onto the back list again.
  if (!current_.empty()) run(URLRequest::with_text(current_), NavigationType::Reload, 0, false);
}

void WebView::goBack() {
  if (back_.empty()) return;
  // With A in the back list and B current, B moves to the forward list and A is loaded. history is
  // false because run would otherwise push B back and clear the forward list.
  const std::string url = back_.back();
  back_.pop_back();
  if (!current_.empty()) forward_.push_back(current_);
  run(URLRequest::with_text(url), NavigationType::BackForward, 0, false);
}

void WebView::goForward() {
  if (forward_.empty()) return;
  const std::string url = forward_.back();
  forward_.pop_back();
  if (!current_.empty()) back_.push_back(current_);
  run(URLRequest::with_text(url), NavigationType::BackForward, 0, false);
}

void WebView::stopLoading() {
  // Raising the serial makes a result that still arrives count as stale. The delegate is not told
  // of the stop.
  ++serial_;
  loading_ = false;
  if (fetcher_) fetcher_->cancel_all();
}

void WebView::run(const URLRequest& request, NavigationType type, int redirects, bool history,
                  const std::string* post) {
  Navigation n;
  n.url = request.url.value_or(std::string());
  n.type = type;
  // Keep the view alive through the delegate's calls.
  Ref<View> hold(this);
  // The delegate is asked even when the request has no usable address, and the answer is recorded
  // whether or not a load follows.
  n.allowed = delegate_ ? delegate_->shouldStartLoadWithRequest(this, request, type) : true;
  n.loaded = n.allowed && request.url && url_is_loadable(*request.url);
  // The record keeps the recent navigations only: a page left open for long
  // must not grow it without bound.
  if (navigations_.size() >= kKeptNavigations) navigations_.erase(navigations_.begin());
  navigations_.push_back(n);
  if (!n.loaded) return;
  // Redirect steps and loads of the current address add no history entry. A new address starts a
  // new branch, so the forward list is dropped.
  if (history && redirects == 0 && !current_.empty() && current_ != *request.url) {
    back_.push_back(current_);
    forward_.clear();
    if (back_.size() > kKeptNavigations) back_.erase(back_.begin());
  }
  start(*request.url, type, redirects, post);
}

void WebView::start(const std::string& url, NavigationType type, int redirects, const std::string* post) {
  current_ = url;
  // From here on, results of earlier loads no longer match and are ignored.
  const uint64_t serial = ++serial_;
  loading_ = true;
  error_ = WebLoadError::None;
  if (delegate_) delegate_->webViewDidStartLoad(this);
  if (url_scheme(url) == "about" || g_scripted_pages) {
    // about:blank (and every page in the scripted mode): an empty page at once.
    page_->set_html("", "");
    // Cleared before the delegate call, so the delegate sees the load as finished and may start
    // another.
    loading_ = false;
    show_page();
    if (delegate_) delegate_->webViewDidFinishLoad(this);
    return;
  }
  if (!fetcher_) fetcher_ = std::make_unique<PageFetcher>();
  // A new page drops the pictures of the last one still on their way.
  if (redirects == 0) fetcher_->cancel_all();
  FetchRequest q;
  q.url = url;
  q.page = true;
  // A reload asks for the page past the cache; other navigations may be answered from it.
  q.bypass_cache = type == NavigationType::Reload;
  if (post) {
    // An empty form still posts: a body of nothing.
    q.post_body = post->empty() ? std::string() : *post;
    q.post_type = "application/x-www-form-urlencoded";
    q.post = true;
  }
  // The redirect count travels with the callback, so a chain of redirects is counted across
  // separate fetches.
  fetcher_->fetch(q, [this, serial, redirects](FetchResult r) { page_arrived(serial, redirects, std::move(r)); });
}

void WebView::page_arrived(uint64_t serial, int redirects, FetchResult r) {
  if (serial != serial_) return;
  Ref<View> hold(this);
  if (!r.redirect.empty()) {
    // redirects is the number already followed, so kMaxRedirects of them are allowed and the next
    // one fails.
    if (redirects >= kMaxRedirects) {
      fail(WebLoadError::TooManyRedirects);
      return;
    }
    // Each redirect passes the delegate like any other navigation.
    run(URLRequest::with_text(r.redirect), NavigationType::Other, redirects + 1, false);
    // A load that starts takes a new serial, so an unchanged one means that run returned without
    // starting.
    if (serial == serial_) {
      // Refused or not loadable: the load ends on the page it had.
      loading_ = false;
      if (delegate_) delegate_->webViewDidFinishLoad(this);
    }
    return;
  }
  if (r.error != FetchError::None) {
    // A cancelled fetch ends quietly: the page stays as it was and the delegate hears nothing.
    if (r.error != FetchError::Cancelled) fail(load_error(r.error));
    return;
  }
  auto text = page_text_to_utf8(r.body, page_charset(r.content_type, r.body));
  if (!text) {
    fail(WebLoadError::Charset);
    return;
  }
  loading_ = false;
  page_->set_html(*text, r.url.empty() ? current_ : r.url);
  // Back to the top before show_page, so the new page is not first placed at the old page's
  // offset.
  scroller_->set_content_offset({0, 0}, false);
  show_page();
  if (delegate_) delegate_->webViewDidFinishLoad(this);
}

void WebView::resource_arrived(uint64_t serial, const std::string& url, bool sheet, FetchResult r) {
  // The serial rejects what belongs to an earlier load; an empty page has nothing left to put the
  // resource into.
  if (serial != serial_ || page_->empty()) return;
  bool again = false;
  if (sheet) {
    // A style sheet that failed is skipped, while a failed picture is passed on below as an empty
    // value, so the page learns of it.
    if (r.error == FetchError::None) again = page_->set_style_sheet(url, r.body);
  } else {
    std::optional<PageImage> img;
    if (r.image) img = std::move(*r.image);
    again = page_->set_image(url, std::move(img));
  }
  // The page's answer decides the cost: true lays everything out again, false just repaints the
  // visible part.
  if (again)
    show_page();
  else
    page_view_->set_needs_display();
}

void WebView::fail(WebLoadError e) {
  loading_ = false;
  error_ = e;
  // The message takes the place of the page, but current_ keeps the failed address, so reload
  // tries it again.
  page_->set_message(error_text(e));
  scroller_->set_content_offset({0, 0}, false);
  show_page();
  if (delegate_) delegate_->didFailLoadWithError(this, static_cast<int>(e));
}

void WebView::show_page() {
  const Rect b = bounds();
  // At least one pixel each way, so a web view with no size yet still gives the layout a positive
  // width and height.
  const int w = std::max(1, int(b.width)), h = std::max(1, int(b.height));
  page_->layout(w, h);
  scroller_->set_content_size(
      {float(page_->empty() ? w : page_->content_width()), float(page_->empty() ? h : page_->content_height())});
  // An offset past the new end comes back inside.
  const Point o = scroller_->content_offset();
  const float max_y = std::max(0.0f, scroller_->content_size().height - b.height);
  const float max_x = std::max(0.0f, scroller_->content_size().width - b.width);
  // If a page shrinks to 1000 points in a view 400 high, the largest offset is 600, and an offset
  // of 700 is brought back to that.
  if (o.y > max_y || o.x > max_x) scroller_->set_content_offset({std::min(o.x, max_x), std::min(o.y, max_y)}, false);
  // Called directly because the offset may not have changed, yet the page view still needs its new
  // size and a repaint.
  scrollViewDidScroll(scroller_);
}

void WebView::scrollViewDidScroll(ScrollView* s) {
  const Point o = s->content_offset();
  const Rect b = bounds();
  // Moving the page view along with the offset keeps it over the visible area, so it need only be
  // as large as the web view. Its content differs at each offset, hence the repaint.
  page_view_->set_frame({o.x, o.y, b.width, b.height});
  page_view_->set_needs_display();
}

std::string WebView::page_title() const { return page_->title(); }

std::string WebView::link_at(Point p) const {
  const Point o = scroller_->content_offset();
  // Adding the offset turns a view point into a page point: y 30 with an offset of 200 is page y
  // 230. Rounding down keeps -0.5 at -1, outside the page, where a plain cast would give 0.
  return page_->link_at(int(std::floor(p.x + o.x)), int(std::floor(p.y + o.y)));
}

void WebView::tap(Point p) {
  // A link wins over a form at the same point; a tap on neither does nothing.
  const std::string link = link_at(p);
  if (!link.empty()) {
    navigate(link, NavigationType::LinkClicked);
    return;
  }
  const Point o = scroller_->content_offset();
  const auto form = page_->form_at(int(std::floor(p.x + o.x)), int(std::floor(p.y + o.y)));
  if (!form) return;
  // The body pointer refers to the local form, which outlives this call; start copies the text
  // into the fetch request before it returns.
  run(URLRequest::with_text(form->url), NavigationType::FormSubmitted, 0, true,
      form->post ? &form->post_body : nullptr);
}

}  // namespace plat
