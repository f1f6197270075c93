#include "app/pages/page_placeholder.h"

#include "toolkit/widget/text.h"
#include "toolkit/widget/widget.h"

WIDGET* app_placeholder_page_show(WIDGET* parent, const char* name) {
  if (!parent || !is_widget_valid(parent)) return nullptr;
  // Below the header and the navigation bar, above the bottom bar.
  const KX_RECT r{10, 190, 310, 230};
  return create_text(0, parent, &r, 1, 0, name);
}

void app_placeholder_page_hide(WIDGET*& text) {
  if (text) destroy_widget(text);
  text = nullptr;
}
