#pragma once
// Layout tables of the search and history pages (placeholders until built).
int page_search_init_table(int width, int height);
int page_history_init_table(int width, int height);  // in page_history.cpp
