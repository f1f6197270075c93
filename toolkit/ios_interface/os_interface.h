#pragma once
// The application delegate's entries that the toolkit core calls. The
// delegate is always the toolkit's custom data, a VellmarDelegate.
struct EVENT;
struct WIDGET;

// Pushes the event into the delegate's queue and wakes the main loop, from
// any thread: 0; a null delegate or event does nothing. `size` is not read.
int os_post_event(void* delegate, EVENT* event, int size);
// 0; 1 for a null delegate or widget.
int os_add_timer(void* delegate, WIDGET* widget, int timer_id, int milliseconds);
int os_remove_timer(void* delegate, WIDGET* widget, int timer_id);
int os_remove_widget_timer(void* delegate, WIDGET* widget);
// The device orientation reported by the platform.
int os_get_screen_button_mode();
int os_get_button_mode(void* delegate);
// The delegate's root view (a plat::View), under which views without a
// parent go; null without a delegate.
void* os_get_root_view(void* delegate);
// Asks the application driver to end the run (terminate, then the
// delegate's teardown): 0.
int os_exit(void* delegate);
// The screen needs no platform window of its own: 0.
int os_create_window(void* delegate);
int os_destroy_window(void* delegate);
int os_show_window(void* delegate);
int os_set_window_size(void* delegate, int width, int height);
