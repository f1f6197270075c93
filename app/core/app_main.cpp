/*
 * Holds one screen at a time, the main frame, a detail page or a web page, and swaps it by state.
 * Activation makes the screen if there is none and opens it from a saved-state block; inactivation
 * saves into that block and frees the screen. app_main_change_state joins the two on a copy of the
 * scheduler's block: it opens the new screen before closing the old one and writes the copy back
 * only once the new screen is up. The object pointer is untyped, so object_state must name its
 * kind while it is set.
 */
#include "app/core/app_main.h"

#include <cstring>
#include <new>

#include "app/core/app_module.h"
#include "app/core/app_module_scheduler.h"

namespace {

const app_module_calls& C() { return app_module_scheduler_calls(); }

// Clears a fixed text field and copies at most its size less one byte.
template <size_t N>
void copy_field(char (&field)[N], const char* text) {
  std::memset(field, 0, N);
  // A text of 300 bytes for a 256 byte field is cut to 255, and the zero left by memset in the
  // last byte ends it.
  std::memcpy(field, text, strnlen(text, N - 1));
}

}  // namespace

int app_main_create(app_main** out) {
  if (!out) return -1;
  *out = new (std::nothrow) app_main{};
  return *out ? 0 : 1025;
}

namespace {

// Frees a screen that is not inactivated first (its state is not saved).
void destroy_object(void* object, uint32_t state) {
  if (!object) return;
  // The state decides the cast, so it must be the one the object was created under.
  switch (state) {
    case APP_MAIN_FRAME: C().app_main_wnd_destroy(static_cast<app_main_wnd*>(object)); break;
    case APP_MAIN_DETAIL: C().page_movie_detail_destroy(static_cast<page_movie_detail*>(object)); break;
    case APP_MAIN_WEB: C().page_browser_destroy(static_cast<page_browser*>(object)); break;
    default: break;
  }
}

}  // namespace

int app_main_destroy(app_main* main) {
  // The screen would be lost with the module otherwise.
  if (main) destroy_object(main->object, main->object_state);
  delete main;
  return 0;
}

// Returns the current screen whatever its kind. A caller has to know that the state is
// APP_MAIN_FRAME before using it as a main window.
void* app_main_get_app_main_wnd(app_main* main) { return main ? main->object : nullptr; }

int app_main_activate(app_main* main, app_main_param_data* block) {
  if (!main || !block) return -1;
  // An unused block has state 0 and opens the main frame. The state is written back so that a
  // later inactivation with this block finds the right case.
  if (block->state == APP_MAIN_NONE) block->state = APP_MAIN_FRAME;
  switch (block->state) {
    case APP_MAIN_FRAME: {
      // An existing object is reused and cast by block->state alone, so a caller must empty
      // main->object before asking for another kind of screen.
      auto* wnd = static_cast<app_main_wnd*>(main->object);
      if (!wnd) {
        if (int rc = C().app_main_wnd_create(&wnd)) return rc;
        // Stored before activation, so a screen that fails to open is still reachable for the
        // caller to drop.
        main->object = wnd;
        main->object_state = APP_MAIN_FRAME;
      }
      // A main frame that did not come up is reported, not hidden behind 0.
      if (int rc = C().app_main_wnd_activate(wnd, &block->page_states)) return rc;
      C().update_version_infomation(C().app_main_wnd_get_window(wnd));
      return 0;
    }
    case APP_MAIN_DETAIL: {
      auto* page = static_cast<page_movie_detail*>(main->object);
      if (!page) {
        if (int rc = C().page_movie_detail_create(&page)) return rc;
        main->object = page;
        main->object_state = APP_MAIN_DETAIL;
      }
      return C().page_movie_detail_activate(page, &block->detail);
    }
    case APP_MAIN_WEB: {
      auto* page = static_cast<page_browser*>(main->object);
      if (!page) {
        if (int rc = C().page_browser_create(&page)) return rc;
        main->object = page;
        main->object_state = APP_MAIN_WEB;
      }
      const browser_open_param& w = block->web;
      return C().page_browser_activate(page, w.url, w.title, w.shown_title, w.type, w.link_handler, w.restore_flag,
                                       w.top_url);
    }
    default: return 0;
  }
}

int app_main_inactivate(app_main* main, app_main_param_data* block) {
  if (!main || !block) return -1;
  int rc = 0;
  switch (block->state) {
    case APP_MAIN_NONE: return -1;
    case APP_MAIN_FRAME: {
      auto* wnd = static_cast<app_main_wnd*>(main->object);
      // Destroy runs only after a successful inactivation. When inactivation fails, the object
      // stays set, which lets app_main_change_state free it.
      if (wnd && ((rc = C().app_main_wnd_inactivate(wnd, &block->page_states)) ||
                  (rc = C().app_main_wnd_destroy(wnd))))
        return rc;
      break;
    }
    case APP_MAIN_DETAIL: {
      auto* page = static_cast<page_movie_detail*>(main->object);
      if (page && ((rc = C().page_movie_detail_inactivate(page, &block->detail)) ||
                   (rc = C().page_movie_detail_destroy(page))))
        return rc;
      break;
    }
    case APP_MAIN_WEB: {
      auto* page = static_cast<page_browser*>(main->object);
      if (page && ((rc = C().page_browser_deactivate(page, &block->web)) || (rc = C().page_browser_destroy(page))))
        return rc;
      break;
    }
    default: break;
  }
  main->object = nullptr;
  return 0;
}

int app_main_change_state(app_main* main, uint32_t state, const void* parameter) {
  if (!main) return 1624;
  app_module_scheduler* s = nullptr;
  if (app_module_get_module_scheduler(&s) != 0 || !s) return -1;
  // Working on a copy leaves the scheduler's block as it was if the new screen does not open.
  app_main_param_data copy = s->main_block;
  const uint32_t old = copy.state;
  // State 0 asks to go back. A web page opened from a detail page (previous state 2) returns to
  // the main frame, while a previous state of 3 reopens the saved web page.
  if (state == APP_MAIN_NONE) {
    // Going back never returns to a detail page.
    state = copy.previous_state == APP_MAIN_DETAIL ? APP_MAIN_FRAME : copy.previous_state;
    if (state == APP_MAIN_NONE) return -1;
  } else if (state == APP_MAIN_WEB && parameter) {
    const auto* p = static_cast<const browser_open_param*>(parameter);
    // Empty texts keep the saved ones, while the handler, type and flag below are taken over even
    // when they are zero.
    if (p->url[0]) copy_field(copy.web.url, p->url);
    if (p->title[0]) copy_field(copy.web.title, p->title);
    if (p->shown_title[0]) copy_field(copy.web.shown_title, p->shown_title);
    copy.web.link_handler = p->link_handler;
    copy.web.type = p->type;
    copy.web.restore_flag = p->restore_flag;
  }
  if (state == APP_MAIN_DETAIL) {
    if (parameter) copy.detail = *static_cast<const movie_detail_open_param*>(parameter);
    // Set after the copy above, which would overwrite it.
    copy.detail.resources_loaded = old == APP_MAIN_DETAIL ? 1 : 0;
  }

  void* old_object = main->object;
  const uint32_t old_object_state = main->object_state;
  // With the slot empty, activation makes a new screen. Going from detail to detail would
  // otherwise reuse the old page.
  main->object = nullptr;
  copy.state = state;
  if (int rc = app_main_activate(main, &copy)) {
    if (main->object) {
      // Drops whatever the failed activation made; the old screen stays.
      app_main_inactivate(main, &copy);
      main->object = nullptr;
    }
    main->object = old_object;
    main->object_state = old_object_state;
    return rc;
  }
  void* new_object = main->object;
  const uint32_t new_object_state = main->object_state;

  main->object = old_object;
  main->object_state = old_object_state;
  // Inactivation picks its case from the block, so the old state goes back in together with the
  // old object.
  copy.state = old;
  if (old == APP_MAIN_DETAIL) copy.detail.replaced_by_detail = state == APP_MAIN_DETAIL ? 1 : 0;
  int result = old_object ? app_main_inactivate(main, &copy) : 0;
  // The old screen is gone from view either way; it is freed rather than
  // lost when its own inactivation fails.
  if (result != 0 && main->object) destroy_object(main->object, main->object_state);

  main->object = new_object;
  main->object_state = new_object_state;
  copy.state = state;
  copy.previous_state = old;
  s->main_block = copy;
  // A non-zero result here is the old screen's closing error; the new screen is up and recorded
  // all the same.
  return result;
}
