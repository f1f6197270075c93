#pragma once
// The menu tree behind a window's menu: one node per item, with the window
// of its open sub-menu. Nothing on this system builds one; windows call the
// four operations on whatever a caller stored.
#include <cstdint>

#include "runtime/common/list.h"

struct WIDGET;
struct WINDOW;
struct CANVAS;

struct MENU_TREE {
  WIDGET* item;
  char* text;       // owned
  CANVAS* picture;  // owned when owns_picture is 1
  WINDOW* body;     // the open sub-menu's window, null when closed
  tagLIST children;  // of MENU_TREE
  MENU_TREE* sub_tree;  // owned
  int32_t open;
  void* buffer;  // owned
  int32_t owns_picture;
};

// 1 for null; else the result of the last free.
int destroy_menu_tree(MENU_TREE* tree);
int menu_hide_body(MENU_TREE* tree);
// The open body window at (x, y), edges included, the deepest first.
WINDOW* get_hit_test_menu_body(MENU_TREE* tree, int x, int y);
WINDOW* get_menu_active_window(MENU_TREE* tree);
