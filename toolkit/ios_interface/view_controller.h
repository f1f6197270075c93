#pragma once
// The root view controller: it makes the root view, asks the application
// delegate before rotating, hides the status bar while a rotation runs, and
// keeps the rectangle of the edit widget being edited for the scroll
// container that lifts it above the keyboard.
#include "platform/object.h"
#include "platform/text_input.h"
#include "platform/view.h"
#include "toolkit/graphic/geometry.h"

class VellmarView;
struct WIDGET;

class ViewController : public plat::Object, public plat::TextFieldDelegate, public plat::TextViewDelegate {
 public:
  ViewController() = default;

  // The root view, loaded on first use.
  VellmarView* view();
  void loadView() {}
  void viewDidLoad();
  void viewDidUnload() {}
  void didReceiveMemoryWarning() {}
  void didAnimateFirstHalfOfRotationToInterfaceOrientation(int) {}

  bool shouldAutorotateToInterfaceOrientation(int orientation) const;
  virtual void willRotateToInterfaceOrientation(int orientation, double duration);
  virtual void didRotateFromInterfaceOrientation(int previous);
  // The rotation flow of a device orientation change: ask, will, swap the
  // root bounds, did. Orientations outside 1..4 and the current one do
  // nothing.
  void deviceOrientationDidChange(int orientation);
  int interfaceOrientation() const { return interfaceOrientation_; }

  // Text delegate steps that need no text control: the edit widget is the
  // one behind the field (null for a field of no edit widget).
  void textFieldDidBeginEditing(void* field, WIDGET* edit);
  void textFieldDidEndEditing(void* field);
  void textViewDidBeginEditing(void* view, WIDGET* edit);
  void textViewDidEndEditing(void* view);

  // The delegate of every edit widget's control: begin runs the field's
  // begin handler, return resigns the field and then runs its return
  // handler; other controls only resign on return.
  bool textFieldShouldBeginEditing(plat::TextField* field) override;
  void textFieldDidBeginEditing(plat::TextField* field) override;
  bool textFieldShouldReturn(plat::TextField* field) override;
  void textFieldDidEndEditing(plat::TextField* field) override;
  bool textFieldShouldClear(plat::TextField*) override { return true; }
  bool textFieldShouldEndEditing(plat::TextField*) override { return true; }
  void textViewDidBeginEditing(plat::TextView* view) override;
  void textViewDidEndEditing(plat::TextView* view) override;

  void* activeField() const { return activeField_; }
  void setActiveField(void* f) { activeField_ = f; }
  void* activeTextView() const { return activeTextView_; }
  void setActiveTextView(void* v) { activeTextView_ = v; }
  KX_RECT editRect() const { return editRect_; }
  void setEditRect(const KX_RECT& r) { editRect_ = r; }

 protected:
  ~ViewController() override;

 private:
  void* activeField_ = nullptr;
  void* activeTextView_ = nullptr;
  KX_RECT editRect_{};
  plat::Ref<VellmarView> view_;
  int interfaceOrientation_ = 1;
};
