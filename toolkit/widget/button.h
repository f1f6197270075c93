#pragma once
// Push button (type 257, a window's number: the core tells windows apart by
// their record, never by this type), check box (261) and static text (259):
// small widgets that draw themselves and one line of text.
#include <cstdint>

#include "toolkit/graphic/geometry.h"
#include "toolkit/widget/widget.h"

struct BUTTON {
  WIDGET widget;
  char* face;  // owned; null: no face
};

struct CHECKBOX {
  WIDGET widget;
  int32_t checked;  // 1 checked, anything else unchecked
  char* face;
};

WIDGET* create_button(int id, WIDGET* parent, const KX_RECT* rect, int visible, int attributes, const char* face);
int construct_button(BUTTON* button, int id, WIDGET* parent, const KX_RECT* rect, int visible, int attributes);
// Null clears the face. 0, or 1025 when the copy cannot be made.
int button_set_face(WIDGET* button, const char* face);
// 1 for a null buffer; else the face (or "") with its zero. The buffer must
// hold the whole face: callers with outside text use the bounded form.
int button_get_face(WIDGET* button, char* buffer);
// At most size - 1 bytes, cut after the last whole character, always
// terminated; 1 for a null buffer or a size below 1.
int button_get_face(WIDGET* button, char* buffer, int size);

WIDGET* create_checkbox(int id, WIDGET* parent, const KX_RECT* rect, int visible, int attributes, const char* face);
int construct_checkbox(CHECKBOX* checkbox, int id, WIDGET* parent, const KX_RECT* rect, int visible, int attributes);
int checkbox_set_face(WIDGET* checkbox, const char* face);  // null ignored
int checkbox_set_value(WIDGET* checkbox, int state);
int checkbox_get_value(WIDGET* checkbox);
// 1 for a null buffer or no face (the buffer untouched); else 0 with the
// face and its zero.
int checkbox_get_face(WIDGET* checkbox, char* buffer);
int checkbox_get_face(WIDGET* checkbox, char* buffer, int size);
