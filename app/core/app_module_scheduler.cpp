/*
 * Keeps one slot each for the loading page, app main, player and local videos, and moves the
 * interface between them. The getters fill a slot on first use. A switch activates the target,
 * records its origin and return target, then inactivates and optionally frees the module left
 * behind; a close goes back to the recorded return target. Screens are called through the g_calls
 * table, app main through its own app_main functions. Steps report success as 0, and the first
 * other code ends the operation. Uninit must come before destroy, which frees only the scheduler
 * object.
 */
#include "app/core/app_module_scheduler.h"

#include <new>

#include "app/core/app_module.h"
#include "app/core/stat.h"
#include "app/core/system_call.h"
#include "app/local/local.h"
#include "app/pages/page_browser.h"
#include "app/pages/page_loading.h"
#include "app/pages/page_movie_detail.h"
#include "app/player/player.h"
#include "app/update/update_confirm_func.h"
#include "toolkit/widget/widget.h"

namespace {

// Filled by position, so the order must follow the fields of app_module_calls. Some neighbours
// share a signature, such as page_loading_init and page_loading_activate, and swapping those would
// still compile.
const app_module_calls kReal = {
    page_loading_create, page_loading_init, page_loading_activate, page_loading_inactivate,
    page_loading_uninit, page_loading_destroy,
    player_create, player_init, player_activate, player_inactivate, player_uninit, player_destroy,
    local_create, local_init, local_activate, local_inactivate, local_uninit, local_destroy,
    app_main_wnd_create, app_main_wnd_activate, app_main_wnd_inactivate, app_main_wnd_destroy,
    app_main_wnd_get_window, update_version_infomation,
    page_movie_detail_create, page_movie_detail_activate, page_movie_detail_inactivate, page_movie_detail_destroy,
    page_browser_create, page_browser_activate, page_browser_deactivate, page_browser_destroy,
};
// Refers to the installed table without copying it, so a table given to
// app_module_scheduler_set_calls must outlive its use. The setter turns null into &kReal, which
// lets C() dereference this unchecked.
const app_module_calls* g_calls = &kReal;

const app_module_calls& C() { return *g_calls; }

// Only the first of the three click values is used; it carries the code of the move, and the other
// two go out as zero.
void click(uint32_t code) {
  _CLICK_STAT_DATA d{{static_cast<int32_t>(code), 0, 0}};
  stat_click_proc(nullptr, &d);
}

void orient(uint32_t current) {
  if (current == APP_MODULE_PLAYER)
    system_chanage_orientation_to_landscape();
  else
    system_chanage_orientation_to_portrait();
}

// An empty slot or an unknown id gives 0, so callers need not know whether the module was ever
// made. Main also receives main_block, the same block its activation gets.
int inactivate(app_module_scheduler* s, uint32_t id) {
  switch (id) {
    case APP_MODULE_LOADING: return s->loading ? C().page_loading_inactivate(s->loading) : 0;
    case APP_MODULE_MAIN: return s->main ? app_main_inactivate(s->main, &s->main_block) : 0;
    case APP_MODULE_PLAYER: return s->player ? C().player_inactivate(s->player) : 0;
    case APP_MODULE_LOCAL: return s->local ? C().local_inactivate(s->local) : 0;
    default: return 0;
  }
}

// Frees a module; the slot is emptied only when every step succeeded.
int free_module(app_module_scheduler* s, uint32_t id) {
  int rc = 0;
  switch (id) {
    case APP_MODULE_LOADING:
      if (!s->loading) return 0;
      // The chain stops at the first non-zero code, so destroy runs only after uninit has returned
      // 0.
      if ((rc = C().page_loading_uninit(s->loading)) || (rc = C().page_loading_destroy(s->loading))) return rc;
      s->loading = nullptr;
      return 0;
    case APP_MODULE_MAIN:
      if (!s->main) return 0;
      if ((rc = app_main_destroy(s->main))) return rc;
      s->main = nullptr;
      return 0;
    case APP_MODULE_PLAYER:
      if (!s->player) return 0;
      if ((rc = C().player_uninit(s->player)) || (rc = C().player_destroy(s->player))) return rc;
      s->player = nullptr;
      return 0;
    case APP_MODULE_LOCAL:
      if (!s->local) return 0;
      if ((rc = C().local_uninit(s->local)) || (rc = C().local_destroy(s->local))) return rc;
      s->local = nullptr;
      return 0;
    default: return 0;
  }
}

}  // namespace

const app_module_calls& app_module_scheduler_calls() { return *g_calls; }
void app_module_scheduler_set_calls(const app_module_calls* calls) { g_calls = calls ? calls : &kReal; }

int app_module_scheduler_create(app_module_scheduler** slot) {
  if (!slot) return -1;
  *slot = new (std::nothrow) app_module_scheduler{};
  return *slot ? 0 : 1025;
}

// The slots are raw pointers that the struct does not release; run app_module_scheduler_uninit
// first or the modules leak. Null is fine here.
int app_module_scheduler_destroy(app_module_scheduler* s) {
  delete s;
  return 0;
}

int app_module_scheduler_init(app_module_scheduler*) { return 0; }

// Frees in id order and stops at the first failure. If the player fails, loading and main are
// already gone and local is untouched; a second call passes over the emptied slots and resumes at
// the player.
int app_module_scheduler_uninit(app_module_scheduler* s) {
  if (!s) return -1;
  for (uint32_t id = APP_MODULE_LOADING; id <= APP_MODULE_LOCAL; ++id)
    if (int rc = free_module(s, id)) return rc;
  return 0;
}

// Creates the page on first use and hands back the same one until free_module empties the slot. A
// null out is allowed, which is how close calls it.
int app_module_scheduler_get_app_loading(app_module_scheduler* s, page_loading** out) {
  if (!s) return -1;
  if (!s->loading) {
    page_loading* p = nullptr;
    if (int rc = C().page_loading_create(&p)) return rc;
    // The new page stays in a local until init succeeds, so a failed one never reaches the slot
    // and the next call starts again from create.
    if (int rc = C().page_loading_init(p)) {
      C().page_loading_uninit(p);
      C().page_loading_destroy(p);
      return rc;
    }
    s->loading = p;
  }
  if (out) *out = s->loading;
  return 0;
}

int app_module_scheduler_get_app_main(app_module_scheduler* s, app_main** out) {
  if (!s) return -1;
  if (!s->main) {
    if (int rc = app_main_create(&s->main)) {
      // app_main_create writes straight into the slot, so it is cleared on failure; otherwise the
      // next call could take a leftover pointer for a finished module.
      s->main = nullptr;
      return rc;
    }
  }
  if (out) *out = s->main;
  return 0;
}

int app_module_scheduler_get_player(app_module_scheduler* s, player_module** out) {
  if (!s) return -1;
  if (!s->player) {
    player_module* p = nullptr;
    if (int rc = C().player_create(&p)) return rc;
    if (int rc = C().player_init(p)) {
      C().player_destroy(p);
      return rc;
    }
    s->player = p;
  }
  if (out) *out = s->player;
  return 0;
}

int app_module_scheduler_get_local(app_module_scheduler* s, local_module** out) {
  if (!s) return -1;
  if (!s->local) {
    local_module* l = nullptr;
    if (int rc = C().local_create(&l)) return rc;
    if (int rc = C().local_init(l)) {
      C().local_destroy(l);
      return rc;
    }
    s->local = l;
  }
  if (out) *out = s->local;
  return 0;
}

int app_module_scheduler_get_current_module(app_module_scheduler* s, uint32_t* out) {
  // Bad arguments give 1624 here, while the other getters return -1.
  if (!s || !out) return 1624;
  *out = s->current;
  return 0;
}

int app_module_scheduler_get_app_main_param_data(app_module_scheduler* s, app_main_param_data* out) {
  if (!s || !out) return -1;
  *out = s->main_block;
  return 0;
}

int app_module_scheduler_set_app_main_param_data(app_module_scheduler* s, const app_main_param_data* block) {
  if (!s || !block) return -1;
  // Stored only; app main sees the new block at its next activation or inactivation.
  s->main_block = *block;
  return 0;
}

// The target is activated before the old module is touched, so if activation fails, the old module
// and current stay as they were. The origin and return target are recorded only after a successful
// activation.
int app_module_scheduler_switch(app_module_scheduler* s, uint32_t to, uint32_t from, const uint32_t* extra,
                                const void* param, int free_from, uint32_t return_target) {
  // This range check also rejects APP_MODULE_NONE as a target, which is why the switch below needs
  // no default.
  if (!s || to < APP_MODULE_LOADING || to > APP_MODULE_LOCAL) return -1;
  int rc = 0;
  switch (to) {
    case APP_MODULE_LOADING: {
      page_loading* p = nullptr;
      if ((rc = app_module_scheduler_get_app_loading(s, &p)) || (rc = C().page_loading_activate(p))) return rc;
      s->loading_from = from;
      s->loading_return = return_target;
      break;
    }
    case APP_MODULE_MAIN: {
      app_main* m = nullptr;
      if ((rc = app_module_scheduler_get_app_main(s, &m)) || (rc = app_main_activate(m, &s->main_block))) return rc;
      s->main_from = from;
      s->main_return = return_target;
      break;
    }
    case APP_MODULE_PLAYER: {
      player_module* p = nullptr;
      if ((rc = app_module_scheduler_get_player(s, &p)) ||
          (rc = C().player_activate(p, static_cast<const player_activate_param*>(param))))
        return rc;
      s->player_from = from;
      s->player_return = return_target;
      s->player_extra = extra ? *extra : 0;
      break;
    }
    case APP_MODULE_LOCAL: {
      local_module* l = nullptr;
      if ((rc = app_module_scheduler_get_local(s, &l)) || (rc = C().local_activate(l, param))) return rc;
      s->local_from = from;
      s->local_return = return_target;
      s->local_extra = extra ? *extra : 0;
      break;
    }
  }
  if (from > APP_MODULE_LOCAL) return -1;
  // With from equal to to, the module was just activated again, so it must be neither inactivated
  // nor freed. APP_MODULE_NONE means that nothing is left behind.
  if (from != APP_MODULE_NONE && from != to) {
    if ((rc = inactivate(s, from))) return rc;
  }
  if (free_from && from != to && (rc = free_module(s, from))) return rc;
  s->current = to;
  orient(to);
  // The code packs both ids into the low bytes: from main (2) to the player (3) gives 0x04010203.
  // A start from APP_MODULE_NONE is not counted.
  if (from != APP_MODULE_NONE) click(0x04010000u + from * 256u + to);
  return 0;
}

int app_module_scheduler_close(app_module_scheduler* s, uint32_t id, int free_flag) {
  if (!s || id == APP_MODULE_NONE) return -1;
  uint32_t ret = 0;
  int rc = 0;
  switch (id) {
    case APP_MODULE_LOADING:
      if ((rc = app_module_scheduler_get_app_loading(s, nullptr)) || (rc = inactivate(s, id))) return rc;
      ret = s->loading_return;
      break;
    case APP_MODULE_MAIN:
      if ((rc = app_module_scheduler_get_app_main(s, nullptr)) || (rc = inactivate(s, id))) return rc;
      ret = s->main_return;
      break;
    case APP_MODULE_PLAYER:
      if ((rc = app_module_scheduler_get_player(s, nullptr)) || (rc = inactivate(s, id))) return rc;
      ret = s->player_return;
      break;
    case APP_MODULE_LOCAL:
      if ((rc = app_module_scheduler_get_local(s, nullptr)) || (rc = inactivate(s, id))) return rc;
      ret = s->local_return;
      break;
    default: break;
  }
  // Here the free comes before the return target is activated, unlike in a switch. Closing main
  // with free_flag set and no return target frees it, and the getter below then makes a new one,
  // activated with the kept main_block.
  if (free_flag && (rc = free_module(s, id))) return rc;
  // A module without a recorded return target goes back to main.
  if (ret == APP_MODULE_NONE) ret = APP_MODULE_MAIN;
  if (ret == APP_MODULE_LOCAL) {
    // Local is activated without a parameter on the way back; the one from its original switch is
    // not kept.
    local_module* l = nullptr;
    if ((rc = app_module_scheduler_get_local(s, &l)) || (rc = C().local_activate(l, nullptr))) return rc;
  } else if (ret == APP_MODULE_MAIN) {
    app_main* m = nullptr;
    if ((rc = app_module_scheduler_get_app_main(s, &m)) || (rc = app_main_activate(m, &s->main_block))) return rc;
  }
  s->current = ret;
  orient(ret);
  // Same packing as in a switch under another base: closing the player (3) back to main (2) gives
  // 0x04020302.
  click(0x04020000u + id * 256u + ret);
  return 0;
}
