/*
 * Turns the bytes of a page into pixels: it decodes pictures, converts charsets to UTF-8, renders
 * glyphs with FreeType and lets litehtml lay out the document. PageLayout keeps the HTML and the
 * document, and its Container answers litehtml's callbacks for fonts, sizes, drawing and
 * resources. Layout works in CSS pixels, while drawing multiplies by the scale and paints device
 * pixels into a PageCanvas. Pictures and sheets not yet there are requested once per page;
 * set_image then marks the layout stale, and set_style_sheet builds the document again. draw,
 * link_at and form_at lay out first when the layout is stale.
 */
#include "platform/web_view_page.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SYNTHESIS_H
#include <gif_lib.h>
#include <jpeglib.h>
#include <litehtml/litehtml.h>
#include <litehtml/url.h>
#include <png.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <unordered_map>

#include "platform/device.h"
#include "runtime/common/codepage.h"

namespace plat {

// ---- pictures ----

namespace {

// Swaps red and blue and multiplies each colour by alpha, which blend_pixel expects. Adding 127
// rounds to nearest in most cases: 200 at alpha 128 gives (25600 + 127) / 255 = 100.
void premultiply_rgba_to_bgra(const uint8_t* rgba, uint8_t* out, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const uint8_t r = rgba[4 * i], g = rgba[4 * i + 1], b = rgba[4 * i + 2], a = rgba[4 * i + 3];
    out[4 * i] = uint8_t((b * a + 127) / 255);
    out[4 * i + 1] = uint8_t((g * a + 127) / 255);
    out[4 * i + 2] = uint8_t((r * a + 127) / 255);
    out[4 * i + 3] = a;
  }
}

std::optional<PageImage> decode_png(const std::string& bytes) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) return std::nullopt;
  // The sides are checked before the buffer is allocated, since width times height times four
  // comes straight from the file's header.
  if (img.width == 0 || img.height == 0 || img.width > unsigned(kMaxImageSide) ||
      img.height > unsigned(kMaxImageSide)) {
    png_image_free(&img);
    return std::nullopt;
  }
  // libpng converts palette, grey and 16-bit pictures to this one format, so a single loop handles
  // them all.
  img.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> rgba(size_t(img.width) * img.height * 4);
  if (!png_image_finish_read(&img, nullptr, rgba.data(), 0, nullptr)) {
    png_image_free(&img);
    return std::nullopt;
  }
  PageImage out{int(img.width), int(img.height), std::vector<uint8_t>(rgba.size())};
  premultiply_rgba_to_bgra(rgba.data(), out.pixels.data(), size_t(out.width) * out.height);
  return out;
}

// mgr has to stay the first member: libjpeg hands back a pointer to it, and the error handler
// casts that to the whole struct to reach jump.
struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

std::optional<PageImage> decode_jpeg(const std::string& bytes) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  // libjpeg expects error_exit not to return, so it jumps back to the setjmp in decode_jpeg, which
  // then gives no picture.
  err.mgr.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); };
  err.mgr.output_message = [](j_common_ptr) {};
  // Filled before the jump point so that a jump never skips them.
  std::vector<uint8_t> rgb;
  PageImage out;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return std::nullopt;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK || cinfo.image_width > unsigned(kMaxImageSide) ||
      cinfo.image_height > unsigned(kMaxImageSide)) {
    jpeg_destroy_decompress(&cinfo);
    return std::nullopt;
  }
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  const int w = int(cinfo.output_width), h = int(cinfo.output_height);
  rgb.resize(size_t(w) * 3);
  out.width = w;
  out.height = h;
  out.pixels.resize(size_t(w) * h * 4);
  while (cinfo.output_scanline < cinfo.output_height) {
    // Read before the call, because jpeg_read_scanlines advances output_scanline.
    const int y = int(cinfo.output_scanline);
    JSAMPROW row = rgb.data();
    if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) break;
    uint8_t* o = &out.pixels[size_t(y) * w * 4];
    // JPEG has no alpha: the pixels become opaque, so they need no premultiplying, just red and
    // blue swapped.
    for (int x = 0; x < w; ++x) {
      o[4 * x] = rgb[3 * x + 2];
      o[4 * x + 1] = rgb[3 * x + 1];
      o[4 * x + 2] = rgb[3 * x];
      o[4 * x + 3] = 255;
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return out;
}

struct GifSource {
  const std::string* bytes;
  size_t at = 0;
};

// Gives the first frame of the file, placed on a transparent picture the size of the GIF's logical
// screen. Later frames are decoded by DGifSlurp but not used.
std::optional<PageImage> decode_gif(const std::string& bytes) {
  GifSource src{&bytes};
  int error = 0;
  GifFileType* gif = DGifOpen(
      &src,
      [](GifFileType* g, GifByteType* buf, int n) -> int {
        auto* s = static_cast<GifSource*>(g->UserData);
        // Gives out at most what is left; a short count at the end of the bytes makes giflib
        // report a read error.
        const size_t take = std::min(size_t(std::max(n, 0)), s->bytes->size() - s->at);
        std::memcpy(buf, s->bytes->data() + s->at, take);
        s->at += take;
        return int(take);
      },
      &error);
  if (!gif) return std::nullopt;
  std::optional<PageImage> result;
  // The screen size is tested before DGifSlurp, which decodes every frame into memory.
  if (gif->SWidth > 0 && gif->SHeight > 0 && gif->SWidth <= kMaxImageSide && gif->SHeight <= kMaxImageSide &&
      DGifSlurp(gif) == GIF_OK && gif->ImageCount > 0) {
    const SavedImage& frame = gif->SavedImages[0];
    // A frame's own colour table takes precedence over the file's shared one.
    const ColorMapObject* map = frame.ImageDesc.ColorMap ? frame.ImageDesc.ColorMap : gif->SColorMap;
    GraphicsControlBlock gcb;
    // No palette index is negative, so -1 means that no colour is transparent.
    int transparent = -1;
    if (DGifSavedExtensionToGCB(gif, 0, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
    PageImage img{gif->SWidth, gif->SHeight, std::vector<uint8_t>(size_t(gif->SWidth) * gif->SHeight * 4, 0)};
    const GifImageDesc& d = frame.ImageDesc;
    if (map && frame.RasterBits) {
      for (int y = 0; y < d.Height; ++y) {
        // A frame may reach beyond the logical screen; the rows and columns outside it are
        // skipped, not written.
        const int py = d.Top + y;
        if (py < 0 || py >= img.height) continue;
        for (int x = 0; x < d.Width; ++x) {
          const int px = d.Left + x;
          if (px < 0 || px >= img.width) continue;
          const int idx = frame.RasterBits[size_t(y) * d.Width + x];
          // Such pixels keep the zeros of the new picture and so stay transparent.
          if (idx == transparent || idx >= map->ColorCount) continue;
          uint8_t* o = &img.pixels[(size_t(py) * img.width + px) * 4];
          o[0] = map->Colors[idx].Blue;
          o[1] = map->Colors[idx].Green;
          o[2] = map->Colors[idx].Red;
          o[3] = 255;
        }
      }
      result = std::move(img);
    }
  }
  DGifCloseFile(gif, &error);
  return result;
}

}  // namespace

// Chooses the decoder by the leading bytes, so a wrong content type does not matter. Each size
// test keeps memcmp inside the data.
std::optional<PageImage> decode_page_image(const std::string& bytes) {
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), "\x89PNG\r\n\x1a\n", 8) == 0) return decode_png(bytes);
  if (bytes.size() >= 3 && std::memcmp(bytes.data(), "\xFF\xD8\xFF", 3) == 0) return decode_jpeg(bytes);
  if (bytes.size() >= 6 && (std::memcmp(bytes.data(), "GIF87a", 6) == 0 || std::memcmp(bytes.data(), "GIF89a", 6) == 0))
    return decode_gif(bytes);
  return std::nullopt;
}

// ---- the canvas ----

namespace {

// The colours must already be multiplied by a, otherwise a sum can pass 255 and wrap. White at
// alpha 128 over opaque white: 128 + (255 * 127 + 127) / 255 = 128 + 127 = 255.
inline void blend_pixel(uint8_t* p, uint32_t b, uint32_t g, uint32_t r, uint32_t a) {
  // Source premultiplied, over.
  const uint32_t inv = 255 - a;
  p[0] = uint8_t(b + (p[0] * inv + 127) / 255);
  p[1] = uint8_t(g + (p[1] * inv + 127) / 255);
  p[2] = uint8_t(r + (p[2] * inv + 127) / 255);
  p[3] = uint8_t(a + (p[3] * inv + 127) / 255);
}

}  // namespace

void PageCanvas::reset(int w, int h, uint32_t argb) {
  width = std::max(w, 0);
  height = std::max(h, 0);
  pixels.assign(size_t(width) * height * 4, 0);
  // The clip is set before the fill, because fill paints inside the clip only.
  clip = {0, 0, width, height};
  fill(clip, argb);
}

void PageCanvas::fill(PixelRect r, uint32_t argb) {
  // The second intersection keeps the indices inside the buffer whatever clip holds.
  const PixelRect c = intersect(intersect(r, clip), {0, 0, width, height});
  const uint32_t a = argb >> 24;
  if (c.empty() || a == 0) return;
  // argb comes with plain colours and is premultiplied here: 0x80FF0000 gives alpha 128 and red
  // 255 * 128 / 255 = 128.
  const uint32_t rr = ((argb >> 16) & 0xFF) * a / 255, gg = ((argb >> 8) & 0xFF) * a / 255,
                 bb = (argb & 0xFF) * a / 255;
  for (int y = c.y; y < c.y + c.height; ++y) {
    uint8_t* p = &pixels[(size_t(y) * width + c.x) * 4];
    for (int x = 0; x < c.width; ++x, p += 4) blend_pixel(p, bb, gg, rr, a);
  }
}

// Paints one colour through a map of coverage bytes, pitch bytes per row; glyphs and round list
// markers come this way.
void PageCanvas::mask(int x0, int y0, const uint8_t* cov, int w, int h, int pitch, uint32_t argb) {
  const PixelRect c = intersect(intersect({x0, y0, w, h}, clip), {0, 0, width, height});
  const uint32_t ca = argb >> 24;
  if (c.empty() || ca == 0) return;
  const uint32_t cr = (argb >> 16) & 0xFF, cg = (argb >> 8) & 0xFF, cb = argb & 0xFF;
  for (int y = c.y; y < c.y + c.height; ++y) {
    // Skips the rows and columns of the map that were clipped off: with x0 at -3 and the clip
    // starting at 0, reading begins at column 3.
    const uint8_t* m = cov + size_t(y - y0) * pitch + (c.x - x0);
    uint8_t* p = &pixels[(size_t(y) * width + c.x) * 4];
    for (int x = 0; x < c.width; ++x, p += 4) {
      const uint32_t a = ca * m[x] / 255;
      if (a) blend_pixel(p, cb * a / 255, cg * a / 255, cr * a / 255, a);
    }
  }
}

// Scales by picking the nearest earlier source pixel: a picture 100 wide drawn 50 wide takes
// column 20 for offset 10. The empty test also rules out a division by zero, and as c lies inside
// dst the source index stays below the picture's size.
void PageCanvas::image(const PageImage& img, PixelRect dst) {
  if (img.width <= 0 || img.height <= 0 || dst.empty()) return;
  const PixelRect c = intersect(intersect(dst, clip), {0, 0, width, height});
  if (c.empty()) return;
  for (int y = c.y; y < c.y + c.height; ++y) {
    const int sy = int((int64_t(y - dst.y) * img.height) / dst.height);
    uint8_t* p = &pixels[(size_t(y) * width + c.x) * 4];
    for (int x = c.x; x < c.x + c.width; ++x, p += 4) {
      const int sx = int((int64_t(x - dst.x) * img.width) / dst.width);
      const uint8_t* s = &img.pixels[(size_t(sy) * img.width + sx) * 4];
      blend_pixel(p, s[0], s[1], s[2], s[3]);
    }
  }
}

// ---- charsets ----

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The value after "charset=" in a text, up to a quote, semicolon or space.
std::string charset_in(const std::string& text) {
  // Lower-casing keeps the length, so "text/html; charset=\"GBK\"" gives "gbk": the search ignores
  // case, and the quote is skipped before the name is read.
  const std::string l = lower(text);
  const size_t at = l.find("charset=");
  if (at == std::string::npos) return {};
  size_t i = at + 8;
  while (i < l.size() && (l[i] == '"' || l[i] == '\'' || l[i] == ' ')) ++i;
  size_t j = i;
  while (j < l.size() && (std::isalnum(static_cast<unsigned char>(l[j])) || l[j] == '-' || l[j] == '_')) ++j;
  return l.substr(i, j - i);
}

}  // namespace

// The content type header wins over the page's own meta tags, which are looked for in the first
// 1024 bytes. Empty when neither names a charset.
std::string page_charset(const std::string& content_type, const std::string& bytes) {
  std::string cs = charset_in(content_type);
  if (!cs.empty()) return cs;
  const std::string head = bytes.substr(0, 1024);
  const std::string l = lower(head);
  for (size_t at = l.find("<meta"); at != std::string::npos; at = l.find("<meta", at + 5)) {
    const size_t end = l.find('>', at);
    // Positions found in the lowered copy fit head, as both have the same length. A tag cut off by
    // the 1024-byte limit is searched up to the end.
    cs = charset_in(head.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (!cs.empty()) return cs;
  }
  return {};
}

std::optional<std::string> page_text_to_utf8(const std::string& bytes, const std::string& charset) {
  const std::string cs = lower(charset);
  // A page that names no charset is taken as UTF-8 and returned unchanged.
  if (cs.empty() || cs == "utf-8" || cs == "utf8" || cs == "us-ascii" || cs == "ascii") return bytes;
  if (cs == "iso-8859-1" || cs == "latin1" || cs == "iso8859-1" || cs == "windows-1252") {
    // Each byte is its own code point (the C1 controls of windows-1252 aside).
    std::string out;
    for (unsigned char c : bytes) {
      if (c < 0x80) {
        out += char(c);
      } else {
        // Two bytes cover everything from 0x80 to 0xFF: 0xE9 becomes 0xC3 (0xC0 | 3) and 0xA9
        // (0x80 | 0x29).
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
      }
    }
    return out;
  }
  int (*convert)(const char*, int, char*, int*) = nullptr;
  if (cs == "gbk" || cs == "gb2312" || cs == "gb18030" || cs == "cp936" || cs == "x-gbk")
    convert = kx_gbk_2_utf8;
  else if (cs == "big5" || cs == "big5-hkscs" || cs == "cp950")
    convert = kx_big5_2_utf8;
  else
    return std::nullopt;
  // The converters read up to the first NUL: a page never has one.
  std::string text(bytes.data(), strnlen(bytes.data(), bytes.size()));
  // Keeps the length well inside int, which the converters take.
  if (text.size() > size_t(INT32_MAX / 4)) return std::nullopt;
  int size = 0;
  // Called twice: without a buffer to learn the size, then to fill one. The second call takes the
  // room in cap, and cap is read back as the length of the text.
  if (convert(text.c_str(), int(text.size()), nullptr, &size) != 0 || size < 0) return std::nullopt;
  std::string out(size_t(size) + 1, '\0');
  int cap = size + 1;
  if (convert(text.c_str(), int(text.size()), out.data(), &cap) != 0) return std::nullopt;
  out.resize(size_t(cap));
  return out;
}

// ---- fonts ----

namespace {

// UTF-8 to code points; a broken sequence becomes U+FFFD.
std::vector<uint32_t> code_points(const char* s) {
  std::vector<uint32_t> out;
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  while (*p) {
    uint32_t c = *p;
    // The lead byte's top bits tell how many continuation bytes follow, 0 to 3; -1 marks a byte
    // that cannot start a character.
    int n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    if (n < 0) {
      out.push_back(0xFFFD);
      ++p;
      continue;
    }
    c = n == 0 ? c : n == 1 ? (c & 0x1F) : n == 2 ? (c & 0x0F) : (c & 0x07);
    int i = 1;
    for (; i <= n; ++i) {
      // The closing NUL is no continuation byte, so a sequence cut off at the end stops here and
      // nothing past the text is read.
      if ((p[i] & 0xC0) != 0x80) break;
      c = (c << 6) | (p[i] & 0x3F);
    }
    if (i <= n) {
      out.push_back(0xFFFD);
      // Skips the bytes accepted so far and decodes the offending one afresh: E4 BD 41 gives
      // U+FFFD and then "A".
      p += i;
      continue;
    }
    out.push_back(c);
    p += n + 1;
  }
  return out;
}

// A rendered character: left and top place the bitmap relative to the pen and the baseline, and
// coverage holds width bytes for each row without padding.
struct Glyph {
  int left = 0;
  int top = 0;
  int width = 0;
  int rows = 0;
  int advance = 0;  // 26.6
  std::vector<uint8_t> coverage;
};

// The application's faces: a Latin one and the CJK one that covers the rest.
class Faces {
 public:
  // One set of faces and one glyph cache for the process. There is no lock, and glyph changes a
  // face's size and transform, so measuring and drawing must stay on one thread.
  static Faces& shared() {
    static Faces faces;
    return faces;
  }

  bool ok() const { return !faces_.empty(); }

  // The face that has the character (the first one when none has it).
  FT_Face face_for(uint32_t cp, FT_UInt* index) {
    for (FT_Face f : faces_) {
      *index = FT_Get_Char_Index(f, cp);
      if (*index) return f;
    }
    *index = faces_.empty() ? 0 : FT_Get_Char_Index(faces_.front(), 0xFFFD);
    return faces_.empty() ? nullptr : faces_.front();
  }

  FT_Face primary() const { return faces_.empty() ? nullptr : faces_.front(); }

  // Renders a character once and keeps it under a key of code point, size and style. The size
  // fills bits 2 to 23, so "A" (65) at 16 pixels in bold has the key (65 << 24) | 64 | 2.
  const Glyph* glyph(uint32_t cp, int px, bool bold, bool italic) {
    const uint64_t key = (uint64_t(cp) << 24) | (uint64_t(px & 0x3FFFFF) << 2) | (bold ? 2 : 0) | (italic ? 1 : 0);
    if (auto it = cache_.find(key); it != cache_.end()) return &it->second;
    // Clearing invalidates the pointers handed out before, so a caller must finish with one glyph
    // before it asks for the next.
    if (cache_.size() > 8192) cache_.clear();
    FT_UInt index = 0;
    FT_Face f = face_for(cp, &index);
    // If any step fails, this empty glyph with no advance is cached as well, and the character is
    // not tried again until the cache is cleared.
    Glyph g;
    if (f && FT_Set_Pixel_Sizes(f, 0, FT_UInt(px)) == 0) {
      // A 16.16 matrix: for italic, 0x3000 shifts a point right by 0.1875 of its height.
      FT_Matrix shear{0x10000, italic ? 0x3000 : 0, 0, 0x10000};
      FT_Set_Transform(f, &shear, nullptr);
      // Embedded bitmaps are refused because the shear works on outlines.
      if (FT_Load_Glyph(f, index, FT_LOAD_NO_BITMAP) == 0) {
        // Must come before rendering, as it thickens the outline.
        if (bold) FT_GlyphSlot_Embolden(f->glyph);
        if (FT_Render_Glyph(f->glyph, FT_RENDER_MODE_NORMAL) == 0) {
          const FT_Bitmap& b = f->glyph->bitmap;
          g.left = f->glyph->bitmap_left;
          g.top = f->glyph->bitmap_top;
          g.width = int(b.width);
          g.rows = int(b.rows);
          g.advance = int(f->glyph->advance.x);
          g.coverage.resize(size_t(g.width) * g.rows);
          // Copied row by row, since FreeType's rows may be padded beyond the width.
          for (int y = 0; y < g.rows; ++y)
            if (b.buffer)
              std::memcpy(&g.coverage[size_t(y) * g.width], b.buffer + ptrdiff_t(y) * b.pitch, size_t(g.width));
        }
      }
      // The face is shared and would keep the slant otherwise.
      FT_Set_Transform(f, nullptr, nullptr);
    }
    return &cache_.emplace(key, std::move(g)).first->second;
  }

 private:
  // If FreeType does not start or no file opens, faces_ stays empty: text then measures zero wide
  // and nothing is drawn for it.
  Faces() {
    if (FT_Init_FreeType(&lib_) != 0) return;
    std::string dir = Device::shared().font_dir();
    const std::vector<std::string> files = {dir + "/Helvetica.ttf", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                                            dir + "/STHeiti-Light.ttc", "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc"};
    // One Latin face and one CJK face: the first of each pair that opens.
    for (size_t pair = 0; pair < files.size(); pair += 2) {
      for (size_t i = pair; i < pair + 2; ++i) {
        FT_Face f = nullptr;
        if (FT_New_Face(lib_, files[i].c_str(), 0, &f) == 0) {
          faces_.push_back(f);
          break;
        }
      }
    }
  }
  // Faces go before the library that made them.
  ~Faces() {
    for (FT_Face f : faces_) FT_Done_Face(f);
    if (lib_) FT_Done_FreeType(lib_);
  }

  FT_Library lib_ = nullptr;
  std::vector<FT_Face> faces_;
  std::unordered_map<uint64_t, Glyph> cache_;
};

// What a litehtml font handle points to: made in create_font and freed in delete_font. Glyphs use
// device pixels, while the metrics reported for layout are CSS pixels.
struct Font {
  int px = 16;  // device pixels
  bool bold = false;
  bool italic = false;
  unsigned decoration = 0;
  int ascent = 0;  // CSS pixels
  int descent = 0;
};

uint32_t argb_of(const litehtml::web_color& c) {
  return (uint32_t(c.alpha) << 24) | (uint32_t(c.red) << 16) | (uint32_t(c.green) << 8) | c.blue;
}

// The default look of elements; the page's own styles come after it.
constexpr const char* kDefaultStyles = R"(
html, address, blockquote, body, dd, div, dl, dt, fieldset, form, frame, frameset, h1, h2, h3, h4, h5, h6,
noframes, ol, p, ul, center, dir, hr, menu, pre, header, footer, nav, section, article, aside, main, figure,
figcaption { display: block; }
head, script, style, title, meta, link, base, noscript, template { display: none; }
li { display: list-item; }
html { color: #000000; }
body { margin: 8px; font-family: sans-serif; font-size: 16px; line-height: normal; }
h1 { font-size: 2em; margin: 0.67em 0; font-weight: bold; }
h2 { font-size: 1.5em; margin: 0.75em 0; font-weight: bold; }
h3 { font-size: 1.17em; margin: 0.83em 0; font-weight: bold; }
h4, p, blockquote, ul, fieldset, form, ol, dl, dir, menu { margin: 1.12em 0; }
h5 { font-size: 0.83em; margin: 1.5em 0; font-weight: bold; }
h6 { font-size: 0.75em; margin: 1.67em 0; font-weight: bold; }
h4 { font-weight: bold; }
b, strong, th { font-weight: bold; }
i, cite, em, var, address { font-style: italic; }
pre, tt, code, kbd, samp { font-family: monospace; }
pre { white-space: pre; }
big { font-size: 1.17em; }
small, sub, sup { font-size: 0.83em; }
u, ins { text-decoration: underline; }
s, strike, del { text-decoration: line-through; }
ol, ul, dir, menu, dd { margin-left: 0; padding-left: 40px; }
ul { list-style-type: disc; }
ol { list-style-type: decimal; }
ol ul, ul ol, ul ul, ol ol { margin-top: 0; margin-bottom: 0; }
a:link { color: #0000cc; text-decoration: underline; cursor: pointer; }
center { text-align: center; }
hr { border: 1px inset; margin: 0.5em 0; }
table { display: table; border-spacing: 2px; }
thead { display: table-header-group; }
tbody { display: table-row-group; }
tfoot { display: table-footer-group; }
tr { display: table-row; }
td, th { display: table-cell; padding: 1px; vertical-align: middle; }
th { text-align: center; }
caption { display: table-caption; text-align: center; }
img { display: inline-block; }
input, button, select, textarea { display: inline-block; }
input[type=hidden] { display: none; }
button, input[type=submit] { border: 1px solid #767676; background-color: #efefef; padding: 1px 6px; }
input[type=submit] { width: 60px; height: 18px; }
br { display: block; }
)";

}  // namespace

// litehtml's way out to the page: it calls these methods while it parses, lays out and draws.
// Positions arrive in CSS pixels and go through dev or dev_rect before they reach the canvas.
class PageLayout::Container final : public litehtml::document_container {
 public:
  Container(PageLayout* owner) : owner_(owner) { context_.load_master_stylesheet(kDefaultStyles); }

  litehtml::context context_;
  litehtml::document::ptr doc_;
  // Set just for the length of PageLayout::draw; the drawing callbacks do nothing while it is
  // null.
  PageCanvas* canvas_ = nullptr;
  int origin_x_ = 0;  // device pixels: the page point at the canvas's (0, 0)
  int origin_y_ = 0;
  std::vector<PixelRect> clips_;
  std::string clicked_;
  // An entry without a picture means that the answer came but held none that can be drawn.
  std::map<std::string, std::optional<PageImage>> images_;  // absent: requested
  std::map<std::string, std::string> sheets_;
  // Every URL asked for since set_html. It survives a rebuild, so making the document again does
  // not fetch the same things twice.
  std::map<std::string, bool> requested_;

  float scale() const { return owner_->scale_; }
  int dev(int css) const { return int(std::lround(css * scale())); }
  // Rounds the edges and takes the size as their difference, so that boxes which touch in CSS
  // pixels also touch on the canvas. At scale 1.5 the boxes 1 to 2 and 2 to 3 become 2 to 3 and 3
  // to 5, with neither gap nor overlap.
  PixelRect dev_rect(const litehtml::position& p) const {
    const int x0 = dev(p.x) - origin_x_, y0 = dev(p.y) - origin_y_;
    return {x0, y0, dev(p.x + p.width) - origin_x_ - x0, dev(p.y + p.height) - origin_y_ - y0};
  }

  void ask(const std::string& url, bool sheet) {
    if (url.empty() || requested_.count(url)) return;
    // Marked before the callback runs, so a call that leads back here does not ask again.
    requested_[url] = true;
    if (owner_->request_) owner_->request_(url, sheet);
  }

  litehtml::uint_ptr create_font(const litehtml::tchar_t*, int size, int weight, litehtml::font_style italic,
                                 unsigned int decoration, litehtml::font_metrics* fm) override {
    auto* f = new Font;
    // Keeps a page's font size away from zero and from huge glyph bitmaps.
    size = std::clamp(size, 1, 512);
    f->px = std::max(1, dev(size));
    f->bold = weight >= 600;
    f->italic = italic == litehtml::fontStyleItalic;
    f->decoration = decoration;
    // Line metrics come from the first face even when another supplies the glyphs, so lines of
    // mixed text keep one height.
    FT_Face face = Faces::shared().primary();
    // Estimates for when no face can be used: size 16 gives an ascent of 15 and a descent of 4.
    int asc = int(std::lround(size * 0.93)), desc = int(std::lround(size * 0.24)), xh = size / 2;
    if (face && FT_Set_Pixel_Sizes(face, 0, FT_UInt(f->px)) == 0) {
      // FreeType gives 1/64 device pixels: an ascender of 1920 at scale 2 is 30 device pixels, or
      // 15 CSS pixels. The descender is negative there, hence the changed sign below.
      asc = int(std::ceil(face->size->metrics.ascender / 64.0 / scale()));
      desc = int(std::ceil(-face->size->metrics.descender / 64.0 / scale()));
    }
    f->ascent = asc;
    f->descent = desc;
    if (fm) {
      fm->ascent = asc;
      fm->descent = desc;
      fm->height = asc + desc;
      fm->x_height = xh;
      // With a decoration the spaces have to be drawn too, or the line would break between words.
      fm->draw_spaces =
          (decoration & (litehtml::font_decoration_underline | litehtml::font_decoration_linethrough)) != 0;
    }
    return reinterpret_cast<litehtml::uint_ptr>(f);
  }
  void delete_font(litehtml::uint_ptr h) override { delete reinterpret_cast<Font*>(h); }

  // Advance of a text in device 26.6 units.
  int64_t advance(const litehtml::tchar_t* text, const Font& f) {
    int64_t sum = 0;
    for (uint32_t cp : code_points(text)) sum += Faces::shared().glyph(cp, f.px, f.bold, f.italic)->advance;
    return sum;
  }

  int text_width(const litehtml::tchar_t* text, litehtml::uint_ptr h) override {
    if (!h || !text) return 0;
    // Rounded up so that the box is not narrower than its text: 1000 units at scale 2 are 7.8 CSS
    // pixels and count as 8.
    return int(std::ceil(double(advance(text, *reinterpret_cast<Font*>(h))) / 64.0 / scale()));
  }

  void draw_text(litehtml::uint_ptr, const litehtml::tchar_t* text, litehtml::uint_ptr h, litehtml::web_color color,
                 const litehtml::position& pos) override {
    if (!canvas_ || !h || !text) return;
    const Font& f = *reinterpret_cast<Font*>(h);
    const uint32_t argb = argb_of(color);
    // The pen keeps 1/64 pixels and is cut to whole pixels just for placing a glyph, so rounding
    // errors do not add up along the line.
    int64_t pen = int64_t(dev(pos.x) - origin_x_) * 64;
    // The baseline lies one descent above the bottom of the text box.
    const int baseline = dev(pos.y + pos.height - f.descent) - origin_y_;
    const int start = dev(pos.x) - origin_x_;
    for (uint32_t cp : code_points(text)) {
      const Glyph* g = Faces::shared().glyph(cp, f.px, f.bold, f.italic);
      if (!g->coverage.empty())
        canvas_->mask(int(pen >> 6) + g->left, baseline - g->top, g->coverage.data(), g->width, g->rows, g->width,
                      argb);
      pen += g->advance;
    }
    const int thick = std::max(1, int(std::lround(scale())));
    // The line is as long as the pen has travelled, not as wide as the box.
    const int len = int(pen >> 6) - start;
    if (f.decoration & litehtml::font_decoration_underline) canvas_->fill({start, baseline + thick, len, thick}, argb);
    if (f.decoration & litehtml::font_decoration_linethrough)
      canvas_->fill({start, baseline - dev(f.ascent) / 3, len, thick}, argb);
  }

  // 72 points are 96 pixels: 12 gives 16, and 10 gives 13 because the division drops the rest.
  int pt_to_px(int pt) const override { return pt * 96 / 72; }
  int get_default_font_size() const override { return 16; }
  const litehtml::tchar_t* get_default_font_name() const override { return "sans-serif"; }

  void draw_list_marker(litehtml::uint_ptr, const litehtml::list_marker& m) override {
    if (!canvas_) return;
    const uint32_t argb = argb_of(m.color);
    if (!m.image.empty()) {
      const std::string url = resolve(m.image, m.baseurl ? m.baseurl : "");
      auto it = images_.find(url);
      if (it != images_.end() && it->second) canvas_->image(*it->second, dev_rect(m.pos));
      // A marker with a picture draws nothing else, even while the picture is still on its way.
      return;
    }
    const PixelRect r = dev_rect(m.pos);
    switch (m.marker_type) {
      case litehtml::list_style_type_none:
        return;
      case litehtml::list_style_type_square:
        canvas_->fill(r, argb);
        return;
      case litehtml::list_style_type_disc:
      case litehtml::list_style_type_circle: {
        // A round dot (a ring for circle), drawn as a coverage mask.
        const int d = std::max(1, std::min(r.width, r.height));
        std::vector<uint8_t> cov(size_t(d) * d, 0);
        const double rad = d / 2.0;
        for (int y = 0; y < d; ++y)
          for (int x = 0; x < d; ++x) {
            // Measured from the pixel's centre. Coverage falls from 1 to 0 across one pixel at the
            // rim: for d = 4 the corner pixel is 2.12 from the centre and gets 0.38, stored as 96.
            const double dx = x + 0.5 - rad, dy = y + 0.5 - rad, dist = std::sqrt(dx * dx + dy * dy);
            double a = std::clamp(rad - dist + 0.5, 0.0, 1.0);
            if (m.marker_type == litehtml::list_style_type_circle)
              a = std::min(a, std::clamp(dist - (rad - std::max(1.0, double(scale()))) + 0.5, 0.0, 1.0));
            cov[size_t(y) * d + x] = uint8_t(a * 255);
          }
        canvas_->mask(r.x, r.y, cov.data(), d, d, d, argb);
        return;
      }
      // Every kind without a case above comes here, so letters and Roman numerals are shown as
      // plain numbers.
      default: {
        // Numbered kinds: the number and a dot, right-aligned before the item.
        const std::string text = std::to_string(m.index) + ".";
        if (!m.font) return;
        const Font& f = *reinterpret_cast<Font*>(m.font);
        const int w = text_width(text.c_str(), m.font);
        // The box is moved so that its right and bottom edges meet the marker's: a marker at 10,
        // 20 wide, with a text 12 wide starts the text at 18.
        litehtml::position p(m.pos.x + m.pos.width - w, m.pos.y + m.pos.height - f.ascent - f.descent, w,
                             f.ascent + f.descent);
        draw_text(0, text.c_str(), m.font, m.color, p);
      }
    }
  }

  // A style sheet's base is first resolved against the page's own; without any base the text is
  // returned as written.
  std::string resolve(const std::string& src, const std::string& base) const {
    const std::string b = base.empty() ? owner_->base_ : owner_->resolve(base);
    return b.empty() ? src : litehtml::resolve(litehtml::url(b), litehtml::url(src)).string();
  }

  void load_image(const litehtml::tchar_t* src, const litehtml::tchar_t* baseurl, bool) override {
    if (!src || !*src) return;
    const std::string url = resolve(src, baseurl ? baseurl : "");
    if (!images_.count(url)) ask(url, false);
  }

  // An unknown picture counts as 0 by 0. When it arrives, set_image marks the layout stale, and
  // the next layout reads the real size here.
  void get_image_size(const litehtml::tchar_t* src, const litehtml::tchar_t* baseurl, litehtml::size& sz) override {
    sz.width = sz.height = 0;
    if (!src) return;
    auto it = images_.find(resolve(src, baseurl ? baseurl : ""));
    if (it == images_.end() || !it->second) return;
    sz.width = it->second->width;
    sz.height = it->second->height;
  }

  void draw_background(litehtml::uint_ptr, const litehtml::background_paint& bg) override {
    if (!canvas_) return;
    const PixelRect clip = dev_rect(bg.clip_box);
    // Tiles may start before the box and run past it; the clip cuts them at its edges.
    push_clip(clip);
    canvas_->fill(clip, argb_of(bg.color));
    if (!bg.image.empty()) {
      auto it = images_.find(resolve(bg.image, bg.baseurl));
      if (it != images_.end() && it->second && bg.image_size.width > 0 && bg.image_size.height > 0) {
        const PageImage& img = *it->second;
        const int w = dev(bg.image_size.width), h = dev(bg.image_size.height);
        const int x0 = dev(bg.position_x) - origin_x_, y0 = dev(bg.position_y) - origin_y_;
        const bool rx =
            bg.repeat == litehtml::background_repeat_repeat || bg.repeat == litehtml::background_repeat_repeat_x;
        const bool ry =
            bg.repeat == litehtml::background_repeat_repeat || bg.repeat == litehtml::background_repeat_repeat_y;
        if (w > 0 && h > 0) {
          int sx = x0, sy = y0;
          // Steps back by whole tiles to one that starts at or before the clip's edge: x0 = 50,
          // clip.x = 0 and w = 20 give 50 - 3 * 20 = -10.
          if (rx) sx = x0 - ((x0 - clip.x) / w + 1) * w;
          if (ry) sy = y0 - ((y0 - clip.y) / h + 1) * h;
          // On an axis that does not repeat, the second condition ends the loop after one tile.
          for (int y = sy; y < clip.y + clip.height && (ry || y == sy); y += h)
            for (int x = sx; x < clip.x + clip.width && (rx || x == sx); x += w) canvas_->image(img, {x, y, w, h});
        }
      }
    }
    pop_clip();
  }

  void draw_borders(litehtml::uint_ptr, const litehtml::borders& b, const litehtml::position& pos, bool) override {
    if (!canvas_) return;
    const PixelRect r = dev_rect(pos);
    // Paints each visible style as a solid bar, so dashed or inset borders look plain.
    auto side = [&](const litehtml::border& s, PixelRect area) {
      if (s.width <= 0 || s.style == litehtml::border_style_none || s.style == litehtml::border_style_hidden) return;
      canvas_->fill(area, argb_of(s.color));
    };
    const int l = dev(b.left.width), t = dev(b.top.width), rr = dev(b.right.width), bb = dev(b.bottom.width);
    side(b.top, {r.x, r.y, r.width, t});
    side(b.bottom, {r.x, r.y + r.height - bb, r.width, bb});
    // The sides run between the top and bottom bars, so a corner is not painted twice, which would
    // show with a translucent colour.
    side(b.left, {r.x, r.y + t, l, r.height - t - bb});
    side(b.right, {r.x + r.width - rr, r.y + t, rr, r.height - t - bb});
  }

  void set_caption(const litehtml::tchar_t* caption) override { owner_->title_ = caption ? caption : ""; }
  void set_base_url(const litehtml::tchar_t* base) override {
    if (base && *base) owner_->base_ = owner_->resolve(base);
  }
  void link(const std::shared_ptr<litehtml::document>&, const litehtml::element::ptr&) override {}
  // Only notes the address; link_at plays the click that leads here and picks it up.
  void on_anchor_click(const litehtml::tchar_t* url, const litehtml::element::ptr&) override {
    clicked_ = url ? url : "";
  }
  void set_cursor(const litehtml::tchar_t*) override {}
  void transform_text(litehtml::tstring& text, litehtml::text_transform tt) override {
    for (char& c : text) {
      if (tt == litehtml::text_transform_uppercase) c = char(std::toupper(static_cast<unsigned char>(c)));
      if (tt == litehtml::text_transform_lowercase) c = char(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  // A sheet that has not arrived is requested and the text left alone. set_style_sheet stores it
  // and rebuilds the document, which calls this again and finds it.
  void import_css(litehtml::tstring& text, const litehtml::tstring& url, litehtml::tstring& baseurl) override {
    const std::string abs = resolve(url, baseurl);
    auto it = sheets_.find(abs);
    if (it != sheets_.end()) {
      text = it->second;
      // Addresses inside the sheet are relative to the sheet, not to the page.
      baseurl = abs;
    } else {
      ask(abs, true);
    }
  }

  void push_clip(PixelRect r) {
    clips_.push_back(canvas_->clip);
    // Intersecting means a nested clip can narrow the area but not widen it.
    canvas_->clip = intersect(canvas_->clip, r);
  }
  void pop_clip() {
    if (clips_.empty()) return;
    canvas_->clip = clips_.back();
    clips_.pop_back();
  }
  // Rounded corners are ignored: the clip is a plain rectangle.
  void set_clip(const litehtml::position& pos, const litehtml::border_radiuses&, bool, bool) override {
    if (canvas_) push_clip(dev_rect(pos));
  }
  void del_clip() override {
    if (canvas_) pop_clip();
  }
  void get_client_rect(litehtml::position& client) const override {
    client = litehtml::position(0, 0, owner_->view_w_, owner_->view_h_);
  }
  std::shared_ptr<litehtml::element> create_element(const litehtml::tchar_t*, const litehtml::string_map&,
                                                    const std::shared_ptr<litehtml::document>&) override {
    // Null leaves the choice of element to litehtml, which makes its built-in ones.
    return nullptr;
  }
  void get_media_features(litehtml::media_features& m) const override {
    m.type = litehtml::media_type_screen;
    m.width = owner_->view_w_;
    m.height = owner_->view_h_;
    m.device_width = owner_->view_w_;
    m.device_height = owner_->view_h_;
    m.color = 8;
    m.color_index = 0;
    m.monochrome = 0;
    // 96 dots per inch at scale 1, so a scale of 2 reports 192.
    m.resolution = int(96 * scale());
  }
  void get_language(litehtml::tstring& language, litehtml::tstring& culture) const override {
    language = "zh";
    culture = "CN";
  }

 private:
  PageLayout* owner_;
};

PageLayout::PageLayout(float scale) : scale_(scale > 0 ? scale : 1), container_(std::make_unique<Container>(this)) {}

PageLayout::~PageLayout() {
  // The document holds fonts of the container: it goes first.
  container_->doc_.reset();
}

bool PageLayout::empty() const { return !container_->doc_; }

std::string PageLayout::resolve(const std::string& href) const {
  if (base_.empty()) return href;
  return litehtml::resolve(litehtml::url(base_), litehtml::url(href)).string();
}

// Starts a new page: pictures, sheets and the list of requests belong to the old one and are
// dropped, so the new page asks for its own.
void PageLayout::set_html(const std::string& html, const std::string& base_url) {
  container_->doc_.reset();
  container_->images_.clear();
  container_->sheets_.clear();
  container_->requested_.clear();
  html_ = html;
  base_ = base_url;
  title_.clear();
  rebuild();
}

// Shows plain text as a small page. Markup characters are escaped so that the text appears as
// written, and the base is left empty.
void PageLayout::set_message(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '<')
      escaped += "&lt;";
    else if (c == '&')
      escaped += "&amp;";
    else if (c == '>')
      escaped += "&gt;";
    else
      escaped += c;
  }
  set_html("<html><body style='margin:16px;color:#555555;font-size:15px'><p>" + escaped + "</p></body></html>", "");
}

void PageLayout::rebuild() {
  const std::string base = base_;
  container_->doc_.reset();
  container_->doc_ = litehtml::document::createFromUTF8(html_.c_str(), container_.get(), &container_->context_);
  base_ = base;
  // A fresh document has no positions yet; the next draw, link_at or form_at lays it out.
  dirty_layout_ = true;
}

// Takes the view's size in CSS pixels and returns the content height, which is at least the
// view's: a page 300 high in a view of 480 gives 480.
int PageLayout::layout(int width, int height) {
  view_w_ = std::max(width, 1);
  view_h_ = std::max(height, 1);
  content_width_ = view_w_;
  content_height_ = view_h_;
  if (!container_->doc_) return content_height_;
  // Comes before render so that media rules are matched against the new size.
  container_->doc_->media_changed();
  container_->doc_->render(view_w_);
  dirty_layout_ = false;
  content_width_ = std::max(view_w_, container_->doc_->width());
  content_height_ = std::max(view_h_, container_->doc_->height());
  return content_height_;
}

// x and y are the page point, in CSS pixels, that lands on the canvas's top left corner. The shift
// is applied through the origin in dev_rect and draw_text, so litehtml itself draws at 0, 0.
void PageLayout::draw(PageCanvas& canvas, int x, int y) {
  if (!container_->doc_) return;
  if (dirty_layout_) layout(view_w_, view_h_);
  container_->canvas_ = &canvas;
  container_->origin_x_ = int(std::lround(x * scale_));
  container_->origin_y_ = int(std::lround(y * scale_));
  // The part of the page to paint, in CSS pixels, with one to spare for rounding: 641 device
  // pixels at scale 2 give 321 + 1.
  const litehtml::position clip(x, y, int(std::ceil(canvas.width / scale_)) + 1,
                                int(std::ceil(canvas.height / scale_)) + 1);
  container_->doc_->draw(0, 0, 0, &clip);
  while (!container_->clips_.empty()) container_->pop_clip();
  // The canvas belongs to the caller and must not be used after this call.
  container_->canvas_ = nullptr;
}

// Returns whether a picture came, which is when sizes may change and the page needs a new layout.
// A failed one is recorded too, as an empty entry.
bool PageLayout::set_image(const std::string& url, std::optional<PageImage> image) {
  const bool sized = image.has_value();
  container_->images_[url] = std::move(image);
  if (sized) dirty_layout_ = true;
  return sized;
}

void PageLayout::set_scale(float scale) {
  if (scale <= 0 || scale == scale_) return;
  scale_ = scale;
  if (!container_->doc_) return;
  auto images = std::move(container_->images_);
  // Fonts hold glyph sizes and metrics worked out for one scale, so the document has to be made
  // again.
  rebuild();
  container_->images_ = std::move(images);
}

bool PageLayout::set_style_sheet(const std::string& url, const std::string& text) {
  container_->sheets_[url] = text;
  // The sheet is read while the document is made: make it again.
  auto images = std::move(container_->images_);
  rebuild();
  container_->images_ = std::move(images);
  return true;
}

namespace {

// Encodes for a form: "a b&c" becomes "a+b%26c", and a character beyond ASCII is written as one
// %XX for each of its UTF-8 bytes.
std::string form_encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '*') {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Accepts a null element and gives an empty name for it, while attr_of needs a real one.
std::string tag_of(const litehtml::element::ptr& e) { return e && e->get_tagName() ? lower(e->get_tagName()) : ""; }
std::string attr_of(const litehtml::element::ptr& e, const char* name) {
  const char* v = e->get_attr(name);
  return v ? v : "";
}

}  // namespace

// Finds the submit button under a page point in CSS pixels and gathers its form's fields. Empty
// when there is no such button there or it stands in no form.
std::optional<PageLayout::FormSubmission> PageLayout::form_at(int x, int y) {
  if (!container_->doc_ || !container_->doc_->root()) return std::nullopt;
  if (dirty_layout_) layout(view_w_, view_h_);
  litehtml::element::ptr e = container_->doc_->root()->get_element_by_point(x, y, x, y);
  litehtml::element::ptr submit;
  // Walks upwards because the point may hit something inside the button, such as its text.
  for (auto p = e; p; p = p->parent()) {
    const std::string tag = tag_of(p);
    const std::string type = lower(attr_of(p, "type"));
    // A button without a type submits, as HTML has it.
    if ((tag == "button" && (type.empty() || type == "submit")) ||
        (tag == "input" && (type == "submit" || type == "image"))) {
      submit = p;
      break;
    }
  }
  if (!submit) return std::nullopt;
  litehtml::element::ptr form;
  for (auto p = submit->parent(); p && !form; p = p->parent())
    if (tag_of(p) == "form") form = p;
  if (!form) return std::nullopt;
  std::string fields;
  auto add = [&](const std::string& name, const std::string& value) {
    // Controls without a name are not sent.
    if (name.empty()) return;
    if (!fields.empty()) fields += '&';
    fields += form_encode(name) + "=" + form_encode(value);
  };
  for (const auto& in : form->select_all("input")) {
    const std::string type = lower(attr_of(in, "type"));
    // Other buttons send nothing; the pressed one adds its own name and value after the fields.
    if (type == "submit" || type == "image" || type == "button" || type == "reset" || type == "file") continue;
    if ((type == "checkbox" || type == "radio") && !in->get_attr("checked")) continue;
    add(attr_of(in, "name"), attr_of(in, "value"));
  }
  for (const auto& ta : form->select_all("textarea")) {
    std::string text;
    ta->get_text(text);
    add(attr_of(ta, "name"), text);
  }
  add(attr_of(submit, "name"), attr_of(submit, "value"));
  FormSubmission f;
  const std::string action = attr_of(form, "action");
  f.url = action.empty() ? base_ : resolve(action);
  f.post = lower(attr_of(form, "method")) == "post";
  if (f.post) {
    f.post_body = fields;
  } else {
    // The fragment goes first, then the old query: "/s?a=1#t" with the fields "q=x" becomes
    // "/s?q=x".
    f.url = f.url.substr(0, f.url.find('#'));
    f.url = f.url.substr(0, f.url.find('?')) + "?" + fields;
  }
  return f;
}

// Lets litehtml find the link by playing a mouse click at the point; on_anchor_click records the
// address. clicked_ is emptied before and after, so no earlier click can be mistaken for this one.
std::string PageLayout::link_at(int x, int y) {
  if (!container_->doc_) return {};
  if (dirty_layout_) layout(view_w_, view_h_);
  container_->clicked_.clear();
  litehtml::position::vector boxes;
  container_->doc_->on_mouse_over(x, y, x, y, boxes);
  container_->doc_->on_lbutton_down(x, y, x, y, boxes);
  container_->doc_->on_lbutton_up(x, y, x, y, boxes);
  // Takes back the hover state that the first call set.
  container_->doc_->on_mouse_leave(boxes);
  const std::string href = container_->clicked_;
  container_->clicked_.clear();
  if (href.empty()) return {};
  // A link with a scheme of its own (the application's too) stays as written.
  const size_t colon = href.find(':');
  // A colon counts as the end of a scheme when it comes before any slash, question mark or hash:
  // "app:open/x" is returned as it is, while "page?x=a:b" is resolved against the base.
  if (colon != std::string::npos && colon > 0 && href.find_first_of("/?#") > colon &&
      std::isalpha(static_cast<unsigned char>(href[0])))
    return href;
  return resolve(href);
}

}  // namespace plat
