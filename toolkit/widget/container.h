#pragma once
// The scroll container's entry for children added under it.
struct WIDGET;

// Reports a new child to its container parent; 1 while containers are not
// built.
int insert_sub_widget_pro(WIDGET* parent, WIDGET* child);
