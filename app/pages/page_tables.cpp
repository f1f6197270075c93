/*
 * Accepts any screen size, builds nothing and reports success.
 */
#include "app/pages/page_tables.h"

int page_search_init_table(int, int) { return 0; }
