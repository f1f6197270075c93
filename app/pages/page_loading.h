#pragma once
// The loading page (placeholder until built): shows its name, then after the
// minimum loading time switches to the app-main module.
struct page_loading;

int page_loading_create(page_loading** out);
int page_loading_init(page_loading* page);
int page_loading_activate(page_loading* page);
int page_loading_inactivate(page_loading* page);
int page_loading_uninit(page_loading* page);
int page_loading_destroy(page_loading* page);
