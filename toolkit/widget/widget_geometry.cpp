#include "toolkit/widget/widget.h"

int get_widget_client_rect(const WIDGET* widget, KX_RECT* rect) {
  if (!widget || !rect) return 0;
  *rect = {0, 0, widget->width, widget->height};
  return 0;
}
