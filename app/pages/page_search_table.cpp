#include <cstring>

#include "app/pages/page_search.h"
#include "toolkit/graphic/geometry.h"

namespace {

KX_RECT g_table[PAGE_SEARCH_TABLE_ROWS] = {};

}  // namespace

int page_search_init_320_480_table() {
  static const KX_RECT kRows[PAGE_SEARCH_TABLE_ROWS] = {
      {0, 0, 320, 430},     // 0: not used by the page
      {0, 0, 320, 44},      // 1: title bar
      {10, 57, 235, 97},    // 2: search box background
      {192, 58, 234, 96},   // 3: clear button, inside the box's border
      {0, 44, 320, 110},    // 4: search area background
      {15, 58, 192, 96},    // 5: edit box, inside the box's border
      {240, 58, 308, 96},   // 6: search button
      {105, 152, 215, 169}, // 7: hot-key logo
      {30, 189, 290, 349},  // 8: hot-key body
      {0, 0, 70, 30},       // 9: section title; its height is the row height
      {10, 6, 42, 39},      // 10: logo in the title bar
  };
  std::memcpy(g_table, kRows, sizeof g_table);
  return 0;
}

int page_search_init_table(int width, int height) {
  if ((width == 320 && height == 480) || (width == 640 && height == 960)) return page_search_init_320_480_table();
  std::memset(g_table, 0, sizeof g_table);
  return 0;
}

const KX_RECT* page_search_get_table(int index) {
  return index >= 0 && index < PAGE_SEARCH_TABLE_ROWS ? &g_table[index] : nullptr;
}
