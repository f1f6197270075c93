#pragma once
// The edit widget's platform controls: a single-line field and a
// multi-line view, each holding its edit widget, its handlers and the
// common widget-view state. The root view controller is the delegate of
// both and drives the begin and return handlers.
#include "platform/text_input.h"
#include "toolkit/graphic/geometry.h"
#include "toolkit/ios_interface/widget_common.h"

struct WIDGET;
class ViewController;

using EDIT_HANDLER = int (*)(WIDGET* edit);
using EDIT_TEXT_CHANGE_HANDLER = void (*)(const char* utf8_text, void* user_data);

class TextFieldView : public plat::TextField, public WidgetViewUninit {
 public:
  TextFieldView(plat::View* parent, const KX_RECT* rect, int visible, WIDGET* widget, int attr);
  void uninit() override;

  WIDGET* getiEdit() const { return iWidget_; }
  int getAttr() const { return iAttr_; }
  void* widget_pointer() const override { return iWidget_; }
  int attr() const override { return iAttr_; }
  EDIT_HANDLER getiHandler() const { return iHandler_; }
  void setiHandler(EDIT_HANDLER h) { iHandler_ = h; }
  EDIT_HANDLER getiBhandler() const { return iBhandler_; }
  void setiBhandler(EDIT_HANDLER h) { iBhandler_ = h; }
  WIDGET* iWidget() const { return iWidget_; }
  void setIWidget(WIDGET* w) { iWidget_ = w; }
  int layered() const { return layered_; }
  void setLayered(int v) { layered_ = v; }
  void setTextChangeHandler(EDIT_TEXT_CHANGE_HANDLER fn) { text_change_handler_ = fn; }
  void setTextChangeUserData(void* data) { text_change_user_data_ = data; }

  // Each runs its handler with the edit, when both are set.
  void setBeginHandler(WIDGET* edit);
  void setReturnHandler(WIDGET* edit);
  // The editing-changed targets.
  void editTextChangInEditing(plat::TextField* sender);
  void textFieldDidChange(plat::TextField* sender);

  void draw(plat::DrawContext& ctx, const plat::Rect& dirty) override;

 protected:
  ~TextFieldView() override;

 private:
  WIDGET* iWidget_;
  EDIT_HANDLER iHandler_ = nullptr;
  EDIT_HANDLER iBhandler_ = nullptr;
  int layered_ = 0;
  int iAttr_;
  plat::Point firstTouch_;
  plat::Point lastTouch_;
  EDIT_TEXT_CHANGE_HANDLER text_change_handler_ = nullptr;
  void* text_change_user_data_ = nullptr;
};

class TextViewView : public plat::TextView, public WidgetViewUninit {
 public:
  TextViewView(plat::View* parent, const KX_RECT* rect, int visible, WIDGET* widget, int attr);
  void uninit() override;

  WIDGET* getiEdit() const { return iWidget_; }
  int getAttr() const { return iAttr_; }
  void* widget_pointer() const override { return iWidget_; }
  int attr() const override { return iAttr_; }
  EDIT_HANDLER getiHandler() const { return iHandler_; }
  void setiHandler(EDIT_HANDLER h) { iHandler_ = h; }
  WIDGET* iWidget() const { return iWidget_; }
  void setIWidget(WIDGET* w) { iWidget_ = w; }
  int layered() const { return layered_; }
  void setLayered(int v) { layered_ = v; }

  void draw(plat::DrawContext& ctx, const plat::Rect& dirty) override;

 protected:
  ~TextViewView() override;

 private:
  WIDGET* iWidget_;
  EDIT_HANDLER iHandler_ = nullptr;
  int layered_ = 0;
  int iAttr_;
  plat::Point firstTouch_;
  plat::Point lastTouch_;
};

// The control behind an edit view, or null for a view of another class.
plat::TextInput* edit_view_control(void* view);

// secure: 2 hides what is typed. delegate: the root view controller, or null.
void* create_edit_view(WIDGET* edit, void* parent_view, const KX_RECT* rect, int visible, int attributes,
                       int multiline, int secure, ViewController* delegate);
int edit_view_set_content(void* view, const char* text);
int edit_view_get_content(void* view, char* buffer, int length);
int edit_set_show_keyboard(void* view, int show);
int ios_edit_set_keyboard_return_type(void* view, int type);
int ios_set_edit_begin_handler(void* view, EDIT_HANDLER fn);
int ios_set_edit_return_handler(void* view, EDIT_HANDLER fn);
