/*
 * Drives container widgets through the toolkit's C calls and through the view's own delegate
 * methods, then checks content size, offsets and the order in which callbacks arrive. The handlers
 * are plain functions, so they all append to one process-wide list, which the tests compare as a
 * whole and clear between stages. Scrolls with animation report nothing until frames are run, so
 * such a test first moves, then runs frames, then compares. The last test needs a launched
 * delegate, because it takes the edited field's position from the root view controller.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/notification.h"
#include "toolkit/ios_interface/container_view.h"
#include "toolkit/tests/delegate_fixture.h"
#include "toolkit/tests/scroll_fixture.h"
#include "toolkit/widget/container.h"

namespace {

// The list outlives each test, so SetUp has to clear it; otherwise entries from one test would
// lead the next one's comparison.
std::vector<std::string>& calls() {
  static std::vector<std::string> c;
  return c;
}

// Each slot notes itself; repeated did-scroll calls count as one entry.
int on_scroll(WIDGET*, int) {
  // Only neighbouring repeats merge: scroll, scroll, offset, scroll is kept as scroll, offset,
  // scroll. This keeps the expected lists independent of how many steps an animation or a drag
  // takes.
  if (calls().empty() || calls().back() != "scroll") calls().push_back("scroll");
  return 0;
}
int on_will_decelerate(WIDGET*, int) { return calls().push_back("will-decelerate"), 0; }
int on_end_decelerate(WIDGET*, int) { return calls().push_back("end-decelerate"), 0; }
int on_end_animation(WIDGET*, int) { return calls().push_back("end-animation"), 0; }
int on_will_drag(WIDGET*, int) { return calls().push_back("will-drag"), 0; }
// The flag goes into the entry, so the tests can tell a drag that goes on decelerating (1) from
// one that stops at once (0).
int on_end_drag(WIDGET*, int d) { return calls().push_back("end-drag " + std::to_string(d)), 0; }
int on_offset(WIDGET*, int) { return calls().push_back("offset"), 0; }
int on_offset_other(WIDGET*, int) { return calls().push_back("offset-other"), 0; }

int note_mouse(WIDGET*, int id, void*, int*) {
  calls().push_back("mouse " + std::to_string(id));
  return 1;
}

void install_all(WIDGET* c) {
  set_container_proc_did_scroll(c, on_scroll);
  set_container_proc_will_begin_decelerating(c, on_will_decelerate);
  set_container_proc_did_end_decelerating(c, on_end_decelerate);
  set_container_proc_did_end_scrolling_animation(c, on_end_animation);
  set_container_proc_will_begin_draging(c, on_will_drag);
  set_container_proc_did_end_draging(c, on_end_drag);
  set_container_offset_handler(c, on_offset);
}

class Container : public kxtest::ScrollTest {
 protected:
  void SetUp() override {
    ScrollTest::SetUp();
    calls().clear();
  }
  KX_SIZE size(WIDGET* c) {
    // The -1 values make a call that writes nothing visible, since no expected size is negative.
    KX_SIZE s{-1, -1};
    get_container_size(c, &s);
    return s;
  }
  KX_POINT offset(WIDGET* c) {
    KX_POINT p{-1, -1};
    get_container_content_offset(c, &p);
    return p;
  }
};

TEST_F(Container, ContentStartsAtTheRectanglesCornerAndGrowsWithChildren) {
  WINDOW* w = window();
  // The four numbers are edges, not a size: the view is 480 - 44 = 436 high, yet the content
  // starts at 320 x 480.
  const KX_RECT r{0, 44, 320, 480};
  WIDGET* c = create_container(1, reinterpret_cast<WIDGET*>(w), &r, 0, 1);
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(WIDGET_TYPE_CONTAINER, get_widget_type(c));
  EXPECT_NE(nullptr, dynamic_cast<ContainerView*>(static_cast<plat::View*>(c->view)));
  EXPECT_EQ(320, size(c).x);
  EXPECT_EQ(480, size(c).y);  // right and bottom, not 320 x 436
  struct Case {
    KX_RECT child;
    int type;
    int width, height;
  } cases[] = {
      {{0, 600, 320, 700}, WIDGET_TYPE_PLAIN, 320, 700},
      {{0, 900, 320, 1000}, 275, 320, 700},             // this type never sizes the content
      {{-10, -20, 50, 50}, WIDGET_TYPE_PLAIN, 330, 720},  // the origin stays, the content grows
  };
  // The children pile up in the same container, so the order of the cases matters. The second
  // still expects the 700 left by the first. The third starts at -10, -20, which adds 10 to the
  // width (320 to 330) and 20 to the height (700 to 720), although its own right and bottom lie
  // well inside.
  for (const Case& k : cases) {
    create_widget(0, c, &k.child, 1, 0, k.type);
    EXPECT_EQ(k.width, size(c).x) << k.child.top;
    EXPECT_EQ(k.height, size(c).y) << k.child.top;
  }
  EXPECT_EQ(8, get_container_scrollbar_width(c));
  EXPECT_EQ(0, get_container_scrollbar_width(nullptr));
  const KX_POINT to{0, 100};
  set_container_content_offset(c, &to, 0);
  KX_RECT v{};
  get_container_visible_rect(c, &v);
  EXPECT_EQ(0, v.left);
  EXPECT_EQ(100, v.top);
  EXPECT_EQ(320, v.right);
  // The offset 100 plus the view's height of 436.
  EXPECT_EQ(536, v.bottom);
  // A container inside a container grows its parent like any child.
  const KX_RECT inner{0, 800, 100, 1200};
  create_container(0, c, &inner, 0, 1);
  // The 20 comes from the earlier child whose top was -20: the content still reaches up to there,
  // so a bottom of 1200 makes a height of 1220.
  EXPECT_EQ(1200 + 20, size(c).y);
}

// A move without animation reports the scroll and then the offset handler before the call returns.
// An animated move reports nothing at first, and ends with the end-animation slot in place of the
// offset handler.
TEST_F(Container, TheOffsetHandlerRunsOnceAndOnlyWithoutAnimation) {
  WINDOW* w = window();
  const KX_RECT r{0, 0, 320, 400};
  WIDGET* c = create_container(1, reinterpret_cast<WIDGET*>(w), &r, 0, 1);
  const KX_RECT tall{0, 0, 320, 2000};
  create_widget(0, c, &tall, 1, 0, WIDGET_TYPE_PLAIN);
  install_all(c);
  const KX_POINT a{0, 300};
  set_container_content_offset(c, &a, 0);
  EXPECT_EQ((std::vector<std::string>{"scroll", "offset"}), calls());
  calls().clear();
  const KX_POINT b{0, 600};
  set_container_content_offset(c, &b, 1);
  EXPECT_TRUE(calls().empty());
  frames(20);
  EXPECT_EQ((std::vector<std::string>{"scroll", "end-animation"}), calls());
  EXPECT_EQ(600, offset(c).y);
  // Null keeps the offset handler; the other setters clear their slot.
  calls().clear();
  set_container_offset_handler(c, nullptr);
  set_container_proc_did_scroll(c, nullptr);
  // This is a real move, from 600 back to 300, so the missing "scroll" entry shows that the
  // did-scroll slot was emptied.
  set_container_content_offset(c, &a, 0);
  EXPECT_EQ((std::vector<std::string>{"offset"}), calls());
  set_container_offset_handler(c, on_offset_other);
  set_container_content_offset(c, &b, 0);
  // The list was not cleared and still begins with the earlier "offset", so just the last entry is
  // compared.
  EXPECT_EQ("offset-other", calls().back());
  // Null containers are ignored.
  set_container_content_offset(nullptr, &a, 0);
  set_container_offset_handler(nullptr, on_offset);
  EXPECT_EQ(-1, set_container_show_scrollbar_on_drag(nullptr, 1));
}

TEST_F(Container, ADragOnAChildScrollsAndReportsInOrder) {
  WINDOW* w = window();
  const KX_RECT r{0, 0, 320, 400};
  WIDGET* c = create_container(1, reinterpret_cast<WIDGET*>(w), &r, 0, 1);
  const KX_RECT tall{0, 0, 320, 2000};
  WIDGET* child = create_widget(0, c, &tall, 1, 0, WIDGET_TYPE_PLAIN);
  install_all(c);
  // Drag and release are connected as well, so their absence from the expected lists shows that
  // the child hears nothing more once the pan has taken the touch.
  for (int id : {EVENT_LBUTTON_DOWN, EVENT_DRAG, EVENT_LBUTTON_UP}) connect_event(child, id, nullptr, note_mouse, 0);
  // A flick upwards: the child is pressed, then loses the touch to the pan.
  finger({160, 390}, {0, -20}, 10, 10);
  EXPECT_EQ((std::vector<std::string>{"mouse 513", "will-drag", "scroll", "end-drag 1", "will-decelerate"}),
            calls());
  frames(300);
  EXPECT_EQ("end-decelerate", calls().back());
  // Only a lower bound is checked, as the resting place depends on the flick's speed. It also
  // leaves room for the next drag, which moves the finger down and so pulls the content back
  // towards the top.
  EXPECT_GT(offset(c).y, 1000);
  // A slow drag ends without deceleration.
  calls().clear();
  finger({160, 100}, {0, 5}, 20, 50, 200);
  EXPECT_EQ((std::vector<std::string>{"mouse 513", "will-drag", "scroll", "end-drag 0"}), calls());
}

TEST_F(Container, DelegateCallsCheckTheSenderAndTheWidget) {
  WINDOW* w = window();
  const KX_RECT r{0, 0, 320, 400};
  WIDGET* a = create_container(1, reinterpret_cast<WIDGET*>(w), &r, 0, 1);
  WIDGET* b = create_container(2, reinterpret_cast<WIDGET*>(w), &r, 0, 1);
  // Only the first container has handlers; the second exists just to be a foreign sender.
  install_all(a);
  auto* va = static_cast<ContainerView*>(a->view);
  auto* vb = static_cast<ContainerView*>(b->view);
  va->scrollViewDidScroll(vb);  // another scroll view whose delegate is this one
  EXPECT_TRUE(calls().empty());
  va->scrollViewDidScroll(va);
  va->scrollViewDidScrollToTop(va);
  // Scrolling to the top has no slot of its own here and arrives through the end-drag slot with 0.
  EXPECT_EQ((std::vector<std::string>{"scroll", "end-drag 0"}), calls());
  // After the widget goes, a late call finds nothing.
  plat::Ref<ContainerView> late(va);
  destroy_widget(a);
  calls().clear();
  late->scrollViewDidEndDecelerating(late.get());
  late->scrollViewWillBeginDragging(late.get());
  EXPECT_TRUE(calls().empty());
}

TEST_F(Container, TheKeyboardScrollsToTheTopWithoutADelegate) {
  WINDOW* w = window();
  const KX_RECT r{0, 0, 320, 400};
  WIDGET* c = create_container(1, reinterpret_cast<WIDGET*>(w), &r, 0, 1);
  const KX_RECT tall{0, 0, 320, 2000};
  create_widget(0, c, &tall, 1, 0, WIDGET_TYPE_PLAIN);
  const KX_POINT down{0, 500};
  set_container_content_offset(c, &down, 0);
  plat::NotificationCenter::default_center().post(plat::kKeyboardDidShowNotification, nullptr);
  frames(20);
  EXPECT_EQ(500, offset(c).y);  // not registered: no reaction
  container_register_keyboard_notify(c);
  plat::NotificationCenter::default_center().post(plat::kKeyboardDidShowNotification, nullptr);
  frames(20);
  EXPECT_EQ(0, offset(c).y);
  destroy_widget(c);  // the observer goes with the view
  // Posting after the destruction is the check itself: an observer left behind would be called for
  // a view that no longer exists.
  plat::NotificationCenter::default_center().post(plat::kKeyboardDidHideNotification, nullptr);
  frames(2);
}

TEST_F(Container, SwipesFromAWidgetViewFollowTheThresholds) {
  WINDOW* w = window();
  const KX_RECT r{0, 0, 320, 480};
  WIDGET* plain = create_widget(0, reinterpret_cast<WIDGET*>(w), &r, 1, 0, WIDGET_TYPE_PLAIN);
  for (int id : {EVENT_LBUTTON_DOWN, EVENT_LBUTTON_UP}) connect_event(plain, id, nullptr, note_mouse, 0);
  struct Case {
    float dx, dy;
    // One axis has to be long while the other stays short. The cases place the limit between 19,
    // which still counts as short, and 25, which counts as long. With 25 and 30 both are long,
    // with 10 and 10 neither is, and nothing is posted. A positive dy gives EVENT_SWIPE_UP, a
    // negative one EVENT_SWIPE_DOWN.
    int posted;  // 0: none
  } cases[] = {{25, 10, EVENT_SWIPE_RIGHT}, {-25, 10, EVENT_SWIPE_LEFT}, {25, 30, 0},
               {19, 25, EVENT_SWIPE_UP},    {0, -25, EVENT_SWIPE_DOWN},  {10, 10, 0}};
  for (const Case& k : cases) {
    calls().clear();
    // Empties the queue first, so that queued() shows only what this finger movement posted.
    drain();
    finger({100, 200}, {k.dx, k.dy}, 1, 10);
    // Press and release reach the widget in every case, whether or not a swipe is posted as well.
    EXPECT_EQ((std::vector<std::string>{"mouse 513", "mouse 514"}), calls()) << k.dx << "," << k.dy;
    const std::vector<int> want = k.posted ? std::vector<int>{k.posted} : std::vector<int>{};
    EXPECT_EQ(want, queued()) << k.dx << "," << k.dy;
  }
}

TEST_F(Container, ASecondTapSendsNoPressAndADoubleTapForTheRelease) {
  WINDOW* w = window();
  const KX_RECT r{0, 0, 320, 480};
  WIDGET* plain = create_widget(0, reinterpret_cast<WIDGET*>(w), &r, 1, 0, WIDGET_TYPE_PLAIN);
  for (int id : {EVENT_LBUTTON_DOWN, EVENT_LBUTTON_UP, EVENT_LBUTTON_DBLCLK})
    connect_event(plain, id, nullptr, note_mouse, 0);
  plat::InputHarness().double_tap({100, 100});
  // Four touches give three events: 513 and 514 for the first tap, nothing for the second press,
  // and 515 in place of the second release.
  EXPECT_EQ((std::vector<std::string>{"mouse 513", "mouse 514", "mouse 515"}), calls());
}

// With a launched delegate the root view controller knows the edited field.
class ContainerKeyboard : public kxtest::DelegateTest {};

// A field out of view comes to the top (one in view stays put: the edit
// tests).
TEST_F(ContainerKeyboard, TheEditedFieldsTopGoesToTheTopAndBackWhenEditingEnds) {
  launch();
  WINDOW* w = window();
  const KX_RECT r{0, 0, 320, 400};
  WIDGET* c = create_container(1, reinterpret_cast<WIDGET*>(w), &r, 0, 1);
  const KX_RECT field{10, 450, 300, 490};
  WIDGET* edit = create_widget(0, c, &field, 1, 0, WIDGET_TYPE_PLAIN);
  const KX_RECT tall{0, 0, 320, 2000};
  // Makes the content tall enough: with the field alone it would end at 490, and a view 400 high
  // could not scroll as far as 450.
  create_widget(0, c, &tall, 1, 0, WIDGET_TYPE_PLAIN);
  container_register_keyboard_notify(c);
  ViewController* controller = d_->controller();
  int dummy = 0;
  // Has to come before the notification, since the controller must already know the field's
  // rectangle when the container reacts. The dummy only lends its address as the field's identity.
  controller->textFieldDidBeginEditing(&dummy, edit);
  plat::NotificationCenter::default_center().post(plat::kKeyboardDidShowNotification, &dummy);
  // Twenty steps of 17 ms move the manual clock by 340 ms, time for the animated scroll to finish.
  for (int i = 0; i < 20; ++i) {
    kx_clock_advance(17);
    loop().run_once(0);
  }
  KX_POINT o{};
  get_container_content_offset(c, &o);
  EXPECT_EQ(0, o.x);
  EXPECT_EQ(450, o.y);
  // Ending the edit sets the remembered top back to 0, so the hide notification that follows
  // scrolls to 0.
  controller->textFieldDidEndEditing(&dummy);
  plat::NotificationCenter::default_center().post(plat::kKeyboardDidHideNotification, &dummy);
  for (int i = 0; i < 20; ++i) {
    kx_clock_advance(17);
    loop().run_once(0);
  }
  get_container_content_offset(c, &o);
  EXPECT_EQ(0, o.y);
  destroy_widget(reinterpret_cast<WIDGET*>(w));
}

}  // namespace
