#pragma once
// Deep copies and releases of the catalogue records, the list helpers they
// rest on, and the level lookups of a part.
#include "app/data/movie_data_xml.h"

// Copies: the destination is released first and ends as a deep copy of the
// source (or released and zeroed when a copy fails: then the allocation
// status). Cleans free every text and list entry and leave the record zeroed.
int movie_data_movie_info_copy(movie_data_movie_info* destination, const movie_data_movie_info* source);
int movie_data_movie_info_clean(movie_data_movie_info* record);
int movie_data_movie_episode_info_copy(movie_data_movie_episode_info* destination,
                                       const movie_data_movie_episode_info* source);
int movie_data_movie_episode_info_clean(movie_data_movie_episode_info* record);
int movie_data_movie_comment_content_copy(movie_data_movie_comment_content* destination,
                                          const movie_data_movie_comment_content* source);
int movie_data_movie_comment_content_clean(movie_data_movie_comment_content* record);
int movie_data_main_frame_tab_clean(movie_data_main_frame_tab* tab);

// Releases of the other records the reader fills.
int movie_data_main_frame_tab_list_clean(tagLIST* tabs);
int movie_data_movie_part_info_clean(movie_data_movie_part_info* part);
int movie_data_big_poster_info_clean(movie_data_big_poster_info* record);
int movie_data_recommend_movie_info_clean(movie_data_recommend_movie_info* record);
int movie_data_recommend_info_clean(movie_data_recommend_info* record);
int movie_data_ranking_movie_info_clean(movie_data_ranking_movie_info* record);
int movie_data_home_page_frame_clean(movie_data_home_page_frame* record);
int movie_data_query_result_page_frame_clean(movie_data_query_result_page_frame* record);
int movie_data_movie_list_clean(movie_data_movie_list* record);
int movie_data_search_result_movie_list_clean(movie_data_search_result_movie_list* record);
int movie_data_movie_comments_clean(movie_data_movie_comments* record);
int movie_data_movie_episode_list_clean(movie_data_movie_episode_list* record);
int movie_data_search_hot_movie_clean(movie_data_search_hot_movie* record);
int movie_data_search_area_clean(movie_data_search_area* record);
int movie_data_search_filter_clean(movie_data_search_filter* record);
int movie_data_search_page_info_clean(movie_data_search_page_info* record);
int movie_data_movie_pay_info_clean(movie_data_movie_pay_info* record);
// Releases the result record of a request type (as the reader fills it) and
// leaves it zeroed; the record itself stays with the caller.
int movie_data_result_clean(uint32_t request_type, void* result);

// The play or download URL of the first level entry of the part whose level
// equals display_level; null when none does or the part is null.
const char* movie_data_movie_part_info_get_play_url(const movie_data_movie_part_info* part, uint32_t display_level);
const char* movie_data_movie_part_info_get_download_url(const movie_data_movie_part_info* part,
                                                        uint32_t display_level);

// List helpers. A zeroed tagLIST is an empty list; entries are blocks of the
// memory pool owned by the list.
int movie_data_list_push(tagLIST* list, void* entry);
uint32_t movie_data_list_size(const tagLIST* list);
template <class F>
void movie_data_list_each(const tagLIST* list, F&& f) {
  if (!list || list->_list_size == 0) return;
  tagLIST* l = const_cast<tagLIST*>(list);
  for (t_list_node* n = list_begin(l); n != list_end(l); n = n->_nxt_node) f(n->_data);
}
// A zeroed entry of the pool; null when memory is short.
void* movie_data_entry_alloc(uint32_t size);
template <class T>
T* movie_data_entry_new() {
  return static_cast<T*>(movie_data_entry_alloc(sizeof(T)));
}
