/*
 * Passes widget timer requests on to the application delegate with the module's custom data in
 * front. Each function returns 1 when there is no module or the delegate lacks the call, otherwise
 * the delegate's own result.
 */
#include "toolkit/timer/timer.h"

#include "toolkit/eui/eui.h"
#include "toolkit/ios_interface/delegate_calls.h"

int add_timer(WIDGET* widget, int timer_id, int period_ms) {
  const auto call = eui_delegate_calls().add_timer;
  if (!_module || !call) return 1;
  return call(get_module_custom_data(), widget, timer_id, period_ms);
}

int remove_timer(WIDGET* widget, int timer_id) {
  const auto call = eui_delegate_calls().remove_timer;
  if (!_module || !call) return 1;
  return call(get_module_custom_data(), widget, timer_id);
}

int remove_widget_timer(WIDGET* widget) {
  const auto call = eui_delegate_calls().remove_widget_timer;
  if (!_module || !call) return 1;
  return call(get_module_custom_data(), widget);
}
