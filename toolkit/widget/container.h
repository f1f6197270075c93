#pragma once
// The scroll container (widget type 274): a widget whose platform view is a
// scroll view. Children sit in content coordinates and the content grows to
// hold them; the program hears the scroll view through seven callbacks.
#include <cstdint>

#include "toolkit/graphic/geometry.h"
#include "toolkit/widget/widget.h"

// The flag is the will-decelerate flag for did end dragging, 0 for the
// other slots. Results are ignored.
using CONTAINER_PROC = int (*)(WIDGET* container, int flag);

struct CONTAINER {
  WIDGET widget;  // first, so every widget call works on a container
  KX_RECT content_rect;
  int32_t vertical_scrollbar_visible;
  int32_t horizon_scrollbar_visible;
  int32_t show_scrollbar_on_drag;
  CONTAINER_PROC did_scroll;
  CONTAINER_PROC will_begin_decelerating;
  CONTAINER_PROC did_end_decelerating;
  CONTAINER_PROC did_end_scrolling_animation;
  CONTAINER_PROC will_begin_draging;
  CONTAINER_PROC did_end_draging;
  CONTAINER_PROC offset_handler;  // after the program moved the content without animation
};

// Attributes come before visible here.
WIDGET* create_container(int id, WIDGET* parent, const KX_RECT* rect, int attributes, int visible);
int construct_container(CONTAINER* container, int id, WIDGET* parent, const KX_RECT* rect, int attributes,
                        int visible);
int final_init_container(CONTAINER* container, WIDGET* parent, const KX_RECT* rect, int visible, int attributes);
void* create_container_view(CONTAINER* container, void* parent_view, const KX_RECT* rect, int visible,
                            int attributes);

// Reports a new child to its container parent: -1 for a child of type 275,
// else the content grows to the union of the client rectangle and every
// child, and 0.
int insert_sub_widget_pro(WIDGET* parent, WIDGET* child);

int set_container_rect(WIDGET* container, const KX_RECT* rect);
int get_container_size(WIDGET* container, KX_SIZE* size);
int get_container_visible_rect(WIDGET* container, KX_RECT* rect);
int get_container_scrollbar_width(WIDGET* container);
int get_container_content_offset(WIDGET* container, KX_POINT* offset);
int set_container_content_offset(WIDGET* container, const KX_POINT* offset, int animated);
int set_container_bounces(WIDGET* container, int flag);
int set_container_always_bounce_vertical(WIDGET* container, int flag);
int set_container_scrollbar_enable(WIDGET* container, int flag);
int set_container_vertical_scrollbar_visible(WIDGET* container, int visible);
int set_container_horizon_scrollbar_visible(WIDGET* container, int visible);
int set_container_show_scrollbar_on_drag(WIDGET* container, int flag);

int set_container_proc_did_scroll(WIDGET* container, CONTAINER_PROC fn);
int set_container_proc_will_begin_decelerating(WIDGET* container, CONTAINER_PROC fn);
int set_container_proc_did_end_decelerating(WIDGET* container, CONTAINER_PROC fn);
int set_container_proc_did_end_scrolling_animation(WIDGET* container, CONTAINER_PROC fn);
int set_container_proc_will_begin_draging(WIDGET* container, CONTAINER_PROC fn);
int set_container_proc_did_end_draging(WIDGET* container, CONTAINER_PROC fn);
// A null fn keeps the handler that is set.
int set_container_offset_handler(WIDGET* container, CONTAINER_PROC fn);

int container_register_keyboard_notify(WIDGET* container);
