// The feedback form of the settings page, its commit and the reply.
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "app/core/app_work.h"
#include "app/main_wnd/app_main_draw.h"
#include "app/pages/page_rightsinfo_feedback.h"
#include "evm/build_em/ev_task_manager.h"
#include "runtime/common/base64.h"
#include "runtime/common/format.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/event/event.h"
#include "toolkit/ios_interface/paths.h"
#include "toolkit/resource/resource.h"
#include "toolkit/widget/button.h"
#include "toolkit/widget/container.h"
#include "toolkit/widget/edit.h"
#include "toolkit/widget/text.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"
#include "toolkit/xml/xml_service.h"

const char kFeedbackEmptyText[] = "输入框不能为空！请重新输入后再提交，感谢您的配合！";
const char kFeedbackThanksText[] = "感谢您的宝贵意见，我们将会根据您的意见来改进我们的程序，谢谢！";
const char kFeedbackFailedText[] = "抱歉，提交失败！！！";

int ui_on_main_wnd_vellmar_rights_wnd_bg_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);
int ui_on_main_wnd_vellmar_rights_wnd_head_return_btn_paint(WIDGET* w, CANVAS* canvas, KX_RECT* dirty);

namespace {

constexpr int kModalStyle = 0x1000000;
constexpr int kFirstBox = 4000;
constexpr int kLastBox = 4003;
constexpr int kDescEdit = 27;
constexpr int kQqEdit = 28;
constexpr int kMailEdit = 29;

KX_RECT client(WIDGET* w) {
  KX_RECT r{};
  get_widget_client_rect(w, &r);
  return r;
}

void draw(CANVAS* canvas, const char* b, const char* c, const KX_RECT& r) {
  app_draw_resource(canvas, c ? get_resource3("vellmar_rights_wnd", b, c) : get_resource2("vellmar_rights_wnd", b),
                    &r, 8);
}

std::string text_of(WIDGET* w) {
  const int n = text_get_content_leng(w);
  if (n <= 0) return {};
  std::string s(static_cast<size_t>(n), '\0');
  text_get_content(w, s.data(), n);
  return s;
}

int title_paint(WIDGET* w, CANVAS* canvas, const char* font) {
  const KX_RECT r = client(w);
  app_draw_text(canvas, font, text_of(w).c_str(), &r, false);
  return 0;
}

}  // namespace

int ui_on_feedback_tabpage_bg_paint(WIDGET*, CANVAS*, KX_RECT*) { return 0; }
int ui_on_main_wnd_vellmar_rights_wnd_child_head4_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  draw(canvas, "bg", "title_bg", KX_RECT{0, 0, 320, 44});
  const KX_RECT r = client(w);
  app_draw_text(canvas, "20_white_center_bold", "意见反馈", &r, false);
  return 0;
}
int ui_on_main_wnd_vellmar_rights_wnd_rights_feedback_body_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  draw(canvas, "rights_feedback_bg", nullptr, client(w));
  return 0;
}
int ui_on_main_wnd_vellmar_rights_wnd_checks_title1_paint(WIDGET* w, CANVAS* c, KX_RECT*) {
  return title_paint(w, c, "18_black_left");
}
int ui_on_main_wnd_vellmar_rights_wnd_checks_title2_paint(WIDGET* w, CANVAS* c, KX_RECT*) {
  return title_paint(w, c, "18_black_left");
}
int ui_on_main_wnd_vellmar_rights_wnd_checks_title3_paint(WIDGET* w, CANVAS* c, KX_RECT*) {
  return title_paint(w, c, "18_black_left");
}
int ui_on_main_wnd_vellmar_rights_wnd_qq_title_paint(WIDGET* w, CANVAS* c, KX_RECT*) {
  return title_paint(w, c, "14_black_left");
}
int ui_on_main_wnd_vellmar_rights_wnd_email_title_paint(WIDGET* w, CANVAS* c, KX_RECT*) {
  return title_paint(w, c, "14_black_left");
}
int ui_on_main_wnd_vellmar_rights_wnd_suggestion_box_paint(WIDGET* w, CANVAS* c, KX_RECT*) {
  draw(c, "suggestion_box", nullptr, client(w));
  return 0;
}
int ui_on_main_wnd_vellmar_rights_wnd_suggestion_box_vertical_paint(WIDGET* w, CANVAS* c, KX_RECT*) {
  draw(c, "suggestion_box_vertical", nullptr, client(w));
  return 0;
}
int ui_on_main_wnd_vellmar_rights_wnd_suggestion_box_horizontal_paint(WIDGET* w, CANVAS* c, KX_RECT*) {
  draw(c, "suggestion_box_horizontal", nullptr, client(w));
  return 0;
}
int ui_on_main_wnd_vellmar_rights_wnd_describe_box_paint(WIDGET* w, CANVAS* c, KX_RECT*) {
  draw(c, "describe_box", nullptr, client(w));
  return 0;
}
int ui_on_feedback_tabpage_checkbox_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  const KX_RECT r = client(w);
  const int top = (r.bottom - r.top - 14) / 2;
  draw(canvas, "checkbox", checkbox_get_value(w) == 1 ? "select" : "unselect", KX_RECT{0, top, 14, top + 14});
  char face[64] = {};
  checkbox_get_face(w, face, sizeof face);
  const KX_RECT t{20, 0, r.right, r.bottom};
  app_draw_text(canvas, "16_black_left", face, &t, false);
  return 0;
}
int pkz_ui_on_commit_btn_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  draw(canvas, "commit_btn", test_widget_attribute(w, WIDGET_ATTR_PRESSED) ? "down" : "normal", client(w));
  return 0;
}

// ---- choosing a type ----

int pkz_ui_on_rights_wnd_feedback_tabpage_checkbox_click(WIDGET* w, int, void*, int*) {
  WIDGET* parent = get_parent_widget(w);
  if (!parent) return 0;
  const int chosen = get_widget_id(w);
  for (int id = kFirstBox; id <= kLastBox; ++id) {
    WIDGET* box = get_sub_widget_by_id(parent, id);
    if (!box) continue;
    checkbox_set_value(box, id == chosen ? 1 : 0);
    invalidate_widget(box, nullptr);
  }
  if (auto* d = static_cast<page_rightsinfo_feedback_data*>(get_widget_data(w))) d->feedback_type = chosen;
  return 0;
}

// ---- the request ----

int ui_insert_section_to_request(char** cursor, int* remaining, const char* name, int name_length, const char* value,
                                 int value_length) {
  if (!cursor || !*cursor || !remaining || !name || name_length < 0) return 1424;
  if (!value || value_length <= 0) return 0;
  if (*remaining < name_length + value_length + 1) return 1424;
  char* p = *cursor;
  std::memcpy(p, name, static_cast<size_t>(name_length));
  p += name_length;
  *p++ = '=';
  std::memcpy(p, value, static_cast<size_t>(value_length));
  p += value_length;
  *cursor = p;
  *remaining -= name_length + value_length + 1;
  return 0;
}

namespace {

// "&" after a section, when it fits.
bool amp(char** cursor, int* remaining) {
  if (*remaining < 1) return false;
  *(*cursor)++ = '&';
  --*remaining;
  return true;
}

int section(char** cursor, int* remaining, const char* name, const char* value) {
  return ui_insert_section_to_request(cursor, remaining, name, static_cast<int>(std::strlen(name)), value,
                                      value ? static_cast<int>(std::strlen(value)) : 0);
}

}  // namespace

int feedback_build_request(const feedback_request_fields* f, char* out, int capacity, int* length) {
  if (!f || !out || capacity < 1) return 1424;
  char* cursor = out;
  int remaining = capacity - 1;  // the terminator
  char type[16];
  kx_i32toa(f->type == -1 ? 0 : f->type, type, sizeof type, 10);
  if (section(&cursor, &remaining, "request", "userreport") || !amp(&cursor, &remaining) ||
      section(&cursor, &remaining, "qq", f->qq) || !amp(&cursor, &remaining) ||
      section(&cursor, &remaining, "mail", f->mail) || !amp(&cursor, &remaining) ||
      section(&cursor, &remaining, "desc", f->desc) || !amp(&cursor, &remaining) ||
      section(&cursor, &remaining, "type", type))
    return 1424;
  *cursor = 0;
  if (length) *length = static_cast<int>(cursor - out);
  return 0;
}

int feedback_build_body(const char* request, int length, char** body, int* body_length) {
  if (!request || length < 0 || !body) return -1;
  *body = nullptr;
  const size_t encoded = 4 * ((static_cast<size_t>(length) + 2) / 3);
  char* b64 = static_cast<char*>(std::malloc(encoded + 1));
  if (!b64) return 1025;
  kx_base64_encode(request, length, b64);
  // "+" grows to three bytes; base64 holds no "&", but the body is escaped
  // for it all the same.
  size_t grown = 2;
  for (const char* p = b64; *p; ++p) grown += (*p == '+' || *p == '&') ? 3 : 1;
  char* out = static_cast<char*>(std::malloc(grown + 1));
  if (!out) {
    std::free(b64);
    return 1025;
  }
  char* q = out;
  *q++ = 'c';
  *q++ = '=';
  for (const char* p = b64; *p; ++p) {
    if (*p == '+') {
      std::memcpy(q, "%2B", 3);
      q += 3;
    } else if (*p == '&') {
      std::memcpy(q, "%26", 3);
      q += 3;
    } else {
      *q++ = *p;
    }
  }
  *q = 0;
  std::free(b64);
  *body = out;
  if (body_length) *body_length = static_cast<int>(q - out);
  return 0;
}

// ---- the reply document ----

namespace {

enum : int32_t { kOther = 0, kRoot = 1, kResult = 2, kRespno = 3 };

int request_customer_return_start_proc(void* user_data, void*, int32_t, int32_t, const char* name, void** node,
                                       int32_t* code) {
  *node = user_data;  // the reader keeps no empty handle
  if (!name) {
    *code = kOther;
  } else if (strcasecmp(name, "MemberRegisterReturnValue") == 0) {
    *code = kRoot;  // nothing is taken from it
  } else if (strcasecmp(name, "Result") == 0) {
    *code = kResult;
  } else if (strcasecmp(name, "Respno") == 0) {
    *code = kRespno;
  } else {
    *code = kOther;
  }
  return 0;
}

int request_customer_return_end_proc(void*, void*, int32_t, int32_t, const char*) { return 0; }

// A decimal integer, clamped to the int range; what does not read as one is 0.
int32_t decimal(const char* s) {
  char* end = nullptr;
  const long long v = std::strtoll(s, &end, 10);
  if (end == s) return 0;
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

int request_customer_return_atrr_proc(void* user_data, void*, int32_t code, int32_t, const char*, const char* value) {
  auto* reply = static_cast<feedback_reply*>(user_data);
  if (!reply || !value) return 0;
  if (code == kResult) {
    reply->result = decimal(value);
  } else if (code == kRespno) {
    app_copy_cut_utf8(reply->response, sizeof reply->response, value);
  }
  return 0;
}

int request_customer_return_value_proc(void*, void*, int32_t, int32_t, const char*) { return 0; }

}  // namespace

int parse_customer_request_callback(feedback_reply* reply, const char* data, int32_t length) {
  if (!reply) return -1;
  XML_SERVICE* service = create_xml_service();
  if (!service) return -1;
  if (data && length > 0)
    read_xml_buffer(service, data, length, reply, request_customer_return_start_proc,
                    request_customer_return_end_proc, request_customer_return_atrr_proc,
                    request_customer_return_value_proc);
  destroy_xml_service(service);
  return 0;
}

// ---- the post ----

namespace {

void release_context(feedback_post_context* c) {
  if (!c) return;
  std::free(c->body);
  std::free(c->receive_buffer);
  if (c->event) destroy_event(c->event);
  delete c;
}

int32_t ui_post_to_server_with_url_callback(const evm_http_event* e) {
  auto* c = reinterpret_cast<feedback_post_context*>(e ? e->user_data : 0);
  if (!c) return 0;
  switch (e->type) {
    case 2:  // the body went out and is handed back
      std::free(c->body);
      c->body = nullptr;
      break;
    case 4:
      c->data = reinterpret_cast<const char*>(e->received_buffer);
      c->length = e->received_length;
      break;
    case 5:
      ui_post_to_server_common_callback(c, e->result);
      break;
    default:
      break;
  }
  return 0;
}

void show(const char* text) {
  const page_rightsinfo_feedback_calls& c = page_rightsinfo_feedback_get_calls();
  if (c.show_msg) c.show_msg(text);
}

// The text of an edit, at most `limit` bytes (cut after a whole character).
void read_edit(WIDGET* form, int id, char* out, int limit) {
  out[0] = 0;
  WIDGET* e = form ? get_sub_widget_by_id(form, id) : nullptr;
  if (!e) return;
  edit_get_content(e, out, limit);
  edit_set_auto_show_keyborad(e, 0);
}

bool blank(const char* s) {
  for (; *s; ++s)
    if (*s != ' ') return false;
  return true;
}

// Starts the post and takes the body; false when it cannot be sent (the
// caller shows the failure).
bool start_post(WINDOW* owner, char* body, int body_length) {
  char base[512] = {};
  auto* c = new (std::nothrow) feedback_post_context{};
  if (!c || evm_settings_get_str_item("ui.server.feedback", base) != 0 || !base[0]) {
    delete c;
    std::free(body);
    return false;
  }
  std::string url = base;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/accordServer";
  c->owner = owner;
  c->parser = parse_customer_request_callback;
  c->body = body;
  c->receive_buffer = static_cast<char*>(std::malloc(FEEDBACK_RECEIVE_SIZE));
  c->event = create_event(&owner->widget, FEEDBACK_REPLY_EVENT, nullptr, nullptr);
  if (!c->receive_buffer || !c->event) {
    release_context(c);
    return false;
  }
  evm_http_post_param p{};
  p.url = url.c_str();
  p.url_length = static_cast<uint32_t>(url.size());
  p.post_length = static_cast<uint64_t>(body_length);
  p.data = body;
  p.data_length = static_cast<uint32_t>(body_length);
  p.recv_buffer = c->receive_buffer;
  p.recv_size = FEEDBACK_RECEIVE_SIZE;
  p.callback = ui_post_to_server_with_url_callback;
  p.user_data = reinterpret_cast<uintptr_t>(c);
  p.timeout_s = FEEDBACK_POST_TIMEOUT_S;
  uint32_t id = 0;
  app_work_begin();
  if (evm_http_post(&p, &id) != 0) {
    app_work_end();
    release_context(c);
    return false;
  }
  return true;
}

}  // namespace

int ui_post_to_server_common_callback(feedback_post_context* c, int32_t result) {
  if (!c || !c->owner || !c->event) return -1;
  c->result = result;
  auto* r = new (std::nothrow) feedback_post_result{c, result};
  EVENT* e = c->event;
  c->event = nullptr;
  if (!r) {
    // Nothing to hand over: the owner hears no reply, the work ends here.
    destroy_event(e);
    release_context(c);
    app_work_end();
    return -1;
  }
  set_event_param(e, r, ui_post_to_server_common_callback_param_dealloc);
  const int rc = post_event(e);
  if (rc != 0) destroy_event(e);  // frees the result, the context and the work
  return rc;
}

void ui_post_to_server_common_callback_param_dealloc(void* param) {
  auto* r = static_cast<feedback_post_result*>(param);
  if (!r) return;
  release_context(r->context);
  delete r;
  app_work_end();
}

int post_to_server_callback_handler(WIDGET*, int, void* param, int*) {
  auto* r = static_cast<feedback_post_result*>(param);
  feedback_post_context* c = r ? r->context : nullptr;
  if (!c) return 0;
  feedback_reply reply{};
  int parsed = 0;
  // A failed transfer brought nothing to read.
  if (r->result == 0 && c->data && c->length > 0 && c->parser)
    parsed = c->parser(&reply, c->data, static_cast<int32_t>(c->length));
  if (parsed == 0) show(reply.result != 0 ? kFeedbackThanksText : kFeedbackFailedText);
  release_context(c);
  r->context = nullptr;
  return 0;
}

int pkz_ui_on_commit_btn_click(WIDGET* w, int, void*, int*) {
  auto* d = static_cast<page_rightsinfo_feedback_data*>(get_widget_data(w));
  if (!d) return 0;
  WIDGET* form = get_parent_widget(w);
  feedback_request_fields f{};
  char qq[32];
  read_edit(form, kDescEdit, f.desc, sizeof f.desc - 1);
  read_edit(form, kQqEdit, qq, sizeof qq - 1);
  read_edit(form, kMailEdit, f.mail, 31);
  if (blank(f.desc)) {
    show(kFeedbackEmptyText);
    return 0;
  }
  app_copy_cut_utf8(f.qq, sizeof f.qq, qq);
  f.type = d->feedback_type;
  WINDOW* owner = d->owner;
  if (!owner || !is_widget_valid(&owner->widget)) {
    show(kFeedbackFailedText);
    return 0;
  }
  disconnect_event(&owner->widget, FEEDBACK_REPLY_EVENT, nullptr);
  connect_event(&owner->widget, FEEDBACK_REPLY_EVENT, nullptr, post_to_server_callback_handler, 0);
  // Sized to what it holds: the longest description a form reads is sent
  // with the rest.
  std::string request(sizeof "request=userreport&qq=&mail=&desc=&type=" + 16 + std::strlen(f.qq) +
                          std::strlen(f.mail) + std::strlen(f.desc),
                      '\0');
  int length = 0;
  int rc = feedback_build_request(&f, request.data(), static_cast<int>(request.size()), &length);
  char* body = nullptr;
  int body_length = 0;
  if (rc == 0) rc = feedback_build_body(request.data(), length, &body, &body_length);
  // The request held the contact fields: it goes now.
  std::fill(request.begin(), request.end(), '\0');
  std::memset(&f, 0, sizeof f);
  if (rc != 0) {
    show(kFeedbackFailedText);
    return 0;
  }
  if (!start_post(owner, body, body_length)) show(kFeedbackFailedText);
  return 0;
}

// ---- the form window ----

namespace {

WIDGET* plain(int id, WIDGET* parent, const KX_RECT& r, RENDER_HANDLER paint, page_rightsinfo_feedback_data* data) {
  WIDGET* w = create_widget(id, parent, &r, 1, 0, WIDGET_TYPE_PLAIN);
  if (!w) return nullptr;
  if (paint) set_widget_render_handler(w, paint);
  set_widget_data(w, data);
  return w;
}

WIDGET* title(int id, WIDGET* parent, const KX_RECT& r, const char* content, RENDER_HANDLER paint,
              page_rightsinfo_feedback_data* data) {
  WIDGET* w = create_text(id, parent, &r, 1, 259, content);
  if (!w) return nullptr;
  set_widget_render_handler(w, paint);
  set_widget_data(w, data);
  return w;
}

WIDGET* edit(int id, WIDGET* parent, const KX_RECT& r, bool multi_line, page_rightsinfo_feedback_data* data) {
  WIDGET* w = multi_line ? create_multiline_edit(id, parent, &r, 1, 0, "") : create_edit(id, parent, &r, 1, 0, "");
  if (!w) return nullptr;
  set_widget_data(w, data);
  edit_set_auto_show_keyborad(w, 0);
  return w;
}

bool build_form(page_rightsinfo_feedback_data* d, page_rightsinfo_feedback_data* s) {
  static const KX_RECT full_rect{0, 20, 320, 480};
  static const KX_RECT container_rect{0, 0, 320, 480};
  static const KX_RECT head_rect{0, 0, 320, 44};
  static const KX_RECT return_btn_rect{10, 8, 67, 34};
  static const KX_RECT body_rect{0, 44, 320, 480};
  static const KX_RECT checks_title1_rect{16, 45, 303, 85};
  static const KX_RECT suggestion_box1_rect{16, 80, 303, 147};
  static const KX_RECT suggestion_box_vertical1_rect{159, 80, 160, 147};
  static const KX_RECT suggestion_box_horizontal1_rect{16, 113, 303, 114};
  static const KX_RECT check_rects[4] = {{26, 74, 111, 121}, {171, 74, 256, 121}, {26, 107, 111, 154},
                                         {171, 107, 256, 154}};
  static const char* const check_faces[4] = {"问题反馈", "改善建议", "新手咨询", "其他"};
  static const KX_RECT checks_title2_rect{16, 150, 303, 190};
  static const KX_RECT describe_box_rect{16, 185, 303, 282};
  static const KX_RECT editor_rect1{18, 187, 299, 278};
  static const KX_RECT checks_title3_rect{16, 285, 303, 325};
  static const KX_RECT suggestion_box2_rect{16, 317, 303, 384};
  static const KX_RECT suggestion_box_vertical2_rect{136, 317, 137, 384};
  static const KX_RECT suggestion_box_horizontal2_rect{16, 350, 303, 351};
  static const KX_RECT qq_title_rect{26, 317, 156, 350};
  static const KX_RECT email_title_rect{26, 350, 156, 384};
  static const KX_RECT editor_rect2{138, 319, 299, 346};
  static const KX_RECT editor_rect3{138, 352, 299, 380};
  static const KX_RECT btn_rect1{17, 400, 303, 435};

  WINDOW* window = create_window(555, &full_rect, 1, kModalStyle);
  if (!window) return false;
  d->window = window;
  WIDGET* win = &window->widget;
  set_widget_data(win, s);
  set_window_render_handler(window, ui_on_main_wnd_vellmar_rights_wnd_bg_paint);
  WIDGET* container = create_container(556, win, &container_rect, 0, 1);
  WIDGET* form = container ? plain(557, container, container_rect, ui_on_feedback_tabpage_bg_paint, s) : nullptr;
  d->container = container;
  d->form = form;
  bool ok = form != nullptr;
  if (ok) {
    set_widget_data(container, s);
    container_register_keyboard_notify(container);
  }
  WIDGET* head = ok ? plain(11, form, head_rect, ui_on_main_wnd_vellmar_rights_wnd_child_head4_paint, s) : nullptr;
  ok = ok && head;
  WIDGET* back = ok ? create_button(1, head, &return_btn_rect, 1, 0, "") : nullptr;
  ok = ok && back;
  if (ok) {
    set_widget_render_handler(back, ui_on_main_wnd_vellmar_rights_wnd_head_return_btn_paint);
    set_widget_data(back, s);
    connect_event(back, EVENT_LCLICK, nullptr, ui_on_main_wnd_vellmar_rights_wnd_head_return_child_btn4_click, 0);
  }
  ok = ok && plain(12, form, body_rect, ui_on_main_wnd_vellmar_rights_wnd_rights_feedback_body_paint, s);
  ok = ok && title(0, form, checks_title1_rect, "意见类型", ui_on_main_wnd_vellmar_rights_wnd_checks_title1_paint, s);
  ok = ok && plain(13, form, suggestion_box1_rect, ui_on_main_wnd_vellmar_rights_wnd_suggestion_box_paint, s);
  ok = ok && plain(14, form, suggestion_box_vertical1_rect,
                   ui_on_main_wnd_vellmar_rights_wnd_suggestion_box_vertical_paint, s);
  ok = ok && plain(15, form, suggestion_box_horizontal1_rect,
                   ui_on_main_wnd_vellmar_rights_wnd_suggestion_box_horizontal_paint, s);
  for (int i = 0; i < 4 && ok; ++i) {
    WIDGET* box = create_checkbox(kFirstBox + i, form, &check_rects[i], 1, 0, check_faces[i]);
    ok = box != nullptr;
    if (!ok) break;
    set_widget_render_handler(box, ui_on_feedback_tabpage_checkbox_paint);
    set_widget_data(box, s);
    checkbox_set_value(box, i == 0 ? 1 : 0);
    connect_event(box, EVENT_LCLICK, nullptr, pkz_ui_on_rights_wnd_feedback_tabpage_checkbox_click, 0);
  }
  ok = ok && title(16, form, checks_title2_rect, "意见描述", ui_on_main_wnd_vellmar_rights_wnd_checks_title2_paint, s);
  ok = ok && plain(17, form, describe_box_rect, ui_on_main_wnd_vellmar_rights_wnd_describe_box_paint, s);
  WIDGET* desc = ok ? edit(kDescEdit, form, editor_rect1, true, s) : nullptr;
  ok = ok && desc;
  if (ok) edit_set_keyborad_return_type(desc, 9);
  ok = ok && title(18, form, checks_title3_rect, "联系方式", ui_on_main_wnd_vellmar_rights_wnd_checks_title3_paint, s);
  ok = ok && plain(19, form, suggestion_box2_rect, ui_on_main_wnd_vellmar_rights_wnd_suggestion_box_paint, s);
  ok = ok && plain(22, form, suggestion_box_vertical2_rect,
                   ui_on_main_wnd_vellmar_rights_wnd_suggestion_box_vertical_paint, s);
  ok = ok && plain(23, form, suggestion_box_horizontal2_rect,
                   ui_on_main_wnd_vellmar_rights_wnd_suggestion_box_horizontal_paint, s);
  ok = ok && title(20, form, qq_title_rect, "您的QQ号码：", ui_on_main_wnd_vellmar_rights_wnd_qq_title_paint, s);
  ok = ok && title(21, form, email_title_rect, "您的邮箱地址：", ui_on_main_wnd_vellmar_rights_wnd_email_title_paint, s);
  ok = ok && edit(kQqEdit, form, editor_rect2, false, s);
  ok = ok && edit(kMailEdit, form, editor_rect3, false, s);
  WIDGET* commit = ok ? create_button(24, form, &btn_rect1, 1, 0, "") : nullptr;
  ok = ok && commit;
  if (ok) {
    set_widget_render_handler(commit, pkz_ui_on_commit_btn_paint);
    set_widget_data(commit, s);
    connect_event(commit, EVENT_LCLICK, nullptr, pkz_ui_on_commit_btn_click, 0);
  }
  if (!ok) {
    destroy_window(window);
    d->window = nullptr;
  }
  return ok;
}

}  // namespace

int pkz_btn_4_click(WIDGET*, int, void*, int*) {
  page_rightsinfo_feedback_data* page = pkzp_page_rightsinfo_feedback;
  if (!page || pkzp_page_rightsinfo_feedback4) return 0;
  const char* base = get_resource_path();
  load_resource_from_xmlfile((std::string(base ? base : "") + "rights_wnd.xml").c_str());
  page_rightsinfo_feedback_data d{};
  d.owner = page->owner;
  // The box shown checked is the type sent until another is tapped.
  d.feedback_type = kFirstBox;
  if (!build_form(&d, &pkz_page_rightsinfo_feedback4)) return 0;
  pkz_page_rightsinfo_feedback4 = d;
  pkzp_page_rightsinfo_feedback4 = &pkz_page_rightsinfo_feedback4;
  if (page->window) show_window(page->window, 0);
  show_modal_window_ex(pkz_page_rightsinfo_feedback4.window);
  return 0;
}
