#pragma once
// The movie detail page (placeholder until built): a window naming it.
struct page_movie_detail;
struct movie_detail_open_param;

int page_movie_detail_create(page_movie_detail** out);
int page_movie_detail_activate(page_movie_detail* page, movie_detail_open_param* param);
int page_movie_detail_inactivate(page_movie_detail* page, movie_detail_open_param* param);
int page_movie_detail_destroy(page_movie_detail* page);
