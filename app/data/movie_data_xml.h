#pragma once
// The catalogue model and the reader of the catalogue service's documents.
// Records start zeroed; their lists own their entries and are released by the
// clean operations of movie_data_movie_info.h.
#include <cstdint>

#include "app/data/vstring.h"
#include "runtime/common/list.h"

struct movie_data_callback_param;

struct movie_data_main_frame_tab {
  uint32_t index;
  uint32_t tab_type;  // 4 marks the search tab
  uint32_t selected;
  vstring title;
  vstring page_url;
  vstring reserved[2];
  vstring value;
};

struct category_filter_item {
  char code[16];   // NUL-terminated
  char label[16];  // NUL-terminated
  uint32_t selected;
};

constexpr uint32_t CATEGORY_ORDER_MAX = 4;
constexpr uint32_t CATEGORY_TYPE_MAX = 20;
constexpr uint32_t CATEGORY_TIME_MAX = 16;
constexpr uint32_t CATEGORY_AREA_MAX = 8;

// Compared byte for byte by the catalogue layer: no padding, zeroed before use.
struct category_filters {
  uint32_t reserved;
  category_filter_item order[CATEGORY_ORDER_MAX];
  uint32_t order_count;
  category_filter_item type[CATEGORY_TYPE_MAX];
  uint32_t type_count;
  category_filter_item time[CATEGORY_TIME_MAX];
  uint32_t time_count;
  category_filter_item area[CATEGORY_AREA_MAX];
  uint32_t area_count;
};
static_assert(sizeof(category_filters) == 4 + (4 * 36 + 4) + (20 * 36 + 4) + (16 * 36 + 4) + (8 * 36 + 4));

struct movie_data_query_result_page_frame {
  category_filters filters;
  vstring url_query;  // base of the channel's movie-list addresses
};

struct movie_data_big_poster_info {
  uint32_t movie_id;
  uint32_t movie_type;
  uint32_t reserved;
  vstring title;
  vstring short_intro;
  vstring url_movie_detail;
  vstring reserved_texts[2];
  vstring url_big_poster;
  vstring url_movie_poster;
};

struct movie_data_recommend_movie_info {
  uint32_t movie_id;
  uint32_t movie_type;
  uint32_t pay_type;
  vstring title;
  vstring single_intro;
  vstring url_movie_detail;
  vstring score;  // as the document has it
  vstring version;
  vstring reserved;
  vstring url_poster;
};

struct movie_data_recommend_info {
  uint32_t index;
  uint32_t action;  // 0 a list of titles, 1 a link to a web page
  uint32_t selected;
  vstring recommend_title;
  vstring special_theater;
  vstring en_title;
  vstring ch_title;
  tagLIST movies;  // of movie_data_recommend_movie_info
  vstring url;
};

struct movie_data_ranking_movie_info {
  uint32_t movie_id;
  uint32_t rank;  // 1-based position in the ranking list
  vstring title;
  vstring url_movie_detail;
  vstring url_movie_poster;
};

struct movie_data_home_page_frame {
  tagLIST big_posters;  // of movie_data_big_poster_info
  tagLIST sections;     // of movie_data_recommend_info
  vstring ranking_url;
  vstring ranking_en_title;
  vstring ranking_ch_title;
  tagLIST ranking;  // of movie_data_ranking_movie_info
};

struct movie_data_movie_info {
  uint32_t movie_id;
  uint32_t movie_type;
  uint32_t pay_type;  // non-zero marks a paid title
  uint32_t is_finished;
  vstring version_info;
  vstring update_info;
  vstring title;
  vstring single_intro;
  vstring url_poster;
  vstring reserved;
  vstring url_movie_detail;
  vstring url_comment;
  vstring director;
  vstring artist;
  uint32_t year;
  uint32_t intro_movie_id;
  vstring intro;
  uint32_t short_intro_len;  // bytes of the intro shown in short form
  vstring area;
  vstring score;  // display form
  vstring play_time;
  vstring tags;
  uint32_t can_be_downloaded;
  uint32_t episode_count;
  uint32_t per_return_count;
  uint32_t display_type;
  vstring multi_episode_url;
  vstring related_movie_url;
};

struct movie_data_movie_list {
  uint32_t total_count;
  uint32_t start_index;
  uint32_t end_index;  // start index + return count
  uint32_t total_page;
  uint32_t current_page;
  vstring url_next_movie_list;
  vstring url_prior_movie_list;
  tagLIST movies;  // of movie_data_movie_info
};

struct movie_data_search_result_movie_list {
  movie_data_movie_list result;     // query_result_movie_list
  movie_data_movie_list recommend;  // recommend_movie_list
};

struct movie_data_movie_comment_content {
  uint32_t movie_id;
  uint32_t review_index;
  vstring review_title;
  vstring review_content;
  vstring author;
  vstring date;
  uint32_t star;
  uint32_t recommend;
};

struct movie_data_movie_comments {
  uint32_t movie_id;
  uint32_t total_count;
  uint32_t start_index;
  uint32_t end_index;
  uint32_t total_page;
  uint32_t current_page;
  vstring url_next_movie_reviews;
  vstring url_prior_movie_reviews;
  tagLIST comments;  // of movie_data_movie_comment_content
};

constexpr uint32_t MOVIE_PART_LEVELS = 4;

struct movie_data_movie_level_entry {
  uint32_t display_level;
  vstring play_url;
  vstring download_url;
};

struct movie_data_movie_part_info {
  uint32_t movie_id;
  uint32_t episode_index;
  uint32_t part_index;
  movie_data_movie_level_entry levels[MOVIE_PART_LEVELS];
};

struct movie_data_movie_episode_info {
  uint32_t movie_id;
  uint32_t episode_index;
  vstring episode_title;
  vstring short_intro;
  vstring date;
  uint32_t trailertime;
  vstring url_episode_poster;
  vstring reserved;
  tagLIST parts;  // of movie_data_movie_part_info
};

struct movie_data_movie_episode_list {
  uint32_t movie_id;
  uint32_t total_count;
  uint32_t start_index;
  uint32_t end_index;  // start index + total count
  uint32_t return_count;
  uint32_t total_page;
  uint32_t current_page;
  tagLIST episodes;  // of movie_data_movie_episode_info
};

struct movie_data_search_hot_movie {
  uint32_t movie_id;
  uint32_t movie_type;
  uint32_t total_episode_num;
  vstring title;
  vstring url_movie_detail;
};

struct movie_data_search_area {
  vstring sec_title;
  tagLIST movies;  // of movie_data_search_hot_movie
};

struct movie_data_search_filter {
  vstring value;
  uint32_t total_count;
  uint32_t start_index;
  uint32_t end_index;
  uint32_t total_page;
  uint32_t current_page;
  vstring filter_text;
  tagLIST areas;  // of movie_data_search_area
};

struct movie_data_search_page_info {
  vstring url_query;  // base of search requests
  tagLIST filters;    // of movie_data_search_filter
};

struct movie_data_movie_pay_info {
  uint32_t movie_id;
  uint32_t user_id;
  vstring peerid;
  uint32_t pay_type;  // 1: the user has to pay before watching
  vstring info;
};

// Results of movie_data_xml_load_data_from_xml.
constexpr int MOVIE_DATA_XML_OK = 0;
constexpr int MOVIE_DATA_XML_FAILED = 1;
constexpr int MOVIE_DATA_XML_DENIED = 2;

// The URL of the last document that carried request_denied (at most 511
// bytes), for the catalogue layer to open and clear.
constexpr uint32_t REQUEST_DENIED_URL_SIZE = 512;
extern char g_request_denied_url[REQUEST_DENIED_URL_SIZE];

// Parses the cached document of the request type into the callback record's
// result record (type 0: a tagLIST of movie_data_main_frame_tab). 0 parsed,
// 1 failed, 2 denied, 1624 for a missing record, result or path or a missing
// file. Types without documents read nothing and give 0. UI thread.
int movie_data_xml_load_data_from_xml(uint32_t request_type, movie_data_callback_param* param, const char* path);
// The same on a document in memory (fuzzing and benchmarks).
int movie_data_xml_load_data_from_buffer(uint32_t request_type, void* result, const char* data, uint32_t length);

// Display form of a score (at most 3 characters); 1624 when the buffer is
// shorter than 4 bytes or an argument is missing.
int _movie_data_xml_format_score_str(char* buffer, uint32_t length, const char* score);
// Byte length of the first n UTF-8 characters of text (never past its end).
uint32_t _movie_data_xml_strlen_sub_utf8_str(const char* text, uint32_t n);

// Tests: the display scale that limits the level entries of a part
// (null: the toolkit's get_display_x_scale).
void movie_data_xml_set_scale_source_for_test(int (*scale)());
