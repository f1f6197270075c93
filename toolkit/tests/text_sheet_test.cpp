// The text sample sheet: every kind of text output on one page, compared with
// a reference picture within 2 per channel. After a deliberate change to the
// text engine, write the picture anew and look at it before committing it:
//   KX_WRITE_REFERENCES=1 build/debug/toolkit/toolkit_tests --gtest_filter='TextSheet.*'
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "toolkit/graphic/font/text_painter.h"
#include "toolkit/graphic/font/textenv.h"
#include "toolkit/graphic/font/zp_textenv.h"
#include "toolkit/graphic/pen_brush.h"
#include "toolkit/tests/bitmap_helpers.h"
#include "toolkit/tests/canvas_helpers.h"
#include "toolkit/tests/font_fixture.h"

namespace {

const std::string kReference = std::string(KX_TOOLKIT_REFERENCE_DIR) + "/text_sample_sheet.png";

// B, G, R, A rows as an RGBA PNG.
bool write_png(const std::string& path, const KX_BITMAP* b) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, uint32_t(b->width), uint32_t(b->height), 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<uint8_t> row(size_t(b->width) * 4);
  for (int y = 0; y < b->height; ++y) {
    const uint8_t* p = kxtest::px(b, 0, y);
    for (int x = 0; x < b->width; ++x) {
      row[size_t(x) * 4 + 0] = p[x * 4 + 2];
      row[size_t(x) * 4 + 1] = p[x * 4 + 1];
      row[size_t(x) * 4 + 2] = p[x * 4 + 0];
      row[size_t(x) * 4 + 3] = p[x * 4 + 3];
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::fclose(f) == 0;
}

// RGBA rows back as B, G, R, A; empty when the file is missing or not RGBA.
std::vector<uint8_t> read_png(const std::string& path, int* w, int* h) {
  std::vector<uint8_t> out;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return out;
  image.format = PNG_FORMAT_BGRA;
  out.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) out.clear();
  *w = int(image.width);
  *h = int(image.height);
  return out;
}

class TextSheet : public kxtest::FontTest {
 protected:
  TEXTENV* env(const char16_t* face, int height, uint32_t color, int flags, int underline = 0, int strike = 0) {
    KX_LOGFONT lf{};
    lf.height = height;
    lf.weight = 400;
    lf.underline = uint8_t(underline);
    lf.strike_out = uint8_t(strike);
    lf.use_glyph_cache = 1;
    for (int i = 0; face[i] && i < 31; ++i) lf.face_name[i] = face[i];
    TEXTENV* e = create_textenv_ex(&lf, color, 0, 0, 0);
    ZP_SetTextAlignment(e, flags);  // the sheet shows the flags exactly as given
    envs_.push_back(e);
    return e;
  }
  void TearDown() override {
    for (TEXTENV* e : envs_) destroy_textenv(e);
    FontTest::TearDown();
  }
  std::vector<TEXTENV*> envs_;
};

TEST_F(TextSheet, MatchesTheReferencePicture) {
  ASSERT_EQ(0, start());
  auto canvas = kxtest::make_canvas(480, 440);
  KX_BITMAP* page = canvas->bitmap;
  for (int y = 0; y < page->height; ++y) std::memset(kxtest::px(page, 0, y), 255, size_t(page->width) * 4);
  auto box = [&](KX_RECT r) { FreeTypeFillSolidRect(page, &r, nullptr, 0xFFE8E8E8, nullptr); };
  auto line = [&](TEXTENV* e, const std::string& s, KX_RECT r) {
    box(r);
    EXPECT_EQ(0, graphic_draw_single_line_text(page, e, s.data(), int(s.size()), &r));
  };
  auto wrapped = [&](TEXTENV* e, const std::string& s, KX_RECT r) {
    box(r);
    EXPECT_EQ(0, graphic_draw_multi_line_text(page, e, s.data(), int(s.size()), &r));
  };

  // Horizontal and vertical alignment of one line.
  line(env(u"Helvetica", 14, 0xFF000000, 0x04), "Left top", {10, 10, 150, 40});
  line(env(u"Helvetica", 14, 0xFF000000, 0x01), "Centre", {165, 10, 305, 40});
  line(env(u"Helvetica", 14, 0xFF000000, 0x0A), "Right bottom", {320, 10, 460, 40});
  // Too wide: clipped at the box, or ending in dots.
  line(env(u"Helvetica", 16, 0xFF202080, 0x04), "A line that is far too wide", {10, 50, 220, 74});
  line(env(u"Helvetica", 16, 0xFF202080, 0x84), "A line that is far too wide for this", {240, 50, 460, 74});
  // Wrapped text, centred lines; the last visible line ends in dots.
  const std::string para =
      "Whole characters wrap after the last one that fits, with no search for spaces, and the last visible line "
      "ends in three dots when more text follows.";
  wrapped(env(u"Helvetica", 14, 0xFF000000, 0x05), para, {10, 84, 220, 164});
  wrapped(env(u"Helvetica", 14, 0xFF000000, 0x84), para, {240, 84, 460, 164});
  // Underline and strikeout.
  line(env(u"Helvetica", 18, 0xFF000000, 0x04, 1, 0), "Underlined", {10, 174, 220, 200});
  line(env(u"Helvetica", 18, 0xFFA00000, 0x04, 0, 1), "Struck out", {240, 174, 460, 200});
  // Border, glow and shadow.
  TEXTENV* border = env(u"Helvetica", 20, 0xFFFFFFFF, 0x04);
  border->effect = 2;
  border->effect_color = 0xFF0000C0;
  line(border, "Border", {10, 210, 150, 240});
  TEXTENV* glow = env(u"Helvetica", 20, 0xFF000000, 0x04);
  glow->effect = 1;
  glow->effect_color = 0xFFFFA000;
  line(glow, "Glow", {165, 210, 305, 240});
  TEXTENV* shadow = env(u"Helvetica", 20, 0xFF000000, 0x04);
  shadow->shadow_on = 1;
  shadow->shadow_x = 2;
  shadow->shadow_y = 2;
  shadow->shadow_color = 0xC0808080;
  line(shadow, "Shadow", {320, 210, 460, 240});
  // Opaque background behind the text box only.
  TEXTENV* opaque = env(u"Helvetica", 16, 0xFFFFFFFF, 0x05);
  opaque->bkn_mode = 1;
  opaque->bkn_color = 0xFF008000;
  line(opaque, "Opaque", {10, 250, 220, 276});
  // CJK with Latin in the Chinese face (Latin through its substitute).
  line(env(u"STHeiti-Light", 18, 0xFF000000, 0x04),
       "\xE4\xB8\xAD\xE6\x96\x87 and Latin \xE6\xB7\xB7\xE6\x8E\x92 text", {240, 250, 460, 280});

  // Display scale 2: logical rectangles through the canvas, a font twice as high.
  set_module_display_scale(2, 2);
  TEXTENV* big = env(u"STHeiti-Light", 28, 0xFF000080, 0x05);
  const KX_RECT logical{5, 145, 235, 215};
  box({10, 290, 470, 430});
  const std::string scaled = "Scale 2 \xE7\xBC\xA9\xE6\x94\xBE \xE6\x96\x87\xE5\xAD\x97, wrapped at twice the pixels";
  EXPECT_EQ(0, draw_multi_line_text(canvas.get(), big, scaled.data(), int(scaled.size()), &logical));
  set_module_display_scale(1, 1);

  if (std::getenv("KX_WRITE_REFERENCES")) {
    ASSERT_TRUE(write_png(kReference, page)) << kReference;
    GTEST_SKIP() << "wrote " << kReference << ": look at it before committing it";
  }
  int w = 0, h = 0;
  const std::vector<uint8_t> want = read_png(kReference, &w, &h);
  ASSERT_FALSE(want.empty()) << "no reference picture " << kReference;
  ASSERT_EQ(page->width, w);
  ASSERT_EQ(page->height, h);
  int off = 0, worst = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w * 4; ++x) {
      const int d = std::abs(int(kxtest::px(page, 0, y)[x]) - int(want[size_t(y) * size_t(w) * 4 + size_t(x)]));
      if (d > 2) ++off;
      worst = std::max(worst, d);
    }
  EXPECT_EQ(0, off) << "bytes more than 2 away from the reference; the worst by " << worst;
}

}  // namespace
