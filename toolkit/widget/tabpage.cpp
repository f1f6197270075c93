/*
 * Keeps a list of pages and switches between them by selecting one title and showing one body. The
 * current page can change through a title press, a navigation event, a new page or a call by
 * index; a switch then runs _tabpage_adjust_title_line, which hides, shows and moves titles to
 * bring the current one into view. Titles are children of a separate bar widget, which carries a
 * pointer back to the tab page as its widget data, while bodies are children of the tab page. The
 * page records live until the destroy event.
 */
#include "toolkit/widget/tabpage.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "runtime/common/mempool.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/eui/eui.h"
#include "toolkit/event/event.h"
#include "toolkit/graphic/pen_brush.h"
#include "toolkit/graphic/zeroed.h"

namespace {

constexpr int kStyle = 0x101;
constexpr int kKeyDown = 256;
constexpr int kKeyOther = 266;
constexpr int kPlainTitleHeight = 20;
constexpr int kPointsPerByte = 7;

TABPAGE* as_tp(WIDGET* w) { return reinterpret_cast<TABPAGE*>(w); }

std::vector<TABPAGE_PAGE*> pages_of(TABPAGE* tp) {
  std::vector<TABPAGE_PAGE*> out;
  for (t_list_node* n = list_begin(&tp->pages); n != list_end(&tp->pages); n = n->_nxt_node)
    out.push_back(static_cast<TABPAGE_PAGE*>(n->_data));
  return out;
}

KX_RECT rect_of(const WIDGET* w) {
  KX_RECT r{};
  get_widget_rect(w, &r);
  return r;
}

int nothing(WIDGET*, CANVAS*, KX_RECT*) { return 0; }

int title_render(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  KX_RECT c{};
  get_widget_client_rect(w, &c);
  const KX_PEN pen{0xFF000000u, kStyle, 1};
  const KX_BRUSH brush{is_widget_select(w) ? 0xFFC8C8C8u : 0xFF969696u, kStyle, nullptr};
  return draw_rectangle(canvas, &brush, &pen, 0, 0, c.right * get_display_x_scale(),
                        c.bottom * get_display_y_scale());
}

// Leaves tp->current and the title's own visibility alone: callers set the first, and
// _tabpage_adjust_title_line decides the second.
void show_page(TABPAGE_PAGE* p, bool on) {
  select_widget(p->title, on ? 1 : 0);
  set_widget_visible(p->body, on ? 1 : 0);
}

int title_press(WIDGET* t, int, void*, int*) {
  WIDGET* bar = get_parent_widget(t);
  auto* tp = bar ? static_cast<TABPAGE*>(get_widget_data(bar)) : nullptr;
  if (!tp) return 1;
  // The event changes hands only when post_event returns 0, so on failure it is destroyed here.
  if (EVENT* e = create_event(&tp->widget, EVENT_TABPAGE_TITLE_PRESSED, nullptr, nullptr); e && post_event(e) != 0)
    destroy_event(e);
  for (TABPAGE_PAGE* p : pages_of(tp)) {
    if (p->title == t) {
      select_widget(p->title, 1);
      tp->current = p;
    } else {
      show_page(p, false);
    }
  }
  // Shown after the loop has hidden the other bodies, so the old and the new one are not up
  // together.
  if (tp->current) set_widget_visible(tp->current->body, 1);
  _tabpage_adjust_title_line(&tp->widget, 0);
  return 0;
}

// Moves from the first visible page (not the end one) one page along.
int navigate(WIDGET* w, int step) {
  TABPAGE* tp = as_tp(w);
  const std::vector<TABPAGE_PAGE*> pages = pages_of(tp);
  const int n = int(pages.size());
  for (int i = 0; i < n; ++i) {
    if (!is_widget_visible(pages[size_t(i)]->body)) continue;
    // An end page is skipped, which keeps i + step inside the list. A step right from the last of
    // three pages does nothing: i is 2, n - 1 is 2, and the loop runs out.
    if ((step < 0 && i == 0) || (step > 0 && i == n - 1)) continue;
    show_page(pages[size_t(i)], false);
    TABPAGE_PAGE* to = pages[size_t(i + step)];
    tp->current = to;
    select_widget(to->title, 1);
    update_widget(w);
    _tabpage_adjust_title_line(w, 0);
    set_widget_visible(to->body, 1);
    return 0;
  }
  return 0;
}

int on_left(WIDGET* w, int, void*, int*) { return navigate(w, -1); }
int on_right(WIDGET* w, int, void*, int*) { return navigate(w, 1); }

int on_size(WIDGET* w, int, void*, int*) {
  TABPAGE* tp = as_tp(w);
  KX_RECT c{};
  get_widget_client_rect(w, &c);
  int h = 0;
  // A bar that is a child of the tab page takes the top strip: with a 300 by 200 client and a bar
  // 24 high, the bar becomes 0,0,300,24 and every body 0,24,300,200. A bar placed elsewhere keeps
  // its rectangle, and the bodies fill the client.
  if (tp->title_bar && get_parent_widget(tp->title_bar) == w) {
    h = rect_of(tp->title_bar).bottom - rect_of(tp->title_bar).top;
    const KX_RECT bar{0, 0, c.right, h};
    set_widget_rect(tp->title_bar, &bar);
  }
  const KX_RECT body{0, h, c.right, c.bottom};
  for (TABPAGE_PAGE* p : pages_of(tp)) set_widget_rect(p->body, &body);
  _tabpage_adjust_title_line(w, 0);
  return 0;
}

// Frees the page records and their texts; the title and body widgets are not touched here.
int on_destroy(WIDGET* w, int, void*, int*) {
  TABPAGE* tp = as_tp(w);
  for (TABPAGE_PAGE* p : pages_of(tp)) {
    kx_free(p->text);
    kx_free(p);
  }
  list_clear(&tp->pages);
  tp->current = nullptr;
  return 0;
}

}  // namespace

WIDGET* create_tabpage_with_titles(int id, WIDGET* parent, const KX_RECT* rect, int visible, int attributes,
                                   WIDGET* title_bar) {
  if (!rect) return nullptr;
  TABPAGE* tp = graphic_alloc_zeroed<TABPAGE>();
  if (!tp) return nullptr;
  _construct_tabpage_with_titles(tp, id, parent, rect, visible, attributes, title_bar);
  final_init_widget(&tp->widget, parent, rect, visible, attributes);
  return &tp->widget;
}

int _construct_tabpage_with_titles(TABPAGE* tp, int id, WIDGET* parent, const KX_RECT* rect, int visible,
                                   int attributes, WIDGET* title_bar) {
  if (!tp || !rect) return 1;
  WIDGET* w = &tp->widget;
  construct_widget(w, id, parent, rect, visible, attributes | 0x20, WIDGET_TYPE_TABPAGE);
  connect_event(w, EVENT_DESTROY, nullptr, on_destroy, 1);
  connect_event(w, EVENT_SIZE, nullptr, on_size, 1);
  connect_event(w, EVENT_NAVIGATE_LEFT, nullptr, on_left, 1);
  connect_event(w, EVENT_NAVIGATE_RIGHT, nullptr, on_right, 1);
  tp->title_bar = title_bar;
  // title_press finds the tab page through the bar's widget data, so that slot is taken and other
  // code must not overwrite it.
  if (title_bar) {
    set_widget_render_handler(title_bar, nothing);
    set_widget_data(title_bar, tp);
  }
  for (int key : {kKeyDown, kKeyOther}) {
    regist_shortcut(w, key, 0, 0x25, w, EVENT_NAVIGATE_LEFT);
    regist_shortcut(w, key, 0, 0x27, w, EVENT_NAVIGATE_RIGHT);
  }
  set_widget_render_handler(w, nothing);
  list_init(&tp->pages);
  tp->current = nullptr;
  return 0;
}

WIDGET* tabpage_create_new_page(WIDGET* w, const char* title, const KX_SIZE* size) {
  if (!w) return nullptr;
  TABPAGE* tp = as_tp(w);
  auto* page = graphic_alloc_zeroed<TABPAGE_PAGE>();
  if (!page) return nullptr;
  const size_t n = title ? std::strlen(title) : 0;
  page->text = graphic_alloc_zeroed<char>(n + 1);
  if (!page->text) {
    kx_free(page);
    return nullptr;
  }
  if (n) std::memcpy(page->text, title, n);
  // The new title starts where the rightmost one ends. Without a size, a five-byte title after one
  // ending at 35 takes 35 to 70, at 7 per byte, and is 20 high; with neither size nor title it is
  // 20 by 20.
  int x = 0;
  for (TABPAGE_PAGE* p : pages_of(tp)) x = std::max(x, rect_of(p->title).right);
  KX_RECT tr{x, 0, x + kPlainTitleHeight, kPlainTitleHeight};
  if (size) {
    tr = {x, 0, x + size->x, size->y};
    if (tp->title_bar) {
      KX_RECT bar = rect_of(tp->title_bar);
      if (bar.bottom - bar.top < size->y) {
        bar.bottom = bar.top + size->y;
        set_widget_rect(tp->title_bar, &bar);
      }
    }
  } else if (title) {
    tr.right = x + kPointsPerByte * int(n);
  }
  page->title = create_widget(TABPAGE_TITLE_ID, tp->title_bar, &tr, 1, 0, WIDGET_TYPE_PLAIN);
  KX_RECT client{};
  get_widget_client_rect(w, &client);
  page->body = create_widget(TABPAGE_BODY_ID, w, &client, 1, 0, WIDGET_TYPE_PLAIN);
  // The page is not in the list yet, so undoing a failure needs only the widgets and the two
  // allocations.
  if (!page->title || !page->body) {
    if (page->title) destroy_widget(page->title);
    if (page->body) destroy_widget(page->body);
    kx_free(page->text);
    kx_free(page);
    return nullptr;
  }
  set_widget_render_handler(page->title, title_render);
  connect_event(page->title, EVENT_LBUTTON_DOWN, nullptr, title_press, 1);
  set_widget_render_handler(page->body, nothing);
  // Runs before the new page is pushed, so its body, created visible, stays shown.
  for (TABPAGE_PAGE* p : pages_of(tp)) show_page(p, false);
  select_widget(page->title, 1);
  list_push(&tp->pages, page);
  tp->current = page;
  _tabpage_adjust_title_line(w, 1);
  return page->body;
}

int tabpage_set_item_visible(WIDGET* w, int index) {
  if (!w) return 1;
  TABPAGE* tp = as_tp(w);
  const std::vector<TABPAGE_PAGE*> pages = pages_of(tp);
  for (TABPAGE_PAGE* p : pages) show_page(p, false);
  // An index out of range leaves every body hidden and tp->current as it was, so
  // tabpage_get_visible_body_index goes on reporting the former page.
  if (index >= 0 && index < int(pages.size())) {
    show_page(pages[size_t(index)], true);
    tp->current = pages[size_t(index)];
  }
  _tabpage_adjust_title_line(w, 1);
  return 0;
}

int tabpage_get_visible_body_index(WIDGET* w) {
  if (!w) return -1;
  TABPAGE* tp = as_tp(w);
  const std::vector<TABPAGE_PAGE*> pages = pages_of(tp);
  auto it = std::find(pages.begin(), pages.end(), tp->current);
  return it == pages.end() ? -1 : int(it - pages.begin());
}

int _tabpage_adjust_title_line(WIDGET* w, int direction) {
  if (!w) return 1;
  TABPAGE* tp = as_tp(w);
  if (!tp->title_bar) return 0;
  const std::vector<TABPAGE_PAGE*> pages = pages_of(tp);
  const int n = int(pages.size());
  const KX_RECT bar = rect_of(tp->title_bar);
  const int width = bar.right - bar.left;
  int64_t sum = 0;
  for (TABPAGE_PAGE* p : pages) sum += rect_of(p->title).right - rect_of(p->title).left;
  if (n == 0 || width > sum) {
    update_widget(tp->title_bar);
    return 0;
  }
  int start = 0;
  for (int i = 0; i < n; ++i)
    if (is_widget_visible(pages[size_t(i)]->title)) {
      start = i;
      break;
    }
  const int step = direction == 1 ? 1 : -1;
  // Each start position is tried once; a negative start lays the titles out
  // as start 0 does. When the current title fits from none of them, the
  // last arrangement stays.
  std::vector<bool> tried(size_t(n), false);
  while (start < n) {
    const int at = std::max(start, 0);
    if (tried[size_t(at)]) break;
    tried[size_t(at)] = true;
    int x = 0;
    for (int i = 0; i < n; ++i) {
      WIDGET* t = pages[size_t(i)]->title;
      const KX_RECT r = rect_of(t);
      // With a bar 100 wide and titles 70 by 20, the first goes to 0 (20 < 100) and the second to
      // 70 (90 < 100), running past the end; the third would start at 140 and is hidden.
      if (i < start || x >= width) {
        set_widget_visible(t, 0);
      } else if (x + (r.bottom - r.top) < width) {  // the height, as the layout has always used
        const KX_POINT to{x, 0};
        set_widget_pos(t, &to);
        set_widget_visible(t, 1);
      } else {
        set_widget_visible(t, 0);
      }
      if (i >= start) x += r.right - r.left;
    }
    if (tp->current && is_widget_visible(tp->current->title)) break;
    // Backwards from 2 the starts run 2, 1, 0, then -1, which counts as 0, already tried, and ends
    // the loop. Forwards from 2 with four titles they run 2, 3, 0, 1 and stop on reaching 2 again.
    start = (start + step) % n;
  }
  update_widget(tp->title_bar);
  return 0;
}
