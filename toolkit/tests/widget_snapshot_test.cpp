// One of each widget in a window, compared with a reference picture within 2
// per channel. After a deliberate change to how widgets draw, write the
// picture anew and look at it before committing it:
//   KX_WRITE_REFERENCES=1 build/debug/toolkit/toolkit_tests --gtest_filter='Snapshot.*'
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/compositor.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/graphic/font/logfont.h"
#include "toolkit/graphic/font/textenv.h"
#include "toolkit/tests/scroll_fixture.h"
#include "toolkit/widget/button.h"
#include "toolkit/widget/edit.h"
#include "toolkit/widget/listviewex.h"
#include "toolkit/widget/tabpage.h"
#include "toolkit/widget/text.h"
#include "toolkit/widget/textboard.h"

namespace {

// The directory is a string macro that the build must define.
const std::string kReference = std::string(KX_TOOLKIT_REFERENCE_DIR) + "/widgets_snapshot.png";

// RGBA bytes of a PNG; empty when the file is missing or unreadable.
std::vector<uint8_t> read_rgba(const std::string& path, int* w, int* h) {
  // On the early return the sizes are left untouched, but after a failed decode they are already
  // set, so callers must test the vector for emptiness and not rely on the sizes.
  std::vector<uint8_t> out;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return out;
  // The format must be chosen between the two read calls: PNG_IMAGE_SIZE depends on it, and libpng
  // converts whatever the file holds to these four bytes per pixel.
  image.format = PNG_FORMAT_RGBA;
  out.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) out.clear();
  *w = int(image.width);
  *h = int(image.height);
  return out;
}

// Label and stripe both come from the widget id: row 0 is white, row 1 is tinted. The fill covers
// the full 140 x 24 cell and must come before the text, which starts 6 in from the left.
int row_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  const std::string s = "List row " + std::to_string(get_widget_id(w));
  const KX_RECT r{6, 0, 140, 24};
  const KX_RECT all{0, 0, 140, 24};
  fill_canvas(canvas, get_widget_id(w) % 2 ? 0xFFE0E8F0u : 0xFFFFFFFFu, &all);
  return widget_draw_content(nullptr, canvas, &r, s.c_str(), 0xFF202020u, 0);
}

// Composed headless and written to widgets_snapshot.png in the working
// directory, for a person to look at, then held against the reference.
class Snapshot : public kxtest::ScrollTest {};

TEST_F(Snapshot, OneOfEachWidget) {
  // The cast holds only as long as the widget part lies at the very start of the window structure.
  WIDGET* win = reinterpret_cast<WIDGET*>(window());
  const KX_RECT br{10, 10, 150, 50};
  create_button(1, win, &br, 1, 0, "Button");
  const KX_RECT cr{170, 10, 310, 40};
  WIDGET* cb = create_checkbox(2, win, &cr, 1, 0, "Check box");
  checkbox_set_value(cb, 1);
  const KX_RECT tr{10, 60, 310, 90};
  create_text(3, win, &tr, 1, 0x20, "Static text with a sunken frame");
  const KX_RECT er{10, 100, 150, 140};
  create_edit(4, win, &er, 1, 0, "Edit field");
  const KX_RECT sr{170, 100, 310, 140};
  create_edit(5, win, &sr, 1, 270, "secret");
  const KX_RECT lr{10, 150, 150, 300};
  WIDGET* lv = create_listviewex(6, win, &lr, 1, 0, 0, 1);
  // Twelve cells of 24 add up to 288, more than the list's height of 150, so the picture also
  // covers a list with more rows than fit. The loop index becomes the id that row_paint reads.
  for (int i = 0; i < 12; ++i) {
    const KX_RECT rr{0, 0, 140, 24};
    WIDGET* row = create_widget(i, lv, &rr, 1, 0, WIDGET_TYPE_PLAIN);
    set_widget_render_handler(row, row_paint);
    listviewex_add_row_cell_ex(lv, listviewex_add_row(lv, 3), row, 0, nullptr);
  }
  listviewex_add_cell_finish_func(lv);
  const KX_RECT tbr{170, 150, 310, 300};
  WIDGET* tb = create_textboard(7, win, &tbr, 0, 1);
  KX_LOGFONT* lf = create_logfont(14, 0, "Helvetica");
  TEXTENV* env = create_textenv_ex(lf, 0xFF000000u, 0, 0, 0);
  // The font description is destroyed once the environment is made, and the environment once the
  // content is set, both before anything is composed. The test thus relies on neither being needed
  // for drawing.
  destroy_logfont(lf);
  ASSERT_EQ(0, set_textboard_content(tb, "A text board wraps a long text to its width.\nIt scrolls when taller.", env));
  destroy_textenv(env);
  const KX_RECT barr{10, 310, 310, 330};
  // The bar is made first because the tab page takes it as an argument; its bottom edge at 330 is
  // the page's top.
  WIDGET* bar = create_widget(8, win, &barr, 1, 0, WIDGET_TYPE_PLAIN);
  const KX_RECT tpr{10, 330, 310, 470};
  WIDGET* tp = create_tabpage_with_titles(9, win, &tpr, 1, 0, bar);
  for (const char* t : {"Play", "Download", "Comments"}) tabpage_create_new_page(tp, t, nullptr);
  tabpage_set_item_visible(tp, 1);
  const plat::Framebuffer fb = plat::compose_screen(0);
  // The picture is written before any comparison, so it is there to look at when the test fails.
  const std::string path = std::filesystem::current_path() / "widgets_snapshot.png";
  ASSERT_TRUE(plat::write_png(fb, path)) << path;
  // Being set is enough, whatever the value. The skip ends the test here, so a run that writes the
  // reference is reported as skipped and never as a passed comparison.
  if (std::getenv("KX_WRITE_REFERENCES")) {
    std::filesystem::copy_file(path, kReference, std::filesystem::copy_options::overwrite_existing);
    GTEST_SKIP() << "wrote " << kReference << ": look at it before committing it";
  }
  int w = 0, h = 0, rw = 0, rh = 0;
  // The new picture is read back from its file instead of taken from the framebuffer, so both
  // sides go through the same decoding and have the same byte order.
  const std::vector<uint8_t> got = read_rgba(path, &w, &h);
  const std::vector<uint8_t> want = read_rgba(kReference, &rw, &rh);
  ASSERT_FALSE(want.empty()) << "no reference picture " << kReference;
  ASSERT_EQ(rw, w);
  ASSERT_EQ(rh, h);
  ASSERT_EQ(want.size(), got.size());
  int off = 0, worst = 0;
  // Counts bytes, not pixels, alpha included: 200 against 202 passes, 200 against 203 counts, and
  // one pixel can add up to four.
  for (size_t i = 0; i < got.size(); ++i) {
    const int d = std::abs(int(got[i]) - int(want[i]));
    if (d > 2) ++off;
    worst = std::max(worst, d);
  }
  EXPECT_EQ(0, off) << "bytes more than 2 away from the reference, the worst by " << worst << "; see " << path;
}

}  // namespace
