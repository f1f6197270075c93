/*
 * Shows the update prompt as a modal window and handles its buttons. The window carries the
 * version record as its widget data: handlers get it from the clicked widget's owner window, and
 * the destroy event frees it. Ownership therefore passes to update_pop_window on every call,
 * whether or not a window appears. The paint functions only look up resources by name and draw
 * them into the widget's client area.
 */
#include "app/update/update_confirm_wnd.h"

#include "app/core/system_call.h"
#include "app/main_wnd/app_main_draw.h"
#include "app/main_wnd/app_main_table.h"
#include "app/update/update_confirm_func.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/event/event.h"
#include "toolkit/ios_interface/paths.h"
#include "toolkit/resource/resource.h"
#include "toolkit/widget/button.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"

#include <string>

namespace {

constexpr int kModalStyle = 0x1000000;
// Set once a prompt has been shown. A failed window creation leaves it false, so a later check may
// try again.
bool g_shown = false;

// The prompt is laid out in the message window's place so that it fits a
// phone screen: the window at row 23, the logos above the buttons, the
// buttons where the message window puts one (row 15) or two (row 16).
const KX_RECT kProductLogo{16, 8, 268, 52};
const KX_RECT kPageLogo{16, 58, 268, 83};

// The result is borrowed from the window and is valid only while the window exists.
update_version_record* record_of(WIDGET* w) {
  WIDGET* window = get_owner_window(w);
  return window ? static_cast<update_version_record*>(get_widget_data(window)) : nullptr;
}

// This is the one place that frees the record of a shown prompt. The data pointer is cleared so
// that a later lookup finds null and not freed memory.
int destroy_prompt(WIDGET* w, int, void*, int*) {
  update_version_record_free(static_cast<update_version_record*>(get_widget_data(w)));
  set_widget_data(w, nullptr);
  return 0;
}

int draw_logo(WIDGET* w, CANVAS* canvas, const char* name) {
  KX_RECT r{};
  get_widget_client_rect(w, &r);
  app_draw_resource(canvas, get_resource2("update_wnd", name), &r, 8);
  return 0;
}

// The buttons share one id and one painter, so only the face text and the click handler tell them
// apart.
WIDGET* make_button(WINDOW* window, const KX_RECT& r, const char* face, EVENT_HANDLER click) {
  WIDGET* b = create_button(UPDATE_BUTTON_ID, &window->widget, &r, 1, 0, face);
  if (!b) return nullptr;
  set_widget_render_handler(b, _update_close_paint);
  connect_event(b, EVENT_LCLICK, nullptr, click, 0);
  return b;
}

}  // namespace

int update_wnd_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  KX_RECT r{};
  get_widget_client_rect(w, &r);
  app_draw_resource(canvas, get_resource2("update_wnd", "update_wnd_bg"), &r, 8);
  return 0;
}

int update_mirelo_logo_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) { return draw_logo(w, canvas, "update_mirelo_logo"); }
int update_page_logo_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) { return draw_logo(w, canvas, "update_page_logo"); }

int _update_close_paint(WIDGET* w, CANVAS* canvas, KX_RECT*) {
  KX_RECT r{};
  get_widget_client_rect(w, &r);
  // The pressed state is read at each paint, so the image follows the button without a state of
  // its own.
  const bool down = test_widget_attribute(w, WIDGET_ATTR_PRESSED) != 0;
  app_draw_resource(canvas, get_resource3("update_wnd", "button", down ? "down" : "normal"), &r, 8);
  char face[64];
  button_get_face(w, face, sizeof face);
  app_draw_text(canvas, "16_white_center", face, &r, false);
  return 0;
}

int update_open_appStore(WIDGET* w, int, void*, int*) {
  const update_version_record* r = record_of(w);
  // The prompt stays open.
  if (r && r->latest_url && r->latest_url[0]) system_call_open_url_on_app_store(nullptr);
  return 0;
}

// Destroying the window also releases the record through the destroy handler, so it must not be
// freed here.
int update_close_wnd(WIDGET* w, int, void*, int*) {
  WIDGET* window = get_owner_window(w);
  if (WINDOW* win = as_window(window)) {
    close_window(win);
    destroy_window(win);
  }
  return 0;
}

// Checks the rule again, so a caller that has not tested the record cannot open a prompt with,
// say, 0 or 4.
int update_pop_window(update_version_record* record) {
  if (!record || record->value < 1 || record->value > 3 || g_shown) {
    update_version_record_free(record);
    return 0;
  }
  const char* base = get_resource_path();
  // Loaded before the window is created, as the painters look up their images under "update_wnd".
  load_resource_from_xmlfile((std::string(base ? base : "") + "update_wnd_res.xml").c_str());
  WINDOW* window = create_window(UPDATE_WND_ID, app_main_get_table(23), 0, kModalStyle);
  if (!window) {
    update_version_record_free(record);
    return 0;
  }
  // From here the window owns the record. Earlier failures have to free it themselves.
  set_widget_data(&window->widget, record);
  connect_event(&window->widget, EVENT_DESTROY, nullptr, destroy_prompt, 0);
  set_window_render_handler(window, update_wnd_paint);
  if (WIDGET* logo = create_widget(UPDATE_LOGO_ID, &window->widget, &kProductLogo, 1, 0, WIDGET_TYPE_PLAIN))
    set_widget_render_handler(logo, update_mirelo_logo_paint);
  if (WIDGET* logo = create_widget(UPDATE_LOGO_ID, &window->widget, &kPageLogo, 1, 0, WIDGET_TYPE_PLAIN))
    set_widget_render_handler(logo, update_page_logo_paint);
  // Rule 3 gives a single button to the store, so the prompt has no button for keeping the old
  // version. Rules 1 and 2 add that second button.
  if (record->value == 3) {
    make_button(window, *app_main_get_table(15), "去iTunes升级", update_open_appStore);
  } else {
    KX_RECT second = *app_main_get_table(16);
    // Both edges move by 138, so the second button keeps the width and row of the first.
    second.left += 138;
    second.right += 138;
    make_button(window, *app_main_get_table(16), "去iTunes升级", update_open_appStore);
    make_button(window, second, "使用旧版", update_close_wnd);
  }
  show_modal_window(window, 0);
  g_shown = true;
  return 0;
}

// The flag lasts as long as the process, so tests that need another prompt must clear it.
void update_reset_prompt_for_test() { g_shown = false; }
