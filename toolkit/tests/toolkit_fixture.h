#pragma once
// A running toolkit floor for tests of events and widgets: the module record
// with a dispatcher and a window manager, and widget records registered with
// it (with a view when a test needs one enabled).
#include <memory>
#include <vector>

#include "platform/view.h"
#include "testing/support/runtime_fixture.h"
#include "toolkit/eui/eui.h"
#include "toolkit/eui/eui_thread.h"
#include "toolkit/event/event.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window_manager.h"

namespace kxtest {

class ToolkitFloor : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    eui_thread_init();
    dispatcher_ = create_event_dispatcher();
    ASSERT_EQ(0, init_event_dispatcher(dispatcher_));
    manager_ = create_window_manager();
    ASSERT_EQ(0, init_window_manager(manager_));
    module_ = create_eui_module();
    init_eui_module(module_, manager_, dispatcher_, nullptr, nullptr);
    _module = module_;
  }
  void TearDown() override {
    for (auto& w : widgets_) forget(w.get());
    uninit_event_dispatcher(dispatcher_);
    destroy_event_dispatcher(dispatcher_);
    uninit_window_manager(manager_);
    destroy_window_manager(manager_);
    destroy_eui_module(module_);
    eui_thread_uninit();
    RuntimeTest::TearDown();
  }

 public:
  // A registered widget record; with_view gives it an enabled view.
  WIDGET* widget(bool with_view = true) {
    auto w = std::make_unique<WIDGET>();
    w->internal_id = get_new_internal_id(manager_);
    if (with_view) w->view = new plat::View(plat::Rect{0, 0, 10, 10});
    regist_new_widget(manager_, w.get());
    widgets_.push_back(std::move(w));
    return widgets_.back().get();
  }
  // What destruction does to the registry and the connections.
  void forget(WIDGET* w) {
    disconnect_widget(w);
    unregist_old_widget(manager_, w);
    if (w->view) static_cast<plat::View*>(w->view)->release();
    w->view = nullptr;
  }

  EVENT_DISPATCHER* dispatcher_ = nullptr;
  WINDOW_MANAGER* manager_ = nullptr;
  EUI_MODULE* module_ = nullptr;
  std::vector<std::unique_ptr<WIDGET>> widgets_;
};

}  // namespace kxtest
