/*
 * Shows one long text, wrapped to the width of a scroll container, through a child widget that
 * owns the text as a list of items. Setting the content replaces the list with a single item, and
 * layout measures it line by line and splits it into a block of all lines but the last and the
 * last line, each with its own rectangle. The board and the container's scroll area are then sized
 * to the measured height, and the render handler draws the non-empty items. Items live until the
 * next content call or the board's destroy event.
 */
#include "toolkit/widget/textboard.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "runtime/common/errcode.h"
#include "runtime/common/mempool.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/event/event.h"
#include "toolkit/graphic/font/logfont.h"
#include "toolkit/graphic/font/textenv.h"
#include "toolkit/widget/container.h"

namespace {

BOARD_ALLOC g_alloc = nullptr;

// Whichever allocator supplied the memory, it goes back through kx_free. The memory is not assumed
// to be zeroed, so callers clear their structs before use.
void* board_alloc(uint32_t bytes) {
  if (g_alloc) return g_alloc(bytes);
  void* p = nullptr;
  return kx_malloc(bytes, &p) == 0 ? p : nullptr;
}

BOARD* as_board(WIDGET* w) { return reinterpret_cast<BOARD*>(w); }

// Copies by length and adds the closing zero itself, so a slice from the middle of a text works
// and a length of 0 gives an empty string, not null.
char* copy_text(const char* text, size_t length) {
  auto* out = static_cast<char*>(board_alloc(uint32_t(length + 1)));
  if (!out) return nullptr;
  std::memcpy(out, text, length);
  out[length] = 0;
  return out;
}

// Also takes a half-built item: its makers clear the struct first, so a field not reached yet is
// null here. Nothing here unlinks the item; the caller must take it out of the list or clear the
// list.
void release_item(BOARD_ITEM* item) {
  if (!item) return;
  kx_free(item->text);
  destroy_textenv(item->env);
  if (item->font) destroy_font(item->font);
  if (item->logfont) destroy_logfont(item->logfont);
  kx_free(item);
}

// The list object stays for reuse. It is null when create_board could not allocate it and destroys
// the board.
void release_items(BOARD* b) {
  if (!b->items) return;
  for (t_list_node* n = list_begin(b->items); n != list_end(b->items); n = n->_nxt_node)
    release_item(static_cast<BOARD_ITEM*>(n->_data));
  list_clear(b->items);
}

// A piece of `from` holding text[start, start + length), with its own
// references; null when short of memory (nothing is left allocated).
BOARD_ITEM* make_piece(const BOARD_ITEM* from, size_t start, size_t length, const KX_RECT& rect, int* rc) {
  auto* p = static_cast<BOARD_ITEM*>(board_alloc(sizeof(BOARD_ITEM)));
  if (!p) {
    *rc = -1;
    return nullptr;
  }
  std::memset(p, 0, sizeof *p);
  p->text = copy_text(from->text + start, length);
  if (!p->text) {
    kx_free(p);
    *rc = kx::OUT_OF_MEMORY;
    return nullptr;
  }
  // From here on release_item undoes the work, since the piece owns more than its struct.
  if (from->logfont && !(p->logfont = clone_logfont(from->logfont))) {
    release_item(p);
    *rc = kx::OUT_OF_MEMORY;
    return nullptr;
  }
  p->font = from->font ? clone_font(from->font) : nullptr;
  p->env = clone_textenv(from->env);
  std::memcpy(p->attributes, from->attributes, sizeof p->attributes);
  p->rect = rect;
  return p;
}

// One measured line as byte offsets into the item's text. For "ab", a line feed and "cd" the lines
// are start 0 with break_bytes 1, and start 3 with break_bytes 0.
struct Line {
  size_t start;
  size_t break_bytes;  // the line end that follows it, 0 when none
  KX_RECT rect;
};

// Lays out every item of the board; 0, or the split's code when memory ran
// out (the board's rectangle and the content size are then left alone).
int layout(BOARD* b) {
  WIDGET* k = b->widget.parent;
  KX_RECT r{};
  get_widget_client_rect(k, &r);
  const int s = get_container_scrollbar_width(k);
  // A scrollbar's width is kept free on both sides: with a client from 0 to 320 and a scrollbar of
  // 8, left is 8 and the lines get 304.
  const int left = r.left + s, width = r.right - s - left;
  int y = 0;
  for (t_list_node* n = list_begin(b->items); n != list_end(b->items); n = n->_nxt_node) {
    auto* item = static_cast<BOARD_ITEM*>(n->_data);
    const size_t total = std::strlen(item->text);
    std::vector<Line> lines;
    size_t pos = 0;
    int line_height = 0;
    while (pos < total) {
      KX_SIZE avail{width, 0}, extent{0, 0};
      const char* next = nullptr;
      int kind = 0;
      if (get_single_line_text_extent_ex(item->env, item->text + pos, int(total - pos), &avail, &next, &extent,
                                         &kind) != 0)
        break;  // text the engine cannot read keeps what was measured
      // The break search answers no width for a line that ends the text (or
      // a line feed): such a line is measured on its own, or its rectangle
      // would be empty and nothing drawn.
      if (extent.x <= 0) {
        // The line's bytes without its break: for a line at 0 with next at 3 after a one-byte
        // break, 3 - 0 - 1 = 2.
        const size_t own = next ? size_t(next - item->text) - pos - size_t(kind == 2 ? 2 : kind == 1 ? 1 : 0)
                                : total - pos;
        KX_SIZE one{0, 0};
        if (own > 0 && get_single_line_text_extent(item->env, item->text + pos, int(own), &one) == 0)
          extent.x = std::min(one.x, width);
      }
      lines.push_back({pos, 0, {left, y, left + extent.x, y + extent.y}});
      y += extent.y;
      line_height = extent.y;
      if (!next) break;
      const size_t at = size_t(next - item->text);
      // Without progress the next pass would measure the same bytes again and never end.
      if (at <= pos) break;
      lines.back().break_bytes = kind == 2 ? 2 : (kind == 1 ? 1 : 0);
      pos = at;
      if (pos == total) {  // a text that ends with a line break has an empty last line
        lines.push_back({pos, 0, {left, y, left, y + line_height}});
        y += line_height;
      }
    }
    // An empty text, or one the engine refused at once, keeps its old rectangle and adds no
    // height.
    if (lines.empty()) continue;
    if (lines.size() == 1) {
      item->rect = lines[0].rect;
      continue;
    }
    const Line& last = lines.back();
    const Line& before = lines[lines.size() - 2];
    KX_RECT block = lines[0].rect;
    // Visits the middle lines only, so the block covers all lines but the last; with two lines it
    // stays the first line's rectangle.
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
      block.right = std::max(block.right, lines[i].rect.right);
      block.bottom = lines[i].rect.bottom;
    }
    int rc = 0;
    // The break before the last line goes to neither piece: for "ab", a line feed and "cd" the
    // head takes bytes 0 and 1 and the tail starts at 3. Breaks between earlier lines stay in the
    // head's text.
    BOARD_ITEM* head = make_piece(item, 0, last.start - before.break_bytes, block, &rc);
    if (!head) return rc;
    BOARD_ITEM* tail = make_piece(item, last.start, total - last.start, last.rect, &rc);
    if (!tail) {
      release_item(head);
      return rc;
    }
    // The pieces take the item's place.
    if (list_insert(b->items, head, n) != 0 || list_insert(b->items, tail, n) != 0) {
      // If only the second insert failed, the head is already linked and must leave the list
      // before it is freed. The original item stays in the list either way.
      for (t_list_node* m = list_begin(b->items); m != list_end(b->items); m = m->_nxt_node)
        if (m->_data == head) {
          list_erase(b->items, m);
          break;
        }
      release_item(head);
      release_item(tail);
      return kx::OUT_OF_MEMORY;
    }
    // Both pieces went in before n, so this is the tail. Going on from it steps to the item after
    // the erased one and keeps the pieces from being laid out again.
    t_list_node* after_tail = n->_pre_node;
    list_erase(b->items, n);
    release_item(item);
    n = after_tail;
  }
  const KX_RECT board{r.left, r.top, r.right - s, y};
  set_widget_rect(&b->widget, &board);
  const KX_RECT content{0, 0, r.right - s - r.left, y - r.top};
  set_container_rect(k, &content);
  return 0;
}

int board_render(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  BOARD* b = as_board(w);
  if (!b->items) return 0;
  for (t_list_node* n = list_begin(b->items); n != list_end(b->items); n = n->_nxt_node) {
    const auto* item = static_cast<const BOARD_ITEM*>(n->_data);
    const int length = int(std::strlen(item->text));
    // The empty last line of a text that ends with a break takes up height but has nothing to
    // draw.
    if (length > 0) draw_multi_line_text(canvas, item->env, item->text, length, &item->rect);
  }
  return 0;
}

// Frees only what the board adds; the BOARD itself is freed by destroy_widget through the WIDGET
// at its start.
int board_destroy(WIDGET* w, int, void*, int*) {
  BOARD* b = as_board(w);
  release_items(b);
  kx_free(b->items);
  b->items = nullptr;
  return 0;
}

// Relies on the board being the first child. Children are kept by falling z-order, so a sibling
// with a higher one would come first and the result would be null.
BOARD* board_of(WIDGET* textboard) {
  if (!textboard) return nullptr;
  t_list_node* first = get_first_sub_widget(textboard);
  if (!first || first == list_end(&textboard->children)) return nullptr;
  auto* w = static_cast<WIDGET*>(first->_data);
  return w && w->type == WIDGET_TYPE_BOARD ? as_board(w) : nullptr;
}

}  // namespace

// fn must return memory that kx_free accepts, because releases do not go through a hook.
void set_board_allocator_for_test(BOARD_ALLOC fn) { g_alloc = fn; }

WIDGET* create_textboard(int id, WIDGET* parent, const KX_RECT* rect, int attributes, int visible) {
  WIDGET* k = create_container(id, parent, rect, attributes, visible);
  if (!k) return nullptr;
  const KX_RECT empty{0, 0, 0, 0};
  if (!create_board(0, k, &empty, 0, 1)) {
    destroy_widget(k);
    return nullptr;
  }
  return k;
}

WIDGET* create_board(int id, WIDGET* parent, const KX_RECT* rect, int attributes, int visible) {
  if (!rect) return nullptr;
  auto* b = static_cast<BOARD*>(board_alloc(sizeof(BOARD)));
  if (!b) return nullptr;
  std::memset(b, 0, sizeof *b);
  construct_widget(&b->widget, id, parent, rect, visible, attributes, WIDGET_TYPE_BOARD);
  connect_event(&b->widget, EVENT_DESTROY, nullptr, board_destroy, 1);
  set_widget_render_handler(&b->widget, board_render);
  final_init_widget(&b->widget, parent, rect, visible, attributes);
  // The list comes after the widget is built, so a failure is undone by destroy_widget, which also
  // unlinks the board from its parent and runs board_destroy with a null list.
  b->items = static_cast<tagLIST*>(board_alloc(sizeof(tagLIST)));
  if (!b->items) {
    destroy_widget(&b->widget);
    return nullptr;
  }
  list_init(b->items);
  return &b->widget;
}

int set_textboard_content(WIDGET* textboard, const char* text, TEXTENV* env) {
  BOARD* b = board_of(textboard);
  if (!b || !text || !b->items) return -1;
  // The old text goes before env is checked, so a null env returns -1 and leaves the board empty.
  release_items(b);
  // The clone takes a reference on env itself. The item keeps env under that reference, and
  // release_item drops it.
  if (!env || !clone_textenv(env)) return -1;
  auto* item = static_cast<BOARD_ITEM*>(board_alloc(sizeof(BOARD_ITEM)));
  if (!item) {
    destroy_textenv(env);
    return kx::OUT_OF_MEMORY;
  }
  std::memset(item, 0, sizeof *item);
  item->env = env;
  item->text = copy_text(text, std::strlen(text));
  if (!item->text || list_push(b->items, item) != 0) {
    release_item(item);
    return kx::OUT_OF_MEMORY;
  }
  const int rc = layout(b);
  update_widget(&b->widget);
  // layout answers -1 when a piece's struct cannot be allocated and another code when its text
  // cannot; callers see one code for both.
  return rc == 0 ? 0 : kx::OUT_OF_MEMORY;
}

int set_textboard_vertical_scrollbar_visible(WIDGET* textboard, int flag) {
  return set_container_vertical_scrollbar_visible(textboard, flag);
}

int set_textboard_horizon_scrollbar_visible(WIDGET* textboard, int flag) {
  return set_container_horizon_scrollbar_visible(textboard, flag);
}

int set_textboard_always_bounce_vertical(WIDGET* textboard, int flag) {
  return set_container_always_bounce_vertical(textboard, flag);
}
