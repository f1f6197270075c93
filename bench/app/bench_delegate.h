#pragma once
// The application delegate of the application's bench programs: the toolkit
// started with one entity window, at a display scale (0 keeps the toolkit's
// own), and stopped again.
#include "toolkit/eui/eui.h"
#include "toolkit/ios_interface/vellmar_delegate.h"

class BenchDelegate : public VellmarDelegate {
 public:
  explicit BenchDelegate(int scale = 0) : scale_(scale) {}
  EUI_INSTANCE* instance = nullptr;
  int preparationInit() override {
    instance = init_eui(this, 1);
    if (instance && scale_ > 0) set_eui_display_scale(instance, scale_, scale_);
    return instance ? 0 : 1;
  }
  int unInitApplication() override {
    uninit_eui(instance);
    instance = nullptr;
    return 0;
  }

 private:
  int scale_;
};
