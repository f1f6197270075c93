#include "app/pages/page_loading.h"

#include <new>

#include "app/core/app_module.h"
#include "app/core/app_module_scheduler.h"
#include "app/core/placeholder_window.h"
#include "platform/run_loop.h"
#include "toolkit/event/event.h"
#include "toolkit/timer/timer.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"

struct page_loading {
  WINDOW* window = nullptr;
};

namespace {

constexpr int kMinTimer = 1;

void leave_loading() {
  app_module_scheduler* s = nullptr;
  if (app_module_get_module_scheduler(&s) != 0 || !s || s->current != APP_MODULE_LOADING) return;
  app_module_scheduler_switch(s, APP_MODULE_MAIN, APP_MODULE_LOADING, nullptr, nullptr, 1, APP_MODULE_MAIN);
}

int on_timer(WIDGET* w, int, void* param, int*) {
  if (static_cast<int>(reinterpret_cast<intptr_t>(param)) != kMinTimer) return 0;
  remove_timer(w, kMinTimer);
  // The switch frees this page and its window: not from inside its handler.
  if (plat::RunLoop* loop = plat::RunLoop::main()) loop->post(leave_loading);
  return 0;
}

}  // namespace

int page_loading_create(page_loading** out) {
  if (!out) return -1;
  *out = new (std::nothrow) page_loading{};
  return *out ? 0 : 1025;
}

int page_loading_init(page_loading* page) { return page ? 0 : -1; }

int page_loading_activate(page_loading* page) {
  if (!page) return -1;
  if (!page->window) page->window = app_placeholder_window_create(9000, "loading page", false);
  if (!page->window) return 1;
  connect_event(&page->window->widget, EVENT_TIMER, nullptr, on_timer, 0);
  add_timer(&page->window->widget, kMinTimer, app_module_load_min_timeout() * 1000);
  return 0;
}

int page_loading_inactivate(page_loading* page) {
  if (!page) return -1;
  if (page->window) remove_timer(&page->window->widget, kMinTimer);
  app_placeholder_window_destroy(page->window);
  return 0;
}

int page_loading_uninit(page_loading* page) { return page ? 0 : -1; }

int page_loading_destroy(page_loading* page) {
  if (!page) return -1;
  app_placeholder_window_destroy(page->window);
  delete page;
  return 0;
}
