#pragma once
// Widget timers: event 275 to a widget at a fixed period, run by the
// platform layer's timers through the application delegate.
struct WIDGET;

int add_timer(WIDGET* widget, int timer_id, int period_ms);
int remove_timer(WIDGET* widget, int timer_id);
int remove_widget_timer(WIDGET* widget);
