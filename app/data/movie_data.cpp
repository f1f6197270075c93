#include "app/data/movie_data.h"

// Not running yet: every request is refused before any transfer.
int movie_data_create() { return 0; }
int movie_data_init() { return 0; }
int movie_data_uninit() { return 0; }
int movie_data_destroy() { return 0; }
int movie_data_get_main_frame(const movie_data_request*, movie_data_result_callback) { return 1; }
int movie_data_get_home_page_frame(const movie_data_request*, movie_data_result_callback) { return 1; }
int movie_data_get_query_result_page_frame(const movie_data_request*, movie_data_result_callback) { return 1; }
int movie_data_get_movie_list(const movie_data_request*, movie_data_result_callback) { return 1; }
int movie_data_get_movie_detail(const movie_data_request*, movie_data_result_callback) { return 1; }
int movie_data_get_movie_episode_list(const movie_data_request*, movie_data_result_callback) { return 1; }
int movie_data_get_episode_detail(const movie_data_request*, movie_data_result_callback) { return 1; }
int movie_data_get_movie_comments(const movie_data_request*, movie_data_result_callback) { return 1; }
int movie_data_get_movie_poster(const movie_data_request*, movie_data_result_callback) { return 1; }
int movie_data_get_search_page_info(const movie_data_request*, movie_data_result_callback) { return 1; }
int movie_data_get_search_result(const movie_data_request*, movie_data_result_callback) { return 1; }
int movie_data_get_movie_pay_info(const movie_data_request*, movie_data_result_callback) { return 1; }
int movie_data_set_ranking_movie_info(uint32_t, const char*, uint32_t) { return 1; }
const movie_data* movie_data_get_store() { return nullptr; }
void movie_data_set_time_source_for_test(uint64_t (*)()) {}
