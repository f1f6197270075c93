#pragma once
// The tab page (type 277): pages of a title in a title bar and a body as
// large as the tab page; one body shows at a time.
#include <cstdint>

#include "runtime/common/list.h"
#include "toolkit/graphic/geometry.h"
#include "toolkit/widget/widget.h"

constexpr int32_t EVENT_TABPAGE_TITLE_PRESSED = 0x1000081;
constexpr int32_t TABPAGE_TITLE_ID = 0x11500001;
constexpr int32_t TABPAGE_BODY_ID = 0x11500002;

struct TABPAGE_PAGE {
  WIDGET* title;
  WIDGET* body;
  char* text;  // owned
};

struct TABPAGE {
  WIDGET widget;
  WIDGET* title_bar;
  tagLIST pages;  // of TABPAGE_PAGE, in creation order
  TABPAGE_PAGE* current;
};

WIDGET* create_tabpage_with_titles(int id, WIDGET* parent, const KX_RECT* rect, int visible, int attributes,
                                   WIDGET* title_bar);
int _construct_tabpage_with_titles(TABPAGE* tp, int id, WIDGET* parent, const KX_RECT* rect, int visible,
                                   int attributes, WIDGET* title_bar);
// The new page's body; the page becomes current. Null when short of memory.
WIDGET* tabpage_create_new_page(WIDGET* tabpage, const char* title, const KX_SIZE* title_size);
int tabpage_set_item_visible(WIDGET* tabpage, int index);
int tabpage_get_visible_body_index(WIDGET* tabpage);
// Lays the titles out so the current one shows, trying each start position
// at most once (direction 1 forwards, else backwards).
int _tabpage_adjust_title_line(WIDGET* tabpage, int direction);
