#pragma once
// The home page of the main frame: a carousel of big posters turning by
// itself, the category and ranking link buttons and the recommend sections,
// each a row that opens to show its titles. Content comes from the home-page
// document; posters through poster queues. UI thread only.
#include <cstdint>

struct WIDGET;
struct CANVAS;
struct KX_RECT;
struct page_home;
struct movie_data_callback_param;
struct movie_data_request;

// What the page keeps while another page is shown (in the main frame's
// page states).
struct page_home_saved_state {
  WIDGET* parent;  // the main frame's body
  uint32_t words[7];  // indexed by the constants below
};
enum : uint32_t {
  PAGE_HOME_USE_CACHE = 0,     // 1 once the page has been shown
  PAGE_HOME_OFFSET_VALID = 1,  // the carousel offset below is valid
  PAGE_HOME_OFFSET_X = 2,
  PAGE_HOME_OFFSET_Y = 3,
  PAGE_HOME_OPEN_SECTION = 4,  // id of the open section row, 0 none
};

// Ids and codes of the page.
constexpr int PAGE_HOME_BODY_ID = 1;
constexpr int PAGE_HOME_CATEGORY_BTN_ID = 99999;
constexpr int PAGE_HOME_CAROUSEL_TIMER = 1212;
constexpr int PAGE_HOME_REOPEN_EVENT = 4280;
constexpr uint32_t PAGE_HOME_STEP = 316;
constexpr uint32_t PAGE_HOME_SNAP = 50;

// 0; -1 without the out pointer; 1025 on no memory.
int page_home_create(page_home** out);
// Builds the page in state->parent and asks for the home-page document: 0,
// or the request's error (the page is torn down again); -1 without a page,
// a state or a parent.
int page_home_activate(page_home* page, page_home_saved_state* state);
// Saves into state (when given) and tears the page down.
int page_home_inactivate(page_home* page, page_home_saved_state* state);
int page_home_destroy(page_home* page);
int page_home_set_tab_index(page_home* page, uint32_t section_id);
// Poster count and current index of the carousel; -1 without a carousel.
int page_home_get_big_pst_info(page_home* page, uint32_t* count, uint32_t* current);

// The page's widgets, for tests and journeys (null when not built).
WIDGET* page_home_get_content(page_home* page);
WIDGET* page_home_get_carousel(page_home* page);

// The handlers, reachable for tests.
int _page_home_data_callback(movie_data_callback_param* param);
int _page_home_network_error_handler(int button, void* request_copy);
int page_home_show_items_with_rmb_id(WIDGET* content, int row_id);
int page_home_carousel_timer(WIDGET* carousel, int event_id, void* param, int* stop);
int page_home_carousel_drag_begin(WIDGET* carousel, int flag);
int page_home_carousel_drag_end(WIDGET* carousel, int flag);
int page_home_carousel_decelerate_begin(WIDGET* carousel, int flag);
int page_home_carousel_animation_end(WIDGET* carousel, int flag);
// Where a drag that began at start_x and ended at x settles (the snap rule).
int32_t page_home_carousel_snap(int32_t start_x, int32_t x, uint32_t step, uint32_t snap);

// Set once every big poster of a page has arrived: later big-poster requests
// reuse the files on disk.
extern uint32_t g_big_poster_cached;

// The calls the page makes outward; the real ones by default.
struct page_home_calls {
  int (*get_home_page_frame)(const movie_data_request* request, int (*callback)(movie_data_callback_param*));
  int (*show_network_problem_wnd)(int (*callback)(int, void*), void* data);
  // Opens the detail page (state 2) or a web page (state 3) of the app-main
  // module: (state, movie id, title, url, title, shown title).
  int (*open_state)(uint32_t state, uint32_t movie_id, const char* title, const char* url, const char* web_title,
                    const char* shown_title);
  int (*switch_to_local)();
};
// Test seam: null restores the real calls.
void page_home_set_calls(const page_home_calls* calls);
