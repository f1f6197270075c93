#pragma once
// The main frame: one full-screen window with a header, a body showing one
// page at a time (home, category, search, search result, history), a bottom
// bar of five buttons and a category navigation bar built from the
// catalogue's main-frame document. Every page's saved state is kept in one
// block so that a page can be destroyed and come back as it was.
#include <cstdint>

#include "app/main_wnd/app_main_table.h"
#include "app/pages/page_category.h"
#include "app/pages/page_history.h"
#include "app/pages/page_home.h"
#include "app/pages/page_search.h"
#include "app/pages/page_search_result.h"

struct WINDOW;
struct WIDGET;
struct tagLIST;
struct movie_data_callback_param;
struct local_module;
struct page_rightsinfo_feedback;

// Page types: 0 home, 1 and 2 category, 4 search, 5 search result, 6 history.
enum : uint32_t { APP_MAIN_PAGE_HOME = 0, APP_MAIN_PAGE_CATEGORY = 1, APP_MAIN_PAGE_CATEGORY_2 = 2,
                  APP_MAIN_PAGE_SEARCH = 4, APP_MAIN_PAGE_SEARCH_RESULT = 5, APP_MAIN_PAGE_HISTORY = 6 };
// Sub indexes: 0 home, 1 to 4 the channels, 5 search, 6 history.
constexpr uint32_t APP_MAIN_CATEGORY_SLOTS = 6;

// The shown page and every page's saved state.
struct app_main_page_states {
  uint32_t valid = 0;  // 1 once a main frame was left and saved its page here
  uint32_t sub_index = 0;
  uint32_t extra = 0;
  uint32_t page_type = 0;
  page_home_saved_state home{};
  page_category_saved_state category[APP_MAIN_CATEGORY_SLOTS]{};
  page_search_saved_state search{};
  page_search_result_saved_state search_result{};
  page_history_saved_state history{};
};

struct app_main_page_change_request {
  uint32_t page_type = 0;
  uint32_t sub_index = 0;
  uint32_t extra = 0;
  app_main_page_states states;  // carries the states in, receives the left page's
};

constexpr int APP_MAIN_HEADER_ID = 345;
constexpr int APP_MAIN_ABOUT_ID = 123456;
constexpr int APP_MAIN_NAV_BAR_ID = 333;
constexpr int APP_MAIN_TAB_NAMES = 8;

struct app_main_wnd {
  WINDOW* main_window;
  WIDGET* header;
  WIDGET* body;
  WIDGET* bottom_bar;
  WIDGET* nav_bar;
  uint32_t no_network;
  WIDGET* loading;
  void* page;  // the shown page's object, by page_type
  uint32_t category_index;
  uint32_t page_type;
  uint32_t sub_index;
  uint32_t extra;
  uint32_t tab_name_count;
  char* tab_names[APP_MAIN_TAB_NAMES];
  app_main_page_states page_states;
  tagLIST* main_frame_model;  // the store's tab list of the last accepted answer
  uint32_t network_registered;
  WIDGET* local_btn;
  WIDGET* about_btn;
  WIDGET* bottom_btns[5];
};

// Per tab button, owned by the button.
struct app_main_nav_btn_data {
  app_main_wnd* wnd;
  uint32_t tab_type;
  uint32_t order;
  uint32_t tab_index;
  char* page_url;
};

// The badge callback the local-videos module calls with the unfinished
// download count.
typedef int (*app_main_unfinished_num_callback)(WIDGET* widget, uint32_t count);

// The calls the main frame makes into its pages and neighbours; the real
// modules by default. The local-videos module's badge registration is null
// until that module offers it.
struct app_main_page_calls {
  int (*page_home_create)(page_home** out);
  int (*page_home_activate)(page_home* page, page_home_saved_state* state);
  int (*page_home_inactivate)(page_home* page, page_home_saved_state* state);
  int (*page_home_destroy)(page_home* page);
  int (*page_category_create)(page_category** out);
  int (*page_category_activate)(page_category* page, page_category_saved_state* state);
  int (*page_category_inactivate)(page_category* page, page_category_saved_state* state);
  int (*page_category_destroy)(page_category* page);
  int (*page_search_create)(page_search** out);
  int (*page_search_activate)(page_search* page, page_search_saved_state* state);
  int (*page_search_deactivate)(page_search* page, page_search_saved_state* state);
  int (*page_search_destroy)(page_search* page);
  int (*page_search_result_create)(page_search_result** out);
  int (*page_search_result_activate)(page_search_result* page, page_search_result_saved_state* state);
  int (*page_search_result_deactivate)(page_search_result* page, page_search_result_saved_state* state);
  int (*page_search_result_destroy)(page_search_result* page);
  int (*page_history_create)(page_history** out);
  int (*page_history_activate)(page_history* page, page_history_saved_state* state);
  int (*page_history_deactivate)(page_history* page, page_history_saved_state* state);
  int (*page_history_destroy)(page_history* page);
  int (*page_rightsinfo_feedback_create)(page_rightsinfo_feedback** out);
  int (*page_rightsinfo_feedback_init)(page_rightsinfo_feedback* page, WINDOW* main_window);
  int (*local_set_unfinished_task_num_handler)(local_module* local, WIDGET* widget,
                                               app_main_unfinished_num_callback callback);
};

const app_main_page_calls& app_main_wnd_calls();
// Test seam (and the lead's wiring point): null restores the defaults.
void app_main_wnd_set_calls(const app_main_page_calls* calls);

int app_main_wnd_create(app_main_wnd** out);
int app_main_wnd_destroy(app_main_wnd* wnd);
int app_main_wnd_activate(app_main_wnd* wnd, app_main_page_states* states);
int app_main_wnd_inactivate(app_main_wnd* wnd, app_main_page_states* states);
int app_main_wnd_page_change(app_main_wnd* wnd, app_main_page_change_request* request);
WINDOW* app_main_wnd_get_body(app_main_wnd* wnd);
WINDOW* app_main_wnd_get_main_window(app_main_wnd* wnd);
// The same window; the app-main module's name for it.
WINDOW* app_main_wnd_get_window(app_main_wnd* wnd);
uint32_t app_main_wnd_get_category_index(app_main_wnd* wnd);
int app_main_wnd_get_page_info(app_main_wnd* wnd, uint32_t* page_type, uint32_t* sub_index);
int app_main_wnd_set_category_btn_visible(app_main_wnd* wnd, int visible);

// The catalogue's answer and the network-problem window's answer.
int _movie_data_main_frame_callback(movie_data_callback_param* param);
int _movie_data_main_frame_network_error_handler(int button, void* request_copy);

// Tests: forget the first activation (the 3G warning comes once per process).
void app_main_wnd_reset_first_activation_for_test();
