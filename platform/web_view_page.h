#pragma once
// A web page laid out and drawn: HTML and CSS through the layout engine, text
// with FreeType in the application's faces, pictures (PNG, JPEG, GIF)
// decoded here, backgrounds, borders and list markers drawn into a
// premultiplied BGRA canvas. Layout runs in CSS pixels (one per point);
// drawing multiplies by the screen scale so text stays sharp. No network:
// the owner hands in pictures and style sheets as they arrive.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/view.h"

namespace plat {

// A decoded picture: premultiplied BGRA, rows width * 4 bytes.
struct PageImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
};

// PNG, JPEG or GIF (its first frame) from bytes; nothing for anything else,
// for a broken file or for a picture above kMaxImageSide on a side.
std::optional<PageImage> decode_page_image(const std::string& bytes);
constexpr int kMaxImageSide = 4096;

// A pixel store to draw into, with a clip of device pixels.
struct PageCanvas {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // premultiplied BGRA
  PixelRect clip;

  void reset(int w, int h, uint32_t argb);
  // Blends a colour 0xAARRGGBB over a rectangle (clipped).
  void fill(PixelRect r, uint32_t argb);
  // Blends a coverage mask (one byte a pixel) in a colour.
  void mask(int x, int y, const uint8_t* cov, int w, int h, int pitch, uint32_t argb);
  // Blends a picture scaled to dst (nearest sample).
  void image(const PageImage& img, PixelRect dst);
};

// The UTF-8 of a page in another encoding: GBK and BIG5 (and their aliases)
// through the runtime's code pages, UTF-8 and ASCII as they are. Nothing for
// a charset we do not know or text that does not convert.
std::optional<std::string> page_text_to_utf8(const std::string& bytes, const std::string& charset);
// The charset a page names: the Content-Type header's, else a <meta> one in
// its first 1024 bytes; empty when neither names one.
std::string page_charset(const std::string& content_type, const std::string& bytes);

class PageLayout {
 public:
  // Asked for a resource the page needs (a picture or a style sheet), by
  // absolute URL, once per URL.
  using Request = std::function<void(const std::string& url, bool style_sheet)>;

  explicit PageLayout(float scale);
  ~PageLayout();
  PageLayout(const PageLayout&) = delete;
  PageLayout& operator=(const PageLayout&) = delete;

  void set_request(Request r) { request_ = std::move(r); }
  // A new page from UTF-8 HTML; relative URLs resolve against base_url.
  void set_html(const std::string& html, const std::string& base_url);
  // A short text on a plain page (the error page).
  void set_message(const std::string& text);
  bool empty() const;
  // Device pixels per point; a change makes the page again.
  float scale() const { return scale_; }
  void set_scale(float scale);

  // Lays the page out for a viewport of width x height points; the height of
  // the content (at least the viewport's).
  int layout(int width, int height);
  int content_width() const { return content_width_; }
  int content_height() const { return content_height_; }
  // Draws the area at (x, y) points of the page into the whole canvas.
  void draw(PageCanvas& canvas, int x, int y);

  // A picture or style sheet arrived (nothing for a failed one); true when
  // the page must be laid out again.
  bool set_image(const std::string& url, std::optional<PageImage> image);
  bool set_style_sheet(const std::string& url, const std::string& text);

  // A form sent by a tap on its submit button at page point (x, y).
  struct FormSubmission {
    std::string url;        // absolute; a GET carries the fields as its query
    std::string post_body;  // a POST's fields (urlencoded), else empty
    bool post = false;
  };
  std::optional<FormSubmission> form_at(int x, int y);
  // The link under a tap at page point (x, y), absolute, or empty.
  std::string link_at(int x, int y);
  const std::string& title() const { return title_; }
  const std::string& base_url() const { return base_; }
  std::string resolve(const std::string& href) const;

 private:
  class Container;
  void rebuild();

  float scale_;
  std::unique_ptr<Container> container_;
  Request request_;
  std::string html_;
  std::string base_;
  std::string title_;
  int view_w_ = 0;
  int view_h_ = 0;
  int content_width_ = 0;
  int content_height_ = 0;
  bool dirty_layout_ = true;
  friend class Container;
};

}  // namespace plat
