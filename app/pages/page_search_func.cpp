// The search page's handlers and paints.
#include <cstring>

#include "app/core/system_call.h"
#include "app/main_wnd/app_main_draw.h"
#include "app/main_wnd/app_main_wnd.h"
#include "app/pages/page_search.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/resource/resource.h"
#include "toolkit/widget/button.h"
#include "toolkit/widget/edit.h"
#include "toolkit/widget/widget.h"

namespace {

constexpr uint32_t kBackground = 0xFFF9F9F9u;

const KX_RECT& row(int index) { return *page_search_get_table(index); }

KX_RECT client_of(WIDGET* w) {
  KX_RECT r{};
  get_widget_client_rect(w, &r);
  return r;
}

// Null for a null widget; the handlers test the result before they use the page.
page_search_state* page_of(WIDGET* w) { return w ? static_cast<page_search_state*>(get_widget_data(w)) : nullptr; }

int draw(CANVAS* canvas, RESOURCE* r, const KX_RECT& rect, int mode = 7) {
  return app_draw_resource(canvas, r, &rect, mode);
}

// The image over the whole widget; -1 when it is missing.
int draw_whole(WIDGET* w, CANVAS* canvas, RESOURCE* r) { return draw(canvas, r, client_of(w)) == 0 ? 0 : -1; }

// Takes the client rectangle, so the same helper serves the page window, the rows and the buttons.
int fill(WIDGET* w, CANVAS* canvas) {
  const KX_RECT all = client_of(w);
  return fill_canvas(canvas, kBackground, &all);
}

// The button's face in the text environment, over a plain background.
int face_paint(WIDGET* w, CANVAS* canvas, const char* font) {
  // The background wipes the previous face before the text is drawn over it.
  fill(w, canvas);
  char face[PAGE_SEARCH_KEY_SIZE];
  button_get_face(w, face, sizeof face);
  const KX_RECT all = client_of(w);
  app_draw_text(canvas, font, face, &all, false);
  return 0;
}

}  // namespace

// The common end of the three ways to search: the keyboard's search key, the search button and a
// hot key. The key is read from the box in each case, so a caller with another text must put it
// there first.
int page_search_with_hot_key(WIDGET* widget) {
  if (system_call_get_current_network_status() == 0) return -1;
  page_search_state* st = page_of(widget);
  // The box supplies the key and the body leads to the frame; without either there is nothing to
  // start, which counts as 0 like an empty box.
  if (!st || !st->edit || !st->body) return 0;
  char key[PAGE_SEARCH_KEY_SIZE] = {};
  page_search_get_search_key(st, key, sizeof key);
  if (!key[0]) return 0;
  app_main_page_change_request req{};
  req.page_type = APP_MAIN_PAGE_SEARCH_RESULT;
  req.sub_index = 6;
  req.extra = 6;
  // The result page is built under the same body, and its return button hands that body back to a
  // new search page.
  req.states.search_result.parent = st->body;
  std::memcpy(req.states.search_result.key, key, sizeof key);
  req.states.search_result.view_mode = 1;
  edit_set_auto_show_keyborad(st->edit, 0);
  WIDGET* frame = get_owner_window(st->body);
  // The frame window's widget data holds the main window object that performs the page change.
  auto* wnd = frame ? static_cast<app_main_wnd*>(get_widget_data(frame)) : nullptr;
  // The frame takes this page down once the result page is up.
  return app_main_wnd_page_change(wnd, &req);
}

int page_search_btn_click(WIDGET* w, int, void*, int*) {
  page_search_with_hot_key(w);
  return 0;
}

// Connected to both click and drag. The title is taken from the button's face and written into the
// box, because page_search_with_hot_key reads the key there; the box then also shows what was
// searched.
int page_serch_hot_key_onclick(WIDGET* w, int, void*, int*) {
  page_search_state* st = page_of(w);
  if (!st || !st->edit) return 0;
  char face[PAGE_SEARCH_KEY_SIZE];
  button_get_face(w, face, sizeof face);
  edit_set_content(st->edit, face);
  edit_set_auto_show_keyborad(st->edit, 0);
  page_search_with_hot_key(w);
  return 0;
}

int page_search_clean_up(WIDGET* edit) {
  page_search_state* st = page_of(edit);
  if (!edit) return 1;
  if (!st || !st->clear_btn) return 0;
  // Just the first byte is tested, but the buffer has room for 7: text is cut after a whole
  // character, so a one-byte limit would bring back nothing for a three-byte Chinese character.
  char first[8] = {};
  edit_get_content(edit, first, sizeof first - 1);
  set_widget_visible(st->clear_btn, first[0] ? 1 : 0);
  invalidate_widget(st->clear_btn, nullptr);
  return 0;
}

int page_search_cancel_btn_click(WIDGET* w, int, void*, int*) {
  page_search_state* st = page_of(w);
  if (!st) return 0;
  if (st->edit) edit_set_content(st->edit, "");
  // Hidden directly, so the result does not depend on the box reporting the change made by the
  // line above.
  if (st->clear_btn) set_widget_visible(st->clear_btn, 0);
  if (st->page_window) invalidate_widget(st->page_window, nullptr);
  return 0;
}

// Draws the parts that have no widget of their own: title bar, logo, box surround and hot-key
// heading. The title text comes after the bar's image, which would otherwise cover it.
int page_search_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  fill(w, canvas);
  draw(canvas, get_resource3("search_window", "head", "search_title_bg"), row(1));
  draw(canvas, get_resource3("search_window", "head", "logo"), row(10), 8);
  app_draw_text(canvas, "20_white_center_bold", "搜索", &row(1), false);
  draw(canvas, get_resource3("search_window", "head", "search_bg"), row(4), 8);
  draw(canvas, get_resource3("search_window", "context", "hot_key_logo"), row(7), 8);
  return 0;
}

int page_search_head_btn_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  return draw_whole(w, canvas, get_resource3("search_window", "context", "search_rect_bg"));
}

int page_search_rect_bg_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  // The result tells about the background image alone; the text is drawn even when that image is
  // missing.
  const int rc = draw_whole(w, canvas, get_resource3("search_window", "context", "search_center_bg"));
  edit_draw_text(w, canvas);  // the field's own text, above its background
  return rc;
}

int page_search_cancel_btn_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  return draw_whole(w, canvas, get_resource3("search_window", "context", "search_cancel_btn"));
}

int page_search_btn_bg_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  // The pressed state is read at paint time and selects one of two images.
  const bool down = test_widget_attribute(w, WIDGET_ATTR_PRESSED) != 0;
  return draw_whole(w, canvas, get_resource3("search_window", "context", down ? "search_btn_on" : "search_btn"));
}

int page_search_body_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) { return fill(w, canvas); }
int page_search_list_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) { return fill(w, canvas); }
int page_search_hotkey_type_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  return face_paint(w, canvas, "16_black_left_bold");
}
int page_search_hotkey_item_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  return face_paint(w, canvas, "14_black_left");
}
