#pragma once
// A page of the main frame that is not built yet: a text in its parent that
// names it, shown while the page is active.
struct WIDGET;

// The text widget, or null without a parent.
WIDGET* app_placeholder_page_show(WIDGET* parent, const char* name);
void app_placeholder_page_hide(WIDGET*& text);
