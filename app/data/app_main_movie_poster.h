#pragma once
// A page's poster download queue: one slot per poster, a visible slot where
// the next start begins, and a small number of catalogue poster requests in
// flight, going round the ring. UI thread only.
#include <cstdint>

struct WIDGET;

enum : uint32_t {
  APP_MAIN_POSTER_WAITING = 0,
  APP_MAIN_POSTER_LOADING = 1,
  APP_MAIN_POSTER_DONE = 2,
  APP_MAIN_POSTER_FAILED = 3,
};

// The page's poster callback: (status, the slot's widget, the catalogue
// result, a movie_data_poster_result). A non-zero answer marks the slot failed.
typedef int (*app_main_poster_callback)(int32_t status, void* widget, void* result);

// The page fills the first six fields; app_main_poster_add copies them.
struct app_main_poster_item {
  void* widget;           // handed back to the callback
  uint32_t movie_id;
  int32_t episode_index;  // -1 for none
  uint32_t use_cache;
  uint32_t kind;          // 0 title poster, 1 big poster
  app_main_poster_callback callback;
  uint32_t load_state;    // set by the queue
};

struct app_main_poster {
  WIDGET* owner;  // answers are wanted while its internal id stays valid
  int32_t owner_iid;
  uint32_t capacity;
  uint32_t next_index;
  uint32_t count;
  uint32_t done_count;
  uint32_t max_loading;
  uint32_t loading;
  app_main_poster_item* items;
};

// 0, or the allocation status; 1624 without an out pointer. One request in
// flight at a time until set_max_loading_count says otherwise.
int app_main_poster_create(app_main_poster** out, uint32_t capacity, WIDGET* owner);
// Requests in flight are not cancelled: their answers are dropped, as the
// owner is gone by then.
int app_main_poster_destroy(app_main_poster* queue);
// 0; -1 when every slot is used; 1624 for a missing argument.
int app_main_poster_add(app_main_poster* queue, const app_main_poster_item* item);
// 0; 1624 when the slot is not below the capacity.
int app_main_poster_set_index(app_main_poster* queue, uint32_t slot);
int app_main_poster_set_max_loading_count(app_main_poster* queue, uint32_t count);
// Starts requests up to the maximum in flight: 0, or the first failing
// request's code.
int app_main_poster_start_download(app_main_poster* queue);
