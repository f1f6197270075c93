/*
 * Checks menu trees: finding the body window under a point, closing open bodies and freeing the
 * nodes. A node can carry a body window, an item widget, children and a sub tree. Hiding takes
 * windows and items away but leaves the nodes in place, so a hidden tree still has to be
 * destroyed, either directly or along with the window that holds it.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "toolkit/graphic/zeroed.h"
#include "toolkit/tests/eui_fixture.h"
#include "toolkit/widget/menu.h"

namespace {

class MenuTree : public kxtest::EuiTest {
 protected:
  MENU_TREE* node(WINDOW* body = nullptr) {
    auto* t = graphic_alloc_zeroed<MENU_TREE>();
    list_init(&t->children);
    t->body = body;
    // A heap block like the node itself, because it is released with the tree; a string literal
    // could not be.
    t->text = graphic_alloc_zeroed<char>(8);
    std::strcpy(t->text, "item");
    return t;
  }
  WINDOW* win(KX_RECT r) { return create_window(1, &r, 1, 0); }
};

TEST_F(MenuTree, HitTestsIncludeTheEdgesAndTheDeepestOpenBodyWins) {
  WINDOW* outer = win({10, 10, 110, 110});
  WINDOW* inner = win({50, 50, 150, 150});
  MENU_TREE* root = node(outer);
  MENU_TREE* closed = node();
  MENU_TREE* open = node(inner);
  list_push(&root->children, closed);
  list_push(&root->children, open);
  struct Case {
    // The windows span 10 to 110 and 50 to 150 with both edges included, so x = 110 still hits
    // outer and 111 misses. At (50, 50) both match and the child's body wins.
    int x, y;
    WINDOW* want;
  } cases[] = {{150, 150, inner}, {50, 50, inner}, {10, 10, outer}, {110, 20, outer}, {111, 20, nullptr},
               {200, 200, nullptr}};
  for (const Case& k : cases) EXPECT_EQ(k.want, get_hit_test_menu_body(root, k.x, k.y)) << k.x << "," << k.y;
  EXPECT_EQ(inner, get_menu_active_window(root));
  EXPECT_EQ(nullptr, get_menu_active_window(closed));
  EXPECT_EQ(nullptr, get_hit_test_menu_body(nullptr, 0, 0));
  // Hiding closes the open chain and forgets the items that went with it.
  const KX_RECT ir{0, 0, 10, 10};
  // The item belongs to a node without a body but lives inside outer, so it dies with that window
  // and its pointer must be cleared too.
  closed->item = create_widget(0, reinterpret_cast<WIDGET*>(outer), &ir, 1, 0, WIDGET_TYPE_PLAIN);
  root->open = 1;
  EXPECT_EQ(0, menu_hide_body(root));
  EXPECT_EQ(nullptr, root->body);
  EXPECT_EQ(nullptr, open->body);
  EXPECT_EQ(nullptr, closed->item);
  EXPECT_EQ(0, root->open);
  EXPECT_FALSE(is_widget_valid(reinterpret_cast<WIDGET*>(outer)));
  EXPECT_FALSE(is_widget_valid(reinterpret_cast<WIDGET*>(inner)));
  EXPECT_EQ(nullptr, get_menu_active_window(root));
  EXPECT_EQ(0, destroy_menu_tree(root));
  EXPECT_EQ(1, destroy_menu_tree(nullptr));
  EXPECT_EQ(1, menu_hide_body(nullptr));
}

TEST_F(MenuTree, AWindowTakesItsMenuAlongWhenItGoes) {
  WINDOW* w = win({0, 0, 320, 480});
  WINDOW* body = win({0, 0, 100, 100});
  MENU_TREE* root = node(body);
  const KX_RECT ir{0, 0, 10, 10};
  root->item = create_widget(0, reinterpret_cast<WIDGET*>(w), &ir, 1, 0, WIDGET_TYPE_PLAIN);
  list_push(&root->children, node());
  root->sub_tree = node();
  // From here the window owns the tree; the test must not destroy root itself.
  w->menu = root;
  EXPECT_EQ(0, destroy_window(w));  // the sanitizer sees every node freed
  EXPECT_FALSE(is_widget_valid(reinterpret_cast<WIDGET*>(body)));
}

}  // namespace
