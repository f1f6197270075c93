#pragma once
// The toolkit started with init_eui on a stand-in application delegate: a
// root view 320 x 480 points and a queue of posted events that the test's
// own thread pumps, as the delegate's pump would.
#include <deque>
#include <mutex>

#include "platform/view.h"
#include "testing/support/runtime_fixture.h"
#include "toolkit/eui/eui.h"
#include "toolkit/eui/eui_thread.h"
#include "toolkit/event/event.h"
#include "toolkit/ios_interface/delegate_calls.h"
#include "toolkit/ios_interface/widget_view.h"
#include "toolkit/widget/eui_mtree.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"
#include "toolkit/window/window_manager.h"

namespace kxtest {

struct StandInDelegate {
  plat::View* root = nullptr;
  std::mutex lock;
  std::deque<EVENT*> queue;
  bool refuse = false;  // answer posts as a delegate without a queue
};

class EuiTest : public RuntimeTest {
 protected:
  static StandInDelegate*& current() {
    static StandInDelegate* d = nullptr;
    return d;
  }
  static int post(void* delegate, EVENT* e, int) {
    auto* d = static_cast<StandInDelegate*>(delegate);
    std::lock_guard<std::mutex> g(d->lock);
    if (d->refuse) return 1;
    d->queue.push_back(e);
    return 0;
  }
  static int button_mode(void*) { return 1; }
  static void* root_view(void* delegate) { return static_cast<StandInDelegate*>(delegate)->root; }

  void SetUp() override {
    RuntimeTest::SetUp();
    eui_thread_init();
    eui_mtree_alloctor_init();
    init_top_level_win_queue();
    delegate_.root = new plat::View(plat::Rect{0, 0, 320, 480});
    static const EUI_DELEGATE_CALLS calls{post, button_mode, root_view, nullptr, nullptr, nullptr, nullptr};
    eui_set_delegate_calls(&calls);
    instance_ = init_eui(&delegate_, 1);
    ASSERT_NE(nullptr, instance_);
    EXPECT_EQ(1, set_eui_display_scale(instance_, 2, 2));
    set_eui_drag_min_distance(instance_, 30);
  }
  void TearDown() override {
    uninit_eui(instance_);
    drain();
    eui_set_delegate_calls(nullptr);
    delegate_.root->release();
    uninit_top_level_win_queue();
    eui_mtree_alloctor_uninit();
    eui_thread_uninit();
    RuntimeTest::TearDown();
  }

  // One queued event processed as the delegate's pump would: translated,
  // dispatched, then finished for a waiting sender or destroyed.
  bool pump_one() {
    EVENT* e = nullptr;
    {
      std::lock_guard<std::mutex> g(delegate_.lock);
      if (delegate_.queue.empty()) return false;
      e = delegate_.queue.front();
      delegate_.queue.pop_front();
    }
    if (_module) {
      translate_event(get_module_event_translator(), e);
      dispatch_event(get_module_event_dispatcher(), e);
    }
    if (get_event_manual_destroy(e))
      set_event_finish(e);
    else
      destroy_event(e);
    return true;
  }
  void pump() {
    while (pump_one()) {
    }
  }
  void drain() {
    std::lock_guard<std::mutex> g(delegate_.lock);
    for (EVENT* e : delegate_.queue)
      if (get_event_manual_destroy(e))
        set_event_finish(e);
      else
        destroy_event(e);
    delegate_.queue.clear();
  }

  StandInDelegate delegate_;
  EUI_INSTANCE* instance_ = nullptr;
};

}  // namespace kxtest
