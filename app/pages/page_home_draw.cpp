/*
 * Paints the home page's widgets from whatever each widget's data pointer holds: a record, a bare
 * index or an image name, depending on the handler. Pressed, open and poster states are read at
 * the moment of painting and nothing is kept between calls, so a change shows only once the widget
 * is painted again. Images are found by resource path, and positions come from the main frame's
 * layout table in points. The table's rectangles for a title row are relative to that row and are
 * shifted to its origin before use.
 */
#include "app/pages/page_home_draw.h"

#include <algorithm>
#include <cstdlib>

#include "app/main_wnd/app_main_draw.h"
#include "app/main_wnd/app_main_table.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/eui/eui.h"
#include "toolkit/graphic/bitmap/bitmap.h"
#include "toolkit/resource/resource.h"
#include "toolkit/widget/widget.h"

namespace {

KX_RECT client(WIDGET* w) {
  KX_RECT r{};
  get_widget_client_rect(w, &r);
  return r;
}

bool pressed(WIDGET* w) { return test_widget_attribute(w, WIDGET_ATTR_PRESSED) != 0; }

// A canvas drawn into rect, stretched when its pixels differ from the
// rectangle at the display scale.
void draw_canvas(CANVAS* target, CANVAS* source, const KX_RECT& rect) {
  KX_BITMAP* b = get_canvas_bitmap(source);
  if (!b) return;
  // The rectangle is in points and the bitmap in pixels. At a display scale of 2, a rectangle 100
  // points wide needs a bitmap 200 pixels wide to be blended as it is.
  const int w = (rect.right - rect.left) * get_display_x_scale();
  const int h = (rect.bottom - rect.top) * get_display_y_scale();
  if (w <= 0 || h <= 0) return;
  if (b->width == w && b->height == h) {
    blend_bitmap_to_canvas(target, b, &rect, nullptr, 255, 8);
    return;
  }
  // The stretched copy is made for this one paint and freed right after the blend. If it cannot be
  // made, nothing is drawn.
  if (KX_BITMAP* s = stretch_bitmap(b, w, h)) {
    blend_bitmap_to_canvas(target, s, &rect, nullptr, 255, 8);
    destroy_bitmap(s);
  }
}

// Moves a layout rectangle from row coordinates to those of the canvas: with row.top at 75, a
// table top of 10 becomes 85.
KX_RECT in_row(const KX_RECT& row, int index) {
  const KX_RECT* r = app_main_get_table(index);
  return KX_RECT{row.left + r->left, row.top + r->top, row.left + r->right, row.top + r->bottom};
}

}  // namespace

int page_home_body_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  const KX_RECT r = client(w);
  fill_canvas(canvas, 0xFFC2C2C2u, &r);
  return 0;
}

int page_home_big_poster_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  const KX_RECT r = client(w);
  auto* item = static_cast<home_big_poster_item*>(get_widget_data(w));
  // The canvas pointer alone decides between poster and loading text; the record's arrived flag is
  // not consulted here.
  if (item && item->canvas) {
    draw_canvas(canvas, item->canvas, r);
    return 0;
  }
  fill_canvas(canvas, 0xFFCBCBCBu, &r);
  app_draw_text(canvas, "14_white_center_bold", "图片载入中...", &r, false);
  return 0;
}

int page_home_dots_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  const KX_RECT r = client(w);
  app_draw_resource(canvas, get_resource4("app_main_wnd", "page_home", "big_poster", "bg"), &r, 7);
  WIDGET* content = get_parent_widget(w);
  auto* cd = content ? static_cast<home_content*>(get_widget_data(content)) : nullptr;
  const uint32_t n = cd ? page_home_poster_count(cd->page) : 0;
  // The index is stored in the pointer value itself, so it must not be dereferenced. A null
  // pointer reads as index 0, the first dot.
  const uint32_t current = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(get_widget_data(w)));
  const KX_RECT* band = app_main_get_table(HOME_ROW_DOTS_BAND);
  const KX_RECT* dot = app_main_get_table(HOME_ROW_DOT);
  // Centres the dots, giving each a step of 20 points. With band->right at 320 and five posters,
  // the first starts at (320 - 100) / 2 = 110.
  int left = (band->right - static_cast<int>(n) * 20) / 2;
  for (uint32_t k = 0; k < n; ++k, left += 20) {
    const KX_RECT d{left, band->top, left + (dot->right - dot->left), band->top + (dot->bottom - dot->top)};
    app_draw_resource(canvas,
                      get_resource4("app_main_wnd", "page_home", "big_poster", k == current ? "dot_selected" : "dot_normal"),
                      &d, 7);
  }
  return 0;
}

int page_home_mask_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  const KX_RECT r = client(w);
  const char* side = static_cast<const char*>(get_widget_data(w));
  // The data is the last part of the mask's resource path; without it the widget stays unpainted.
  if (side) app_draw_resource(canvas, get_resource3("app_main_wnd", "big_poster_masking", side), &r, 7);
  return 0;
}

int page_home_category_btn_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  const KX_RECT r = client(w);
  app_draw_resource(canvas, get_resource4("app_main_wnd", "html_page", "category_btn", pressed(w) ? "hover" : "normal"),
                    &r, 7);
  return 0;
}

int page_home_ranking_btn_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  const KX_RECT r = client(w);
  app_draw_resource(canvas, get_resource4("app_main_wnd", "html_page", "ranking_btn", pressed(w) ? "hover" : "normal"),
                    &r, 7);
  return 0;
}

int page_home_section_row_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  const KX_RECT r = client(w);
  const bool down = pressed(w);
  app_draw_resource(canvas, get_resource4("app_main_wnd", "tree", "top_item", down ? "hover" : "bg"), &r, 7);
  const char* tag = "downward_tag";
  // The pressed look wins over the open or closed one, so the title rows are looked up only when
  // the button is up.
  if (down) {
    tag = "right_tag";
  } else if (WIDGET* content = get_parent_widget(w)) {
    // A section's first title row has the section's id times 10000: section 3 looks for widget
    // 30000. If that row is visible the section is open and the tag points up.
    WIDGET* first = get_sub_widget_by_id(content, w->id * 10000);
    if (first && is_widget_visible(first)) tag = "upward_tag";
  }
  app_draw_resource(canvas, get_resource4("app_main_wnd", "tree", "top_item", tag),
                    app_main_get_table(down ? HOME_ROW_SECTION_TAG_PRESSED : HOME_ROW_SECTION_TAG), 7);
  auto* d = static_cast<home_recommend_row*>(get_widget_data(w));
  if (d) {
    const KX_RECT t{r.left + 20, r.top, r.right, r.bottom};
    app_draw_text(canvas, "18_black_left", d->title.c_str(), &t, false);
  }
  return 0;
}

int page_home_title_row_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  const KX_RECT r = client(w);
  auto* d = static_cast<home_recommend_movie_row*>(get_widget_data(w));
  app_draw_resource(canvas, get_resource4("app_main_wnd", "tree", "sub_item", pressed(w) ? "down_bg" : "bg"), &r, 7);
  const KX_RECT poster = in_row(r, HOME_ROW_TITLE_POSTER);
  if (d && d->canvas)
    draw_canvas(canvas, d->canvas, poster);
  else
    app_draw_resource(canvas, get_resource2("common", "movie_prev_poster_120_168"), &poster, 7);
  const KX_RECT play = in_row(r, HOME_ROW_TITLE_PLAY);
  app_draw_resource(canvas, get_resource4("app_main_wnd", "tree", "sub_item", "play"), &play, 7);
  // Without a record the background, poster picture and play button still appear, but there is no
  // text to draw.
  if (!d) return 0;
  if (d->pay_type != 0) {
    // The badge at its own size on the poster's top-right corner.
    const int side = std::min(23, std::min(poster.right - poster.left, poster.bottom - poster.top));
    const KX_RECT badge{poster.right - side, poster.top, poster.right, poster.top + side};
    app_draw_resource(canvas, get_resource2("common", "movie_chargeable"), &badge, 7);
  }
  const KX_RECT title = in_row(r, HOME_ROW_TITLE_TITLE);
  app_draw_text(canvas, "16_black_left", d->title.c_str(), &title, false);
  const KX_RECT intro = in_row(r, HOME_ROW_TITLE_INTRO);
  app_draw_text(canvas, "12_gray_left", d->intro.c_str(), &intro, false);
  // Five stars for a score out of ten: a whole star per two points, a half
  // for a remainder of one or more.
  const double score = std::strtod(d->score.c_str(), nullptr);
  // Whole points count as half stars. A score of "7.8" becomes 7, so stars 0 to 2 are full, star 3
  // is half (7 == 2 * 3 + 1) and star 4 is empty. Text that is no number gives five empty stars.
  const int halves = score > 0 ? static_cast<int>(score) : 0;
  const KX_RECT stars = in_row(r, HOME_ROW_TITLE_STARS);
  const int size = stars.bottom - stars.top;
  for (int k = 0; k < 5; ++k) {
    const char* face = halves >= 2 * k + 2 ? "star_on" : halves == 2 * k + 1 ? "star_half_on" : "star";
    // Stars are as wide as the row is high and stand 2 points apart: a size of 12 puts them at
    // offsets 0, 14, 28, 42 and 56.
    const KX_RECT s{stars.left + k * (size + 2), stars.top, stars.left + k * (size + 2) + size, stars.bottom};
    app_draw_resource(canvas, get_resource2("common", face), &s, 7);
  }
  const KX_RECT sc = in_row(r, HOME_ROW_TITLE_SCORE);
  app_draw_text(canvas, "12_blue_left_bold", d->score.c_str(), &sc, false);
  const KX_RECT version = in_row(r, HOME_ROW_TITLE_VERSION);
  app_draw_text(canvas, "12_gray_left", d->version.c_str(), &version, false);
  return 0;
}
