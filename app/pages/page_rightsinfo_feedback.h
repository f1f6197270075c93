#pragma once
// The settings and about page: five information entries (about, version
// features, help, feedback, disclaimer), each opening a child window, and the
// account area below them. The feedback child is a form whose commit is one
// HTTP POST to the feedback service; its XML reply decides the message shown.
#include <cstdint>

struct WIDGET;
struct WINDOW;
struct EVENT;
struct CANVAS;
struct KX_RECT;
struct user_state;

// The page and each child window are described by one record.
struct page_rightsinfo_feedback_data {
  WINDOW* owner;         // the main frame's main window (copied into the form)
  WINDOW* window;        // the page or child window
  WIDGET* container;     // the feedback form's container
  WIDGET* form;          // the feedback form's widget
  WIDGET* entries[5];    // the page's buttons 21 to 25
  uintptr_t unused[6];
  int32_t feedback_type;  // the form's chosen type (a box id, 4000 to 4003)
};
// What the main frame allocates; init copies it and frees it.
struct page_rightsinfo_feedback : page_rightsinfo_feedback_data {};

// The static records and the pointers that name the open ones (or null).
extern page_rightsinfo_feedback_data pkz_page_rightsinfo_feedback;   // the page
extern page_rightsinfo_feedback_data pkz_page_rightsinfo_feedback1;  // about
extern page_rightsinfo_feedback_data pkz_page_rightsinfo_feedback2;  // version features
extern page_rightsinfo_feedback_data pkz_page_rightsinfo_feedback3;  // help
extern page_rightsinfo_feedback_data pkz_page_rightsinfo_feedback4;  // feedback form
extern page_rightsinfo_feedback_data pkz_page_rightsinfo_feedback5;  // disclaimer
extern page_rightsinfo_feedback_data* pkzp_page_rightsinfo_feedback;
extern page_rightsinfo_feedback_data* pkzp_page_rightsinfo_feedback1;
extern page_rightsinfo_feedback_data* pkzp_page_rightsinfo_feedback2;
extern page_rightsinfo_feedback_data* pkzp_page_rightsinfo_feedback3;
extern page_rightsinfo_feedback_data* pkzp_page_rightsinfo_feedback4;
extern page_rightsinfo_feedback_data* pkzp_page_rightsinfo_feedback5;

// 0; -1 for a null argument, 1025 when the allocation fails.
int page_rightsinfo_feedback_create(page_rightsinfo_feedback** out);
// Takes the record: stores the owner, builds and shows the page modal over
// it. 0; -1 for a null record or when the page cannot be built.
int page_rightsinfo_feedback_init(page_rightsinfo_feedback* page, WINDOW* main_window);
// The account status listener: lays out the account area of the open page;
// nothing while no page is open.
int ui_rights_login_callback_func(user_state* user, void* data);

// Clicks (event handlers) of the page and its children.
int pkz_btn_1_click(WIDGET* w, int id, void* param, int* stop);  // about
int pkz_btn_2_click(WIDGET* w, int id, void* param, int* stop);  // version features
int pkz_btn_3_click(WIDGET* w, int id, void* param, int* stop);  // help
int pkz_btn_4_click(WIDGET* w, int id, void* param, int* stop);  // feedback form
int pkz_btn_5_click(WIDGET* w, int id, void* param, int* stop);  // disclaimer
int pkz_btn_6_click(WIDGET* w, int id, void* param, int* stop);  // "用户登录"
int pkz_btn_logout_click(WIDGET* w, int id, void* param, int* stop);
int ui_on_main_wnd_vellmar_rights_wnd_head_return_btn_click(WIDGET* w, int id, void* param, int* stop);
int pkz_ui_on_rights_wnd_feedback_tabpage_checkbox_click(WIDGET* w, int id, void* param, int* stop);
int pkz_ui_on_commit_btn_click(WIDGET* w, int id, void* param, int* stop);
int ui_on_main_wnd_vellmar_rights_wnd_head_return_child_btn4_click(WIDGET* w, int id, void* param, int* stop);

// ---- the feedback post ----

constexpr int FEEDBACK_REPLY_EVENT = 2302;
constexpr int FEEDBACK_POST_TIMEOUT_S = 20;
constexpr uint32_t FEEDBACK_RECEIVE_SIZE = 16384;

// What a commit reads from the form (zeroed first).
struct feedback_request_fields {
  uint32_t reserved[2];
  char qq[16];      // at most 15 bytes kept
  char mail[64];    // at most 31 bytes read
  char desc[1024];  // at most 1023 bytes read
  int32_t type;     // the chosen type; -1 is sent as 0
};

struct feedback_reply {
  int32_t result;
  char response[64];
};

// The reply parser: 0, or -1 when the XML reader cannot be set up (an empty
// or malformed document gives 0 with what was read before the fault).
using feedback_reply_parser = int (*)(feedback_reply* reply, const char* data, int32_t length);

// The context of one post. The HTTP callback (on the task manager's side)
// only records into it; the UI thread touches it once event 2302 arrives.
struct feedback_post_context {
  WINDOW* owner;  // receiver of event 2302
  feedback_reply_parser parser;
  const char* data;  // the reply bytes (the receive buffer)
  uint32_t length;
  // Owned while the post runs.
  char* body;             // released when the transfer hands it back
  char* receive_buffer;
  EVENT* event;           // event 2302, made while the owner was known to live
  int32_t result;         // the transfer's end code
};

// The parameter of event 2302; freed by its destructor, which also releases
// a context the handler did not get to (the owner gone).
struct feedback_post_result {
  feedback_post_context* context;
  int32_t result;
};
void ui_post_to_server_common_callback_param_dealloc(void* param);

// 0 or 1424: writes name "=" value unless the value is empty; 1424 when the
// remaining capacity is below name length + value length + 1.
int ui_insert_section_to_request(char** cursor, int* remaining, const char* name, int name_length,
                                 const char* value, int value_length);
// The request text of a commit ("request=userreport&qq=..&mail=..&desc=..&
// type=N"), empty values left out with their "&" kept. 0, or 1424 when it
// does not fit in `capacity` bytes with its terminator.
int feedback_build_request(const feedback_request_fields* fields, char* out, int capacity, int* length);
// The POST body: "c=" + base64 of the request with every "+" as "%2B" and
// then every "&" as "%26". Sized to what it holds.
int feedback_build_body(const char* request, int length, char** body, int* body_length);
int parse_customer_request_callback(feedback_reply* reply, const char* data, int32_t length);
int ui_post_to_server_common_callback(feedback_post_context* context, int32_t result);
int post_to_server_callback_handler(WIDGET* w, int id, void* param, int* stop);

// The texts the form shows.
extern const char kFeedbackEmptyText[];
extern const char kFeedbackThanksText[];
extern const char kFeedbackFailedText[];

// Calls this module makes into the account state and the message window,
// replaceable by tests (null restores the real ones).
struct page_rightsinfo_feedback_calls {
  user_state* (*get_user)();
  int (*register_listener)(user_state* user, int (*callback)(user_state*, void*), void* data);
  int (*auto_login_scheduler)(user_state* user);
  int (*ui_login)(user_state* user, WIDGET* owner, const char* title);
  int (*ui_logout)(user_state* user);
  int (*status)(user_state* user);
  const char* (*account)(user_state* user);
  int (*is_vip)(user_state* user);
  int (*vip_rank)(user_state* user);
  // The message window (no title, no page); its result is not read.
  void (*show_msg)(const char* text);
};
void page_rightsinfo_feedback_set_calls(const page_rightsinfo_feedback_calls* calls);
const page_rightsinfo_feedback_calls& page_rightsinfo_feedback_get_calls();
