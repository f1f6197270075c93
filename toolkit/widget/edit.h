#pragma once
// The edit widget (type 269): the toolkit's text input. The text lives in
// the platform control that is its view; the widget moves it in and out as
// UTF-8 and draws the white field the control's text sits on.
#include <cstdint>

#include "toolkit/graphic/geometry.h"
#include "toolkit/ios_interface/edit_view.h"
#include "toolkit/widget/widget.h"

struct EDIT {
  WIDGET widget;
  int32_t multiline;  // which control its view is, kept for a rebuilt view
  char* kept;         // the text while the view is freed (owned), else null
};

// Attribute bits that make a field hide what is typed.
constexpr int32_t EDIT_ATTR_SECURE_MASK = 0x10E;

// Null without an application delegate or memory.
WIDGET* create_edit(int id, WIDGET* parent, const KX_RECT* rect, int visible, int attributes, const char* text);
WIDGET* create_multiline_edit(int id, WIDGET* parent, const KX_RECT* rect, int visible, int attributes,
                              const char* text);
int construct_edit(EDIT* edit, int id, WIDGET* parent, const KX_RECT* rect, int visible, int attributes);

// Draws the control's text (bullets for a secure field) on the canvas as
// the default paint does: a field given a paint handler of its own calls it
// after its background, since the platform control's text lies above
// whatever the widget paints. 1 without an edit view or canvas.
int edit_draw_text(WIDGET* edit, CANVAS* canvas);
// Around a view freed and rebuilt (a list cell leaving and re-entering the
// screen): the text is kept from the old control and put in the new one,
// which is a field or a multi-line view like the first.
void edit_keep_content(WIDGET* edit);
void* edit_rebuild_view(WIDGET* edit, void* parent_view, const KX_RECT* rect);
int edit_set_content(WIDGET* edit, const char* text);
// At most `length` bytes, cut after the last whole character, and a zero:
// the buffer holds length + 1 bytes.
int edit_get_content(WIDGET* edit, char* buffer, int length);
int edit_set_auto_show_keyborad(WIDGET* edit, int show);
int edit_set_keyborad_return_type(WIDGET* edit, int type);
int edit_set_begin_handler(WIDGET* edit, EDIT_HANDLER fn);
int edit_set_return_handler(WIDGET* edit, EDIT_HANDLER fn);
