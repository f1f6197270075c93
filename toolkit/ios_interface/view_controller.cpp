/*
 * Builds the root view on first request and turns it when the device turns. Creating the view also
 * registers the notification observer, so device rotations reach deviceOrientationDidChange only
 * after view() has run once. That method asks the delegate, then runs the will hook, the
 * orientation and frame changes, and the did hook in that order. The text delegate overrides find
 * the edit widget behind a control and pass it to the void* overloads, which update the active
 * pointers and editRect_.
 */
#include "toolkit/ios_interface/view_controller.h"

#include <utility>

#include "platform/device.h"
#include "platform/notification.h"
#include "toolkit/ios_interface/edit_view.h"
#include "toolkit/ios_interface/vellmar_delegate.h"
#include "toolkit/widget/widget.h"

namespace {

// Portrait and both landscape orientations count; for any other value the two rotation hooks leave
// the status bar alone.
bool status_bar_rule(int orientation) {
  return orientation == plat::kOrientationPortrait || orientation == plat::kOrientationLandscapeRight ||
         orientation == plat::kOrientationLandscapeLeft;
}

bool is_landscape(int orientation) {
  return orientation == plat::kOrientationLandscapeRight || orientation == plat::kOrientationLandscapeLeft;
}

}  // namespace

ViewController::~ViewController() {
  // The observer's lambda captures this, so it must be gone before the object is. The device
  // object is shared, so its orientation is put back to portrait here.
  plat::NotificationCenter::default_center().remove_observers(this);
  plat::Device::shared().set_interface_orientation(plat::kOrientationPortrait);
  activeField_ = nullptr;
  activeTextView_ = nullptr;
}

VellmarView* ViewController::view() {
  if (!view_) {
    // loadView is empty; viewDidLoad is what fills view_, so the return below depends on it.
    loadView();
    viewDidLoad();
  }
  return view_.get();
}

void ViewController::viewDidLoad() {
  // Each call replaces view_ and adds another observer, so it should run once, through view().
  view_ = plat::Ref<VellmarView>::adopt(new VellmarView(plat::Device::shared().application_frame()));
  plat::NotificationCenter::default_center().add_observer(
      this, plat::kDeviceOrientationDidChange, nullptr,
      [this](const plat::Notification&) { deviceOrientationDidChange(plat::Device::shared().orientation()); });
}

bool ViewController::shouldAutorotateToInterfaceOrientation(int orientation) const {
  VellmarDelegate* d = VellmarDelegate::shared();
  // Without a delegate every orientation is allowed.
  return d ? d->shouldOrientation(orientation) : true;
}

void ViewController::willRotateToInterfaceOrientation(int orientation, double) {
  if (status_bar_rule(orientation)) plat::Device::shared().set_status_bar_hidden(true);
}

void ViewController::didRotateFromInterfaceOrientation(int previous) {
  if (status_bar_rule(previous)) plat::Device::shared().set_status_bar_hidden(false);
}

void ViewController::deviceOrientationDidChange(int orientation) {
  if (orientation < plat::kOrientationPortrait || orientation > plat::kOrientationLandscapeLeft) return;
  if (orientation == interfaceOrientation_ || !shouldAutorotateToInterfaceOrientation(orientation)) return;
  // Saved before the overwrite, because the did hook takes the old orientation while the will hook
  // takes the new one.
  const int previous = interfaceOrientation_;
  willRotateToInterfaceOrientation(orientation, 0.3);
  interfaceOrientation_ = orientation;
  // The main screen's windows turn with the interface; the root view fills
  // the turned screen from its origin (not around the portrait centre), so
  // widget points are screen points in either orientation.
  plat::Device::shared().set_interface_orientation(orientation);
  if (VellmarView* v = view()) {
    // Sorting the sides makes the result independent of how the view stood before: a 320 x 480
    // frame becomes 480 x 320 for landscape, and a frame that is already 480 x 320 stays so.
    const plat::Rect f = v->frame();
    const float long_side = f.width > f.height ? f.width : f.height;
    const float short_side = f.width > f.height ? f.height : f.width;
    v->set_frame({0, 0, is_landscape(orientation) ? long_side : short_side,
                  is_landscape(orientation) ? short_side : long_side});
  }
  didRotateFromInterfaceOrientation(previous);
}

void ViewController::textFieldDidBeginEditing(void* field, WIDGET* edit) {
  if (!field) return;
  activeField_ = field;
  // With no edit widget, editRect_ keeps its earlier value.
  if (edit) get_widget_rect(edit, &editRect_);
}

void ViewController::textFieldDidEndEditing(void*) {
  activeField_ = nullptr;
  editRect_.left = editRect_.top = 0;
}

void ViewController::textViewDidBeginEditing(void* view, WIDGET* edit) {
  activeTextView_ = view;
  if (edit) get_widget_rect(edit, &editRect_);
}

void ViewController::textViewDidEndEditing(void*) {
  activeTextView_ = nullptr;
  editRect_.left = editRect_.top = 0;
}

bool ViewController::textFieldShouldBeginEditing(plat::TextField* field) {
  auto* v = dynamic_cast<TextFieldView*>(field);
  if (v && v->getiEdit()) v->setBeginHandler(v->getiEdit());
  return true;
}

void ViewController::textFieldDidBeginEditing(plat::TextField* field) {
  auto* v = dynamic_cast<TextFieldView*>(field);
  textFieldDidBeginEditing(static_cast<void*>(field), v ? v->getiEdit() : nullptr);
}

bool ViewController::textFieldShouldReturn(plat::TextField* field) {
  if (!field) return true;
  // Resigning and the return handler can run other code, so this reference keeps the field alive
  // until the method ends.
  plat::Ref<plat::TextField> keep(field);
  field->resign_first_responder();
  auto* v = dynamic_cast<TextFieldView*>(field);
  if (v && v->getiEdit()) v->setReturnHandler(v->getiEdit());
  return true;
}

// The cast selects the void* overload; without it this method would call itself without end. The
// text view version below relies on the same cast.
void ViewController::textFieldDidEndEditing(plat::TextField* field) { textFieldDidEndEditing(static_cast<void*>(field)); }

void ViewController::textViewDidBeginEditing(plat::TextView* view) {
  auto* v = dynamic_cast<TextViewView*>(view);
  textViewDidBeginEditing(static_cast<void*>(view), v ? v->getiEdit() : nullptr);
}

void ViewController::textViewDidEndEditing(plat::TextView* view) { textViewDidEndEditing(static_cast<void*>(view)); }
