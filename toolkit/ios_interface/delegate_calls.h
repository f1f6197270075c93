#pragma once
// The delegate entries the toolkit core calls, through one table: the real
// os_ calls by default; tests set a stand-in delegate. A null entry answers
// as for a missing delegate.
struct EVENT;
struct WIDGET;

struct EUI_DELEGATE_CALLS {
  int (*post_event)(void* delegate, EVENT* event, int size);
  int (*button_mode)(void* delegate);
  void* (*root_view)(void* delegate);
  int (*add_timer)(void* delegate, WIDGET* widget, int timer_id, int milliseconds);
  int (*remove_timer)(void* delegate, WIDGET* widget, int timer_id);
  int (*remove_widget_timer)(void* delegate, WIDGET* widget);
  int (*exit)(void* delegate);
};

const EUI_DELEGATE_CALLS& eui_delegate_calls();
// Test-only: null restores the real calls.
void eui_set_delegate_calls(const EUI_DELEGATE_CALLS* calls);
