#include "platform/web_view.h"

#include <cctype>

namespace plat {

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
  std::string rest = url.substr(6);
  for (char& c : rest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return rest == "blank";
}

WebView::WebView(Rect frame) : View(frame) {
  auto* scroller = new View({0, 0, frame.width, frame.height});
  scroller->set_opaque(false);
  add_subview(scroller);
  scroller->release();
}

void WebView::loadRequest(const URLRequest& request) {
  ++load_requests_;
  run(request, NavigationType::Other);
}

void WebView::navigate(const std::string& url, NavigationType type) { run(URLRequest::with_text(url), type); }

void WebView::run(const URLRequest& request, NavigationType type) {
  Navigation n;
  n.url = request.url.value_or(std::string());
  n.type = type;
  // Keep the view alive through the delegate's calls.
  Ref<View> hold(this);
  n.allowed = delegate_ ? delegate_->shouldStartLoadWithRequest(this, request, type) : true;
  n.loaded = n.allowed && request.url && url_is_loadable(*request.url);
  // The record keeps the recent navigations only: a page left open for long
  // must not grow it without bound.
  if (navigations_.size() >= kKeptNavigations) navigations_.erase(navigations_.begin());
  navigations_.push_back(n);
  if (!n.loaded) return;
  if (delegate_) delegate_->webViewDidStartLoad(this);
  current_ = *request.url;
  set_needs_display();
  if (delegate_) delegate_->webViewDidFinishLoad(this);
}

void WebView::draw(DrawContext& ctx, const Rect&) {
  if (current_.empty()) return;
  // A page is showing: a pale sheet with a grey frame.
  const int w = ctx.width(), h = ctx.height();
  ctx.fill({0, 0, w, h}, 0xFFBBBBBB);
  ctx.fill({1, 1, w - 2, h - 2}, 0xFFF6F6F6);
}

}  // namespace plat
