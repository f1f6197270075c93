#pragma once
// The toolkit on a stand-in delegate whose root view sits in a key window,
// so that scripted touches reach widget views through the platform's touch
// router, on the manual clock. frame() moves the clock one 60 Hz frame and
// runs what fell due.
#include <map>
#include <utility>
#include <vector>

#include "platform/input.h"
#include "platform/run_loop.h"
#include "runtime/common/clock.h"
#include "toolkit/tests/eui_fixture.h"
#include "toolkit/widget/container.h"

namespace kxtest {

class ScrollTest : public EuiTest {
 protected:
  void SetUp() override {
    kx_clock_use_manual(100000);
    EuiTest::SetUp();
    screen_ = plat::Ref<plat::Window>::adopt(new plat::Window({0, 0, 320, 480}));
    screen_->add_subview(delegate_.root);
    screen_->make_key_and_visible();
  }
  void TearDown() override {
    plat::TouchRouter::shared().cancel_all();
    uninit_eui(instance_);
    instance_ = nullptr;
    delegate_.root->remove_from_superview();
    screen_.reset();
    loop().run_once(0);
    EuiTest::TearDown();
  }
  plat::RunLoop& loop() { return plat::RunLoop::current(); }
  void frame() {
    kx_clock_advance(17);
    loop().run_once(0);
  }
  void frames(int n) {
    for (int i = 0; i < n; ++i) frame();
  }
  WINDOW* window(KX_RECT r = {0, 0, 320, 480}) { return create_window(1, &r, 1, 0); }
  // A finger down at `from` moving by `step` every `ms` for `moves` moves,
  // resting `rest` ms, then lifted (screen points).
  void finger(plat::Point from, plat::Point step, int moves, uint64_t ms, uint64_t rest = 0) {
    auto& router = plat::TouchRouter::shared();
    plat::TouchPoint t{++touch_id_, from};
    router.begin({&t, 1});
    for (int i = 0; i < moves; ++i) {
      kx_clock_advance(ms);
      t.location = {t.location.x + step.x, t.location.y + step.y};
      router.move({&t, 1});
    }
    kx_clock_advance(rest);
    router.end({&t, 1});
  }
  // Ids of the events waiting in the delegate's queue, in order.
  std::vector<int> queued() {
    std::lock_guard<std::mutex> g(delegate_.lock);
    std::vector<int> ids;
    for (EVENT* e : delegate_.queue) ids.push_back(get_event_id(e));
    return ids;
  }
  plat::Ref<plat::Window> screen_;
  int touch_id_ = 0;
};

}  // namespace kxtest
