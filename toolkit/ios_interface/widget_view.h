#pragma once
// The view wrapper calls: the only way the portable core measures, moves,
// shows, enables and repaints platform views. A null view makes every call
// do nothing and answer its "done" value. Geometry is in logical points,
// truncated toward zero.
#include "toolkit/graphic/geometry.h"

int get_widget_view_size(void* view, KX_SIZE* size);
int set_widget_view_size(void* view, const KX_SIZE* size);
int get_widget_view_pos(void* view, KX_POINT* point);
int set_widget_view_pos(void* view, const KX_POINT* point);
int get_widget_view_rect(void* view, KX_RECT* rect);
int set_widget_view_rect(void* view, const KX_RECT* rect);
int set_widget_view_enable(void* view, int flag);
int get_widget_view_enable(void* view);
int set_widget_view_visible(void* view, int flag);
int get_widget_view_visible(void* view);
int set_widget_view_attribute(void* view, int bits);
int invalidate_widget_view(void* view, const KX_RECT* rect);
