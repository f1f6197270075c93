#pragma once
// Canvases and the display scale for the drawing tests.
#include <memory>

#include "toolkit/canvas/canvas.h"
#include "toolkit/eui/eui.h"

namespace kxtest {

struct CanvasDeleter {
  void operator()(CANVAS* c) const { destroy_canvas(c); }
};
using Canvas = std::unique_ptr<CANVAS, CanvasDeleter>;

inline Canvas make_canvas(int width, int height, int depth = 32, int access = 3) {
  const KX_SIZE size{width, height};
  return Canvas(create_custom_canvas(&size, depth, access));
}

// A module record with the given display scale for the scope's lifetime, as
// the running toolkit would have; none before and after.
class DisplayScale {
 public:
  explicit DisplayScale(int scale) {
    module_ = create_eui_module();
    init_eui_module(module_, nullptr, nullptr, nullptr, nullptr);
    _module = module_;
    set_module_display_scale(scale, scale);
  }
  ~DisplayScale() { destroy_eui_module(module_); }
  DisplayScale(const DisplayScale&) = delete;
  DisplayScale& operator=(const DisplayScale&) = delete;

 private:
  EUI_MODULE* module_;
};

}  // namespace kxtest
