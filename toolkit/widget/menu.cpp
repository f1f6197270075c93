/*
 * Walks, closes and frees a tree of menu nodes whose open sub-menus form a chain, each step going
 * from a node to its first child with a body. Hiding and freeing deal with the children before the
 * node itself; the hit test and the active window follow the same chain.
 */
#include "toolkit/widget/menu.h"

#include "runtime/common/errcode.h"
#include "runtime/common/mempool.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"

namespace {

MENU_TREE* node_of(t_list_node* n) { return static_cast<MENU_TREE*>(n->_data); }

MENU_TREE* first_open_child(MENU_TREE* t) {
  for (t_list_node* n = list_begin(&t->children); n != list_end(&t->children); n = n->_nxt_node)
    if (node_of(n)->body) return node_of(n);
  return nullptr;
}

}  // namespace

int destroy_menu_tree(MENU_TREE* t) {
  if (!t) return 1;
  // Children go first because their items live in this node's body window, which is destroyed
  // further down.
  for (t_list_node* n = list_begin(&t->children); n != list_end(&t->children); n = n->_nxt_node)
    destroy_menu_tree(node_of(n));
  list_clear(&t->children);
  destroy_menu_tree(t->sub_tree);
  kx_free(t->text);
  if (t->item) destroy_widget(t->item);
  if (t->body) destroy_window(t->body);
  if (t->owns_picture == 1) destroy_canvas(t->picture);
  kx_free(t->buffer);
  return kx::pass_up(kx_free(t));
}

// Closes the deeper open body before this one. Clearing the children's item pointers afterwards
// keeps destroy_menu_tree from destroying those widgets a second time.
int menu_hide_body(MENU_TREE* t) {
  if (!t) return 1;
  if (MENU_TREE* open = first_open_child(t)) menu_hide_body(open);
  if (t->body) {
    destroy_window(t->body);
    t->body = nullptr;
    // The items lived in that window and went with it.
    for (t_list_node* n = list_begin(&t->children); n != list_end(&t->children); n = n->_nxt_node)
      node_of(n)->item = nullptr;
  }
  t->open = 0;
  return 0;
}

WINDOW* get_hit_test_menu_body(MENU_TREE* t, int x, int y) {
  if (!t || !t->body) return nullptr;
  if (MENU_TREE* open = first_open_child(t))
    if (WINDOW* hit = get_hit_test_menu_body(open, x, y)) return hit;
  KX_RECT r{};
  get_window_rect(t->body, &r);
  return x >= r.left && x <= r.right && y >= r.top && y <= r.bottom ? t->body : nullptr;
}

WINDOW* get_menu_active_window(MENU_TREE* t) {
  if (!t || !t->body) return nullptr;
  MENU_TREE* deepest = t;
  while (MENU_TREE* open = first_open_child(deepest)) deepest = open;
  return deepest->body;
}
