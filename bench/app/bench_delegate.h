#pragma once
// The application delegate of the application's bench programs: the toolkit
// started with one entity window, at a display scale (0 keeps the toolkit's
// own), and stopped again; and the set-up steps the page benchmarks share.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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

// The shipped bundle beside the build (<build>/app/Resource), unless
// KX_BUNDLE_DIR names one.
inline void bench_find_bundle() {
  if (std::getenv("KX_BUNDLE_DIR")) return;
  char exe[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return;
  std::string dir(exe, static_cast<size_t>(n));
  dir = dir.substr(0, dir.rfind('/'));
  dir = dir.substr(0, dir.rfind('/')) + "/app";
  setenv("KX_BUNDLE_DIR", dir.c_str(), 1);
}

// Set-up failures end the run with the program and the step that failed.
inline void bench_need(bool ok, const char* program, const char* step) {
  if (ok) return;
  std::fprintf(stderr, "%s: %s failed\n", program, step);
  std::exit(1);
}
