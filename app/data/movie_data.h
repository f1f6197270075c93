#pragma once
// The catalogue data layer: the only way the screens reach the catalogue
// service. A request builds its URL and cache file, hands the transfer to the
// task manager and returns at once; the page's callback runs later on the UI
// thread with the parsed record, which the process-wide store keeps when the
// page accepts it (callback answers 0).
#include <cstdint>
#include <string>

#include "app/data/movie_data_xml.h"
#include "app/data/vstring.h"
#include "runtime/common/list.h"

struct movie_data_request;
struct movie_data_movie_episode_info;

// What a page's result callback receives.
struct movie_data_callback_param {
  int32_t status;
  uint32_t iid;  // internal id of the page's widget
  void* page;    // the page's own record, handed back untouched
  void* result;  // the record of the request type
  movie_data_movie_episode_info* episode;  // episode-detail requests only
  movie_data_request* request;             // the layer's copy of the request
};

typedef int (*movie_data_result_callback)(movie_data_callback_param* param);

enum movie_data_request_type : uint32_t {
  MOVIE_DATA_MAIN_FRAME = 0,
  MOVIE_DATA_HOME_PAGE = 1,
  MOVIE_DATA_QUERY_RESULT_PAGE_FRAME = 2,
  MOVIE_DATA_MOVIE_LIST = 3,
  MOVIE_DATA_MOVIE_DETAIL = 4,
  MOVIE_DATA_MOVIE_EPISODE_LIST = 5,
  MOVIE_DATA_EPISODE_DETAIL = 6,
  MOVIE_DATA_UNUSED = 7,
  MOVIE_DATA_MOVIE_COMMENTS = 8,
  MOVIE_DATA_RELATED_MOVIES = 9,
  MOVIE_DATA_MOVIE_POSTER = 10,
  MOVIE_DATA_SEARCH_PAGE = 11,
  MOVIE_DATA_SEARCH_RESULT = 12,
  MOVIE_DATA_MOVIE_PAY_INFO = 13,
};

// Statuses handed to the page's callback.
enum : int32_t {
  MOVIE_DATA_STATUS_OK = 0,
  MOVIE_DATA_STATUS_PARSE_CACHE = 1,  // internal only, never delivered
  MOVIE_DATA_STATUS_9244 = 2,
  MOVIE_DATA_STATUS_NO_FILE = 3,
  MOVIE_DATA_STATUS_PARSE_FAILED = 4,
  MOVIE_DATA_STATUS_UNPACK_FAILED = 5,
  MOVIE_DATA_STATUS_TRANSFER_FAILED = 6,
  MOVIE_DATA_STATUS_DENIED = 7,
  MOVIE_DATA_STATUS_NOT_FOUND = 8,
  MOVIE_DATA_STATUS_OTHER = 999,
};

// Poster kinds of a poster request.
enum : uint32_t { MOVIE_DATA_POSTER_TITLE = 0, MOVIE_DATA_POSTER_BIG = 1 };

// What a page asks for. The layer copies it at once (the filter record and
// the keyword too), so the page's copy may live on its stack. Each type reads
// only its own fields:
//   0: use_cache, offline, iid, page
//   1, 11: use_cache, iid, page
//   2: use_cache, iid, page, tab_index
//   3: use_cache, iid, page, tab_index, filters, page_number
//   4: use_cache, iid, page, movie_id, source (0 to 5)
//   5, 6: use_cache (6: not read), iid, page, movie_id, episode_index (-1 stands for 0)
//   8: use_cache, iid, page, movie_id
//   10: use_cache, iid, page, movie_id, episode_index (-1: the title's own), kind
//   12: use_cache, iid, page, keyword (already URL-encoded)
//   13: iid, page, movie_id, user_id
struct movie_data_request {
  uint32_t use_cache;
  uint32_t offline;
  uint32_t iid;
  void* page;
  uint32_t tab_index;
  category_filters* filters;
  uint32_t page_number;
  uint32_t movie_id;
  uint32_t source;
  int32_t episode_index;
  uint32_t kind;
  vstring keyword;
  uint32_t user_id;
};

// Result of a poster request.
struct movie_data_poster_result {
  uint32_t movie_id;
  int32_t episode_index;
  vstring path;  // the image file
};

constexpr uint32_t MOVIE_DATA_CHANNEL_FRAMES = 8;
constexpr uint32_t MOVIE_DATA_SUFFIX_SIZE = 256;

// The store: one per process. It owns every record it holds; a page only
// borrows them during its callback.
struct movie_data {
  tagLIST* main_frame;  // of movie_data_main_frame_tab
  movie_data_home_page_frame* home_page;
  movie_data_query_result_page_frame* channel_frames[MOVIE_DATA_CHANNEL_FRAMES];
  movie_data_movie_list* movie_list;
  uint32_t movie_list_tab;
  uint32_t replaced_tab;
  category_filters* movie_list_filters;
  category_filters* replaced_filters;
  movie_data_movie_info* detail;
  movie_data_movie_episode_list* episode_list;
  movie_data_movie_list* related_movies;  // nothing fills it
  movie_data_movie_comments* comments;
  movie_data_search_page_info* search_page;
  vstring search_keyword;
  vstring replaced_keyword;
  movie_data_search_result_movie_list* search_result;
  movie_data_movie_pay_info* pay_info;
  uint32_t web_link_movie_id;
  vstring web_link_detail_url;
  char* peerid;
  char query_suffix[MOVIE_DATA_SUFFIX_SIZE];
  char pay_suffix[MOVIE_DATA_SUFFIX_SIZE];
  void* replaced_record;
};

// Life cycle (UI thread). create: 0, or 1 on no memory; a second call does
// nothing. init: the peer id, the two suffixes and the three event sinks.
// uninit: the sinks go and every stored record is freed; requests still in
// flight are dropped when they complete. destroy: frees the store.
int movie_data_create();
int movie_data_init();
int movie_data_uninit();
int movie_data_destroy();
// One line per request still in flight (for diagnosing a caller that waits).
std::string movie_data_describe_in_flight();

// Requests. 0 started (the callback runs later on the UI thread, never inside
// the call); 1624 a required argument is missing; 1 the request cannot be
// built (no store, missing base record, entry not found, URL too long or not
// http, an unsafe cache name, no memory, transfer refused); -1 the temporary
// path is not set. Nothing is delivered for a refused request.
int movie_data_get_main_frame(const movie_data_request* request, movie_data_result_callback callback);
int movie_data_get_home_page_frame(const movie_data_request* request, movie_data_result_callback callback);
// Tab index 0 (the home tab) is refused with 1624.
int movie_data_get_query_result_page_frame(const movie_data_request* request, movie_data_result_callback callback);
// The filter record is required.
int movie_data_get_movie_list(const movie_data_request* request, movie_data_result_callback callback);
int movie_data_get_movie_detail(const movie_data_request* request, movie_data_result_callback callback);
int movie_data_get_movie_episode_list(const movie_data_request* request, movie_data_result_callback callback);
// Delivers the stored detail (result) and the episode (episode); without them
// in the store, fetches the detail from the movie-location service and then
// the episode list.
int movie_data_get_episode_detail(const movie_data_request* request, movie_data_result_callback callback);
int movie_data_get_movie_comments(const movie_data_request* request, movie_data_result_callback callback);
// The result is a movie_data_poster_result.
int movie_data_get_movie_poster(const movie_data_request* request, movie_data_result_callback callback);
int movie_data_get_search_page_info(const movie_data_request* request, movie_data_result_callback callback);
// The keyword is required.
int movie_data_get_search_result(const movie_data_request* request, movie_data_result_callback callback);
int movie_data_get_movie_pay_info(const movie_data_request* request, movie_data_result_callback callback);

// Remembers the detail URL (its first length bytes) of a title opened from a
// web-page link, for detail requests of source 5; nothing changes when the
// movie id is the remembered one. 1 without a URL or store.
int movie_data_set_ranking_movie_info(uint32_t movie_id, const char* url, uint32_t length);

// The store, for reading on the UI thread (null before create).
const movie_data* movie_data_get_store();

// The address and cache file a request would use, built from the store as a
// request builds them, without starting anything (fuzzing and benchmarks):
// 0, or the code the request would be refused with.
int movie_data_build_request(uint32_t type, const movie_data_request* request, char* url, uint32_t url_size,
                             char* path, uint32_t path_size);
// Tests: puts a record (a block of movie_data_entry_alloc, taken over) into
// the store slot of the type, freeing the one it held.
int movie_data_set_stored_record_for_test(uint32_t type, uint32_t tab_index, void* record);

// Tests: the seconds clock that ages cached channel frames and movie lists
// and stamps their fetch time (null: the wall clock at init moved by the
// runtime clock).
void movie_data_set_time_source_for_test(uint64_t (*now)());
