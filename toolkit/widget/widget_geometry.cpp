/*
 * Answers size, validity, id and enabled-state queries for a widget, from its record or by asking
 * the platform view or the window manager.
 */
#include "toolkit/eui/eui.h"
#include "toolkit/ios_interface/widget_view.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window_manager.h"

int get_widget_client_rect(const WIDGET* widget, KX_RECT* rect) {
  // Null input also returns 0 and leaves rect untouched, so the result does not tell whether it
  // was filled.
  if (!widget || !rect) return 0;
  KX_SIZE size{widget->width, widget->height};
  if (widget->view) get_widget_view_size(widget->view, &size);
  *rect = {0, 0, size.x, size.y};
  return 0;
}

int is_widget_valid(const WIDGET* widget) { return test_widget_valid(get_module_window_manager(), widget); }

int is_widget_internal_id_valid(int internal_id) {
  return test_widget_valid_by_internal_id(get_module_window_manager(), internal_id);
}

int get_widget_id(const WIDGET* widget) { return widget ? widget->id : 0; }
int get_widget_internal_id(const WIDGET* widget) { return widget ? widget->internal_id : 0; }

int set_widget_enable(WIDGET* widget, int flag) {
  // Must come before widget->view is read.
  if (!is_widget_valid(widget)) return 0;
  return set_widget_view_enable(widget->view, flag);
}

int is_widget_enable(const WIDGET* widget) { return widget ? get_widget_view_enable(widget->view) : 0; }
