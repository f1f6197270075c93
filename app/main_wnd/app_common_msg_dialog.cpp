/*
 * Runs two modal dialogs: a message box with the caller's texts and one to three buttons, and a
 * network-problem box with fixed texts and three buttons. Each show call allocates a record, hangs
 * it on the window as widget data and connects a destroy handler that frees it, so destroying the
 * window is also the cleanup. A button carries its index as widget data; its click handler reaches
 * the record through the owner window, reports the index to the callback and then destroys the
 * window. One window of each kind may be open at a time, tracked by internal id in globals.
 */
#include "app/main_wnd/app_common_msg_dialog.h"

#include <cstring>
#include <new>

#include "app/main_wnd/app_main_draw.h"
#include "app/main_wnd/app_main_table.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/event/event.h"
#include "toolkit/resource/resource.h"
#include "toolkit/widget/button.h"
#include "toolkit/window/window.h"

namespace {

constexpr int kModalStyle = 0x1000000;
constexpr int kFaceMax = 32;  // 31 bytes and the terminator

// Title and message are copied in, so the caller's strings need not outlive the show call. The
// data pointer is only handed back to the callback or compared, never freed here.
struct msg_wnd_record {
  uint32_t button_count;
  char title[256];
  char message[256];
  app_common_msg_callback callback;
  void* data;
};

// A null callback here means the answer has already been given, which is how the destroy handler
// knows to stay silent.
struct network_problem_record {
  app_common_msg_callback callback;
  void* data;
};

// The open windows, kept by internal id: a window destroyed by someone
// else (a screen closing all its windows) frees its slot.
int g_msg_wnd = 0;
WINDOW* g_msg_window = nullptr;  // valid while g_msg_wnd is
int g_network_wnd = 0;

// Zero means no window. A nonzero id whose window has gone also counts as closed, so a leftover id
// does not block the next window.
bool open(int iid) { return iid && is_widget_internal_id_valid(iid); }

const char* const kButtonGroup[] = {"one_btn", "two_btns", "three_btns"};

void face_of(WIDGET* button, char* face) { button_get_face(button, face, kFaceMax); }

int draw_button(WIDGET* w, CANVAS* canvas, const char* group) {
  KX_RECT r{};
  get_widget_client_rect(w, &r);
  const bool down = test_widget_attribute(w, WIDGET_ATTR_PRESSED) != 0;
  app_draw_resource(canvas, get_resource3("msg_wnd", group, down ? "down" : "normal"), &r, 8);
  char face[kFaceMax];
  face_of(w, face);
  app_draw_text(canvas, "14_white_center", face, &r, false);
  return 0;
}

void draw_frame(WIDGET* w, CANVAS* canvas, const char* title, const char* message) {
  KX_RECT r{};
  get_widget_client_rect(w, &r);
  app_draw_resource(canvas, get_resource2("msg_wnd", "bg"), &r, 7);
  app_draw_text(canvas, "14_white_center", title, app_main_get_table(21), false);
  app_draw_text(canvas, "12_white_left", message, app_main_get_table(22), true);
}

// ---- message window ----

msg_wnd_record* msg_record(WIDGET* w) {
  WIDGET* owner = get_owner_window(w);
  return owner ? static_cast<msg_wnd_record*>(get_widget_data(owner)) : nullptr;
}

int msg_wnd_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  KX_RECT all{};
  get_widget_client_rect(w, &all);
  fill_canvas(canvas, 0xFF000000u, &all);
  if (auto* rec = static_cast<msg_wnd_record*>(get_widget_data(w))) draw_frame(w, canvas, rec->title, rec->message);
  return 0;
}

int msg_btn_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  msg_wnd_record* rec = msg_record(w);
  // A missing record or a count outside 1 to 3 falls back to 1, which keeps the index into
  // kButtonGroup in range. A count of 2 gives index 1, "two_btns".
  const uint32_t n = rec && rec->button_count >= 1 && rec->button_count <= 3 ? rec->button_count : 1;
  return draw_button(w, canvas, kButtonGroup[n - 1]);
}

// Frees the record without calling back, so a message window closed by anything but a button gives
// its caller no answer. It also runs for a half-built window, whose id is not yet in g_msg_wnd;
// hence the comparison before the slot is cleared.
int msg_wnd_destroy(WIDGET* w, int, void*, int*) {
  delete static_cast<msg_wnd_record*>(get_widget_data(w));
  set_widget_data(w, nullptr);
  // Whoever closes it (a screen, the toolkit shutting down), the slot is
  // free: ids start again with a new toolkit, so a kept one could name
  // another window.
  if (g_msg_wnd == get_widget_internal_id(w)) {
    g_msg_wnd = 0;
    g_msg_window = nullptr;
  }
  return 0;
}

int msg_btn_click(WIDGET* w, int, void*, int*) {
  WIDGET* window = get_owner_window(w);
  auto* rec = window ? static_cast<msg_wnd_record*>(get_widget_data(window)) : nullptr;
  if (!rec) return 0;
  const int index = static_cast<int>(reinterpret_cast<intptr_t>(get_widget_data(w)));
  // Taken before the callback, which may close this window itself and free the record. Afterwards
  // only the id tells whether there is still a window to destroy.
  const int iid = get_widget_internal_id(window);
  // The window stays open while its callback runs: a second message window
  // asked from inside it is refused.
  if (rec->callback) rec->callback(index, rec->data);
  if (is_widget_internal_id_valid(iid)) destroy_window(as_window(window));
  if (g_msg_wnd == iid) g_msg_wnd = 0;
  return 0;
}

// ---- network-problem window ----

const char kNetworkTitle[] = "无法连接服务器";
const char kNetworkMessage[] = "获取数据失败，请检查网络并重试，或访问本地影片";

int network_wnd_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  KX_RECT all{};
  get_widget_client_rect(w, &all);
  fill_canvas(canvas, 0xFF000000u, &all);
  draw_frame(w, canvas, kNetworkTitle, kNetworkMessage);
  return 0;
}

int network_btn_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) { return draw_button(w, canvas, "three_btns"); }

int network_wnd_destroy(WIDGET* w, int, void*, int*) {
  auto* rec = static_cast<network_problem_record*>(get_widget_data(w));
  set_widget_data(w, nullptr);
  // Closed without a press (a screen or the shut-down taking its windows):
  // the caller still gets its data back, as from "确定", so it is not lost.
  if (rec && rec->callback) rec->callback(0, rec->data);
  delete rec;
  if (g_network_wnd == get_widget_internal_id(w)) g_network_wnd = 0;
  return 0;
}

int network_btn_click(WIDGET* w, int, void*, int*) {
  WIDGET* window = get_owner_window(w);
  auto* rec = window ? static_cast<network_problem_record*>(get_widget_data(window)) : nullptr;
  if (!rec) return 0;
  const int index = static_cast<int>(reinterpret_cast<intptr_t>(get_widget_data(w)));
  const int iid = get_widget_internal_id(window);
  const app_common_msg_callback callback = rec->callback;
  // Cleared before the call because destroying the window, inside the callback or just below, runs
  // network_wnd_destroy, which would otherwise report a second answer with index 0.
  rec->callback = nullptr;  // answered once
  if (callback) callback(index, rec->data);
  if (is_widget_internal_id_valid(iid)) destroy_window(as_window(window));
  if (g_network_wnd == iid) g_network_wnd = 0;
  return 0;
}

WIDGET* make_button(WINDOW* window, const KX_RECT& rect, const char* face, int index, RENDER_HANDLER paint,
                    EVENT_HANDLER click) {
  char cut[kFaceMax];
  app_copy_cut_utf8(cut, sizeof cut, face ? face : "");
  WIDGET* b = create_button(0, &window->widget, &rect, 1, 0, cut);
  if (!b) return nullptr;
  // The index is stored in the pointer value itself, so there is nothing to free; the click
  // handlers cast it back.
  set_widget_data(b, reinterpret_cast<void*>(static_cast<intptr_t>(index)));
  set_widget_render_handler(b, paint);
  connect_event(b, EVENT_LCLICK, nullptr, click, 0);
  return b;
}

}  // namespace

// Returns 0 once the window is shown and -1 when one is already open, the count is not 1 to 3, or
// creation fails. On -1 the callback is not called, so the data stays the caller's concern. A null
// callback is accepted.
int app_common_show_msg_wnd(const char* title, const char* message, uint32_t button_count,
                            app_common_msg_callback callback, const char* const* button_texts, void* data,
                            int landscape) {
  if (open(g_msg_wnd) || button_count == 0 || button_count > 3) return -1;
  auto* rec = new (std::nothrow) msg_wnd_record{};
  if (!rec) return -1;
  rec->button_count = button_count;
  app_copy_cut_utf8(rec->title, sizeof rec->title, title);
  app_copy_cut_utf8(rec->message, sizeof rec->message, message);
  rec->callback = callback;
  rec->data = data;
  WINDOW* window = create_window(0, app_main_get_table(landscape ? 14 : 23), 0, kModalStyle);
  if (!window) {
    delete rec;
    return -1;
  }
  // The record and its destroy handler go on before the buttons, so that a failed button needs
  // only destroy_window to release everything.
  set_widget_data(&window->widget, rec);
  connect_event(&window->widget, EVENT_DESTROY, nullptr, msg_wnd_destroy, 0);
  set_window_render_handler(window, msg_wnd_paint);
  // Three buttons 90 points apart from row 18, two 138 apart from row 16,
  // one at row 15.
  const int first_row = button_count == 3 ? 18 : button_count == 2 ? 16 : 15;
  const int step = button_count == 3 ? 90 : 138;
  for (uint32_t i = 0; i < button_count; ++i) {
    // A copy, so the shift leaves the shared table row untouched. With three buttons the offsets
    // are 0, 90 and 180; with two, 0 and 138.
    KX_RECT r = *app_main_get_table(first_row);
    r.left += step * static_cast<int>(i);
    r.right += step * static_cast<int>(i);
    if (!make_button(window, r, button_texts ? button_texts[i] : "", static_cast<int>(i), msg_btn_paint,
                     msg_btn_click)) {
      destroy_window(window);  // frees the record
      return -1;
    }
  }
  g_msg_wnd = get_widget_internal_id(&window->widget);
  g_msg_window = window;
  show_modal_window_ex(window);
  return 0;
}

// The data pointer serves as the key: only the caller whose pointer matches the open window's can
// close it, and others get -1. The callback is not run.
int app_common_close_msg_wnd(void* data) {
  if (!open(g_msg_wnd)) return -1;
  auto* rec = static_cast<msg_wnd_record*>(get_widget_data(&g_msg_window->widget));
  if (!rec || rec->data != data) return -1;
  destroy_window(g_msg_window);
  g_msg_wnd = 0;
  return 0;
}

int app_common_show_network_problem_wnd(app_common_msg_callback callback, void* data) {
  if (open(g_network_wnd)) return -1;
  auto* rec = new (std::nothrow) network_problem_record{callback, data};
  if (!rec) return -1;
  WINDOW* window = create_window(0, app_main_get_table(23), 1, kModalStyle);
  if (!window) {
    delete rec;
    return -1;
  }
  set_widget_data(&window->widget, rec);
  connect_event(&window->widget, EVENT_DESTROY, nullptr, network_wnd_destroy, 0);
  set_window_render_handler(window, network_wnd_paint);
  static const char* const kFaces[] = {"确定", "重试", "访问本地"};
  for (int i = 0; i < 3; ++i) {
    // Each button has its own table row, 18 to 20, and reports 0, 1 or 2 in the order of kFaces.
    if (!make_button(window, *app_main_get_table(18 + i), kFaces[i], i, network_btn_paint, network_btn_click)) {
      destroy_window(window);
      return -1;
    }
  }
  g_network_wnd = get_widget_internal_id(&window->widget);
  show_modal_window_ex(window);
  return 0;
}
