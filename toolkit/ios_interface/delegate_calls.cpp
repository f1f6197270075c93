/*
 * Holds the pointer to the current call table; the setter swaps it without copying, so a table
 * passed in must outlive its use.
 */
#include "toolkit/ios_interface/delegate_calls.h"

#include "toolkit/ios_interface/os_interface.h"

namespace {

const EUI_DELEGATE_CALLS kReal{os_post_event,     os_get_button_mode,     os_get_root_view, os_add_timer,
                               os_remove_timer,   os_remove_widget_timer, os_exit};
const EUI_DELEGATE_CALLS* g_calls = &kReal;

}  // namespace

const EUI_DELEGATE_CALLS& eui_delegate_calls() { return *g_calls; }
void eui_set_delegate_calls(const EUI_DELEGATE_CALLS* calls) { g_calls = calls ? calls : &kReal; }
