/*
 * Plain functions through which the toolkit core reaches the application delegate. Those that use
 * the delegate pass the handle through VellmarDelegate::from, which gives null for anything but
 * the registered delegate, then forward to it. The rest ask the device or the application object,
 * or simply answer 0.
 */
#include "toolkit/ios_interface/os_interface.h"

#include "platform/application.h"
#include "platform/device.h"
#include "toolkit/ios_interface/vellmar_delegate.h"

int os_post_event(void* delegate, EVENT* event, int) {
  VellmarDelegate* d = VellmarDelegate::from(delegate);
  if (!d || !event) return 0;
  // Queued before the pump is armed, so the notification finds the event waiting.
  d->pushEvent(event);
  // Wakes the main loop, whichever thread posts.
  d->armPump();
  return 0;
}

int os_add_timer(void* delegate, WIDGET* widget, int timer_id, int milliseconds) {
  VellmarDelegate* d = VellmarDelegate::from(delegate);
  if (!d || !widget) return 1;
  return d->addTimer(widget, timer_id, milliseconds);
}

int os_remove_timer(void* delegate, WIDGET* widget, int timer_id) {
  VellmarDelegate* d = VellmarDelegate::from(delegate);
  if (!d || !widget) return 1;
  return d->removeTimer(widget, timer_id);
}

int os_remove_widget_timer(void* delegate, WIDGET* widget) {
  VellmarDelegate* d = VellmarDelegate::from(delegate);
  if (!d || !widget) return 1;
  return d->removeWidgetTimer(widget);
}

int os_get_screen_button_mode() { return plat::Device::shared().orientation(); }
int os_get_button_mode(void*) { return os_get_screen_button_mode(); }

void* os_get_root_view(void* delegate) {
  VellmarDelegate* d = VellmarDelegate::from(delegate);
  // Converted to plat::View before it becomes untyped, because callers cast the handle back to
  // that type.
  return d ? static_cast<plat::View*>(d->context()) : nullptr;
}

int os_exit(void*) {
  if (plat::Application* app = plat::Application::shared()) app->quit();
  return 0;
}

int os_create_window(void*) { return 0; }
int os_destroy_window(void*) { return 0; }
int os_show_window(void*) { return 0; }
int os_set_window_size(void*, int, int) { return 0; }
