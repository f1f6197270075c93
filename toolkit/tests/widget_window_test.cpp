/*
 * Exercises the widget toolkit through its public calls: starting and stopping, the widget tree
 * and its geometry, mouse, keyboard and focus handling, window activation and stacking, sending
 * across threads, and painting to device pixels. The Toolkit fixture supplies a started toolkit
 * and short helpers for making windows and children and sending mouse events. Handlers append to
 * one static list, cleared in SetUp, and tests compare it whole, so order and repetition count.
 * Posted events need a pump before their effects can be checked. Most tests destroy their windows
 * themselves at the end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "platform/compositor.h"
#include "testing/support/wait.h"
#include "toolkit/canvas/canvas.h"
#include "toolkit/screen/screen.h"
#include "toolkit/tests/eui_fixture.h"

namespace widget_window_test {

// One delivered event. The value is the event parameter reinterpreted as a number, or 0 when
// record_id_only stored it.
struct Seen {
  WIDGET* widget;
  int id;
  intptr_t value;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen>& seen() {
  static std::vector<Seen> v;
  return v;
}

// Keeps the parameter as a number, for events that carry a small value in the pointer itself: the
// activation state, the character or the selection state.
int record(WIDGET* w, int id, void* param, int*) {
  seen().push_back({w, id, reinterpret_cast<intptr_t>(param)});
  return 1;
}

// For events whose parameter is of no interest or may be an address, which no expected list could
// spell out.
int record_id_only(WIDGET* w, int id, void*, int*) {
  seen().push_back({w, id, 0});
  return 1;
}

class Toolkit : public kxtest::EuiTest {
 protected:
  void SetUp() override {
    EuiTest::SetUp();
    seen().clear();
  }
  // Windows are created shown, so a new one may become active at once. Tests that depend on the
  // active window set it explicitly afterwards.
  WINDOW* window(int flags = 0, KX_RECT r = {0, 0, 320, 480}) { return create_window(1, &r, 1, flags); }
  WIDGET* child(WIDGET* parent, KX_RECT r = {0, 0, 100, 40}, int type = WIDGET_TYPE_PLAIN, int id = 0) {
    return create_widget(id, parent, &r, 1, 0, type);
  }
  // The event is handed over to send_event; the caller must not destroy it.
  int send_mouse(WIDGET* w, int id, int x, int y) { return send_event(create_mouse_event(w, id, 0, x, y)); }
};

TEST_F(Toolkit, StartAndScreen) {
  KX_SIZE size{};
  EXPECT_EQ(0, get_screen_size(&size));
  EXPECT_EQ(320, size.x);
  EXPECT_EQ(480, size.y);
  KX_SIZE pixels{};
  // The screen is 320 x 480 points, its canvas 640 x 960 pixels: widget sizes are in points,
  // canvas sizes in pixels, with a factor of 2 between them here.
  get_canvas_size(get_screen_canvas(), &pixels);
  EXPECT_EQ(640, pixels.x);
  EXPECT_EQ(960, pixels.y);
  EXPECT_EQ(2, get_display_x_scale());
  EXPECT_EQ(1, get_module_use_entity_window());
  EXPECT_EQ(&delegate_, get_module_custom_data(nullptr));
}

// Uses TEST and not the fixture, so no toolkit is started. Here 1 means refusal for most calls,
// but the display scale of 1 is a usable default and stopping what never started answers 0.
TEST(ToolkitOff, AnswersBeforeStart) {
  EXPECT_EQ(1, get_display_x_scale());
  EXPECT_EQ(1, set_eui_use_entity_window(nullptr));
  EXPECT_EQ(1, set_eui_display_scale(nullptr, 2, 2));
  EXPECT_EQ(0, uninit_eui(nullptr));
  KX_SIZE s{};
  EXPECT_EQ(1, get_screen_size(&s));
  EXPECT_EQ(1, post_event(nullptr));
}

TEST_F(Toolkit, ChildrenInZOrder) {
  WINDOW* w = window();
  WIDGET* a = child(&w->widget, {0, 0, 10, 10}, WIDGET_TYPE_PLAIN, 1);
  WIDGET* five = child(&w->widget, {0, 0, 10, 10}, WIDGET_TYPE_PLAIN, 2);
  // The place in the list is chosen on insertion, so the widget is taken out, given its new order
  // and put back. set_widget_zorder below moves a widget already in the list.
  remove_sub_widget(&w->widget, five);
  five->zorder = 5;
  insert_sub_widget(&w->widget, five);
  WIDGET* c = child(&w->widget, {0, 0, 10, 10}, WIDGET_TYPE_PLAIN, 3);
  auto order = [&] {
    std::vector<int> ids;
    for (t_list_node* n = get_first_sub_widget(&w->widget); n != get_end_sub_widget(&w->widget); n = n->_nxt_node)
      ids.push_back(static_cast<WIDGET*>(n->_data)->id);
    return ids;
  };
  // Higher orders come first and equal ones keep their insertion order: widget 2 has order 5,
  // while 1 and 3 share the default. Once widget 1 gets 7 it moves ahead of 2.
  EXPECT_EQ((std::vector<int>{2, 1, 3}), order());
  set_widget_zorder(a, 7);
  EXPECT_EQ((std::vector<int>{1, 2, 3}), order());
  EXPECT_EQ(c, get_sub_widget_by_id(&w->widget, 3));
  WIDGET* grandchild = child(c, {0, 0, 5, 5}, WIDGET_TYPE_PLAIN, 9);
  // The search covers direct children only; the grandchild is found through its own parent.
  EXPECT_EQ(nullptr, get_sub_widget_by_id(&w->widget, 9));
  EXPECT_EQ(grandchild, get_sub_widget_by_id(c, 9));
  EXPECT_EQ(3, get_sub_widget_count(&w->widget));
  destroy_window(w);
}

TEST_F(Toolkit, ConstructionDefaultsAndGeometry) {
  WINDOW* w = window();
  WIDGET* c = child(&w->widget, {10, 20, 110, 70});
  EXPECT_TRUE(is_widget_valid(c));
  EXPECT_EQ(0xFF000000u, c->color);
  EXPECT_EQ(0xFFFFFFFFu, c->background_color);
  EXPECT_EQ(1, c->can_focus);
  EXPECT_EQ(0, c->can_drag);
  EXPECT_EQ(&w->widget, get_owner_window(c));
  ASSERT_NE(nullptr, c->canvas);
  KX_SIZE cs{};
  get_canvas_size(c->canvas, &cs);
  // 100 x 50 points at scale 2.
  EXPECT_EQ(200, cs.x);
  EXPECT_EQ(100, cs.y);
  // A fractional frame truncates: (10.7, 20.3, 100.5 wide, 50.2 high).
  static_cast<plat::View*>(c->view)->set_frame({10.7f, 20.3f, 100.5f, 50.2f});
  KX_RECT r{};
  get_widget_view_rect(c->view, &r);
  EXPECT_EQ(10, r.left);
  EXPECT_EQ(20, r.top);
  // Position and size are truncated separately and then added: 10 + 100 = 110. Truncating the sum
  // 10.7 + 100.5 would give 111.
  EXPECT_EQ(110, r.right);
  EXPECT_EQ(70, r.bottom);
  EXPECT_EQ(1, w->widget.real_window);
  int x = 15, y = 25;
  screen_xy_to_widget(c, &x, &y);
  EXPECT_EQ(5, x);
  EXPECT_EQ(5, y);
  // The rectangle a parent controls is refused; a size equal to the current
  // one changes nothing and sends nothing.
  connect_event(c, EVENT_SIZE, nullptr, record_id_only, 0);
  c->attributes |= WIDGET_LAYOUT_BY_PARENT;
  const KX_RECT moved{0, 0, 5, 5};
  set_widget_rect(c, &moved);
  EXPECT_EQ(10, c->position.x);
  // The layout bits must go before the size calls, which are meant to test the size comparison and
  // not the refusal by the parent.
  c->attributes &= ~WIDGET_LAYOUT_MASK;
  KX_SIZE same{};
  get_widget_size(c, &same);
  // Returns 0 for an unchanged size and 1 for a change. The single EVENT_SIZE expected below
  // belongs to the second call.
  EXPECT_EQ(0, set_widget_size(c, &same));
  const KX_SIZE bigger{same.x + 10, same.y};
  EXPECT_EQ(1, set_widget_size(c, &bigger));
  EXPECT_EQ((std::vector<Seen>{{c, EVENT_SIZE, 0}}), seen());
  destroy_window(w);
  EXPECT_FALSE(is_widget_valid(c));
  // Destroying the window took its child along, so a further destroy of that child is refused with
  // 1.
  EXPECT_EQ(1, destroy_widget(c));
}

// The distance is measured from the press at 0. At 30 the widget only tracks the movement; at 31
// the drag begins, and the click that the release would otherwise give is suppressed.
TEST_F(Toolkit, DragStartsBeyondTheDistanceOnly) {
  WINDOW* w = window();
  WIDGET* c = child(&w->widget);
  set_widget_can_drag(c, 1);
  send_mouse(c, EVENT_LBUTTON_DOWN, 0, 0);
  EXPECT_EQ(c, get_capture_widget());
  send_mouse(c, EVENT_DRAG, 30, 0);
  EXPECT_EQ(0, c->dragging);
  EXPECT_EQ(1, c->drag_tracking);
  send_mouse(c, EVENT_DRAG, 31, 0);
  EXPECT_EQ(1, c->dragging);
  EXPECT_EQ(1, c->click_suppressed);
  // A move at the capture widget arrives as a drag.
  connect_event(c, EVENT_DRAG, nullptr, record_id_only, 0);
  send_mouse(c, EVENT_MOUSE_MOVE, 40, 0);
  EXPECT_EQ((std::vector<Seen>{{c, EVENT_DRAG, 0}}), seen());
  // Without can-drag the default handler stops the walk.
  seen().clear();
  set_widget_can_drag(c, 0);
  send_mouse(c, EVENT_DRAG, 50, 0);
  EXPECT_TRUE(seen().empty());
  destroy_window(w);
}

TEST_F(Toolkit, ReleaseInsideFollowsUpWithAClickUnlessSuppressed) {
  WINDOW* w = window();
  WIDGET* c = child(&w->widget);
  // Translates and dispatches by hand, because the follow-up is written into the event's parameter
  // during dispatch and must be read before the event is destroyed. Here the test keeps ownership,
  // unlike with send_event. The pressed attribute must be set after the press and gone after the
  // release, wherever the release falls.
  auto release_follow_up = [&](int down, int up, int x) {
    send_mouse(c, down, 5, 5);
    EXPECT_TRUE(c->attributes & WIDGET_ATTR_PRESSED);
    EVENT* e = create_mouse_event(c, up, 0, x, 5);
    translate_event(get_module_event_translator(), e);
    dispatch_event(get_module_event_dispatcher(), e);
    const int follow = static_cast<MOUSE_PARAM*>(e->param)->follow_up;
    destroy_event(e);
    EXPECT_FALSE(c->attributes & WIDGET_ATTR_PRESSED);
    return follow;
  };
  EXPECT_EQ(EVENT_LCLICK, release_follow_up(EVENT_LBUTTON_DOWN, EVENT_LBUTTON_UP, 100));  // edge included
  EXPECT_EQ(EVENT_RCLICK, release_follow_up(EVENT_RBUTTON_DOWN, EVENT_RBUTTON_UP, 50));
  // The child is 100 wide, so 101 is the first position outside it, and a release there gives no
  // click.
  EXPECT_EQ(0, release_follow_up(EVENT_LBUTTON_DOWN, EVENT_LBUTTON_UP, 101));
  // A long touch suppresses the next click. The press that follows does not lift this; the release
  // uses it up, so the second press and release click again.
  send_mouse(c, EVENT_LONG_TOUCH, 5, 5);
  EXPECT_EQ(0, release_follow_up(EVENT_LBUTTON_DOWN, EVENT_LBUTTON_UP, 5));
  EXPECT_EQ(EVENT_LCLICK, release_follow_up(EVENT_LBUTTON_DOWN, EVENT_LBUTTON_UP, 5));
  destroy_window(w);
}

TEST_F(Toolkit, CaptureHolderHearsCaptureLostThenDestroy) {
  WINDOW* w = window();
  WIDGET* c = child(&w->widget);
  WIDGET* sibling = child(&w->widget);
  connect_event(c, EVENT_CAPTURE_LOST, nullptr, record_id_only, 0);
  connect_event(c, EVENT_DESTROY, nullptr, record_id_only, 0);
  send_mouse(c, EVENT_LBUTTON_DOWN, 1, 1);
  ASSERT_EQ(c, get_capture_widget());
  // Focus moves to the sibling while c keeps the capture, which shows that the two are held
  // separately.
  set_widget_focus(sibling);
  EXPECT_EQ(sibling, get_window_focus_widget(w));
  destroy_widget(c);
  // The order matters: the holder hears that it lost the capture while it still exists, and only
  // then that it is being destroyed.
  EXPECT_EQ((std::vector<Seen>{{c, EVENT_CAPTURE_LOST, 0}, {c, EVENT_DESTROY, 0}}), seen());
  EXPECT_EQ(nullptr, get_capture_widget());
  // A focused child hands the focus to its parent when it goes.
  destroy_widget(sibling);
  EXPECT_EQ(&w->widget, get_window_focus_widget(w));
  destroy_window(w);
}

TEST_F(Toolkit, ActivatingBSendsEachWindowTwoActivationEvents) {
  WINDOW* a = window();
  WINDOW* b = window();
  // b was created last, so a is made active first, before the handlers are connected. That keeps
  // this step out of the list.
  set_window_active(a, 1);
  connect_event(&a->widget, EVENT_ACTIVATE, nullptr, record, 0);
  connect_event(&b->widget, EVENT_ACTIVATE, nullptr, record, 0);
  set_window_active(b, 1);
  // 6 is EVENT_ACTIVATE, with 0 for losing and 1 for gaining activation. The old window hears both
  // of its events before the new one hears anything.
  EXPECT_EQ((std::vector<Seen>{{&a->widget, 6, 0}, {&a->widget, 6, 0}, {&b->widget, 6, 1}, {&b->widget, 6, 1}}),
            seen());
  EXPECT_EQ(b, get_module_window_manager()->active_window);
  // A first press on a widget of the active window activates it once more.
  WIDGET* inside = child(&b->widget);
  seen().clear();
  send_mouse(inside, EVENT_LBUTTON_DOWN, 1, 1);
  EXPECT_EQ((std::vector<Seen>{{&b->widget, 6, 1}}), seen());
  // Hiding the active window hands activation to the one below it.
  seen().clear();
  show_window(b, 0);
  EXPECT_EQ(a, get_module_window_manager()->active_window);
  // A window that can never be active stores and sends nothing.
  WINDOW* passive = window(WINDOW_FLAG_NO_ACTIVATE);
  connect_event(&passive->widget, EVENT_ACTIVATE, nullptr, record, 0);
  seen().clear();
  set_window_active(passive, 1);
  EXPECT_TRUE(seen().empty());
  EXPECT_EQ(0, passive->active);
  destroy_window(passive);
  destroy_window(b);
  destroy_window(a);
}

TEST_F(Toolkit, BottomWindowsStartInFrontAndMoveToTheEndWhenActive) {
  WINDOW* plain = window();
  WINDOW* bottom = window(WINDOW_FLAG_BOTTOM);
  // Despite its name the flag pins the window to the end of the list, which is the front: it gets
  // a z-order of its own and stays behind no plain window.
  EXPECT_EQ(WINDOW_BOTTOM_ZORDER, bottom->widget.zorder);
  WINDOW_MANAGER* m = get_module_window_manager();
  // list_end is a sentinel and holds no window; the node before it is the last entry.
  auto last = [&] { return static_cast<WINDOW*>(list_end(&m->windows)->_pre_node->_data); };
  EXPECT_EQ(bottom, last());  // shown, hence activated
  set_window_active(plain, 1);
  EXPECT_NE(plain, last());  // kept below the bottom-pinned window that follows it
  destroy_window(bottom);
  destroy_window(plain);
}

TEST_F(Toolkit, ModalWindowsDisableTheOthers) {
  WINDOW* main = window();
  WINDOW* m1 = window();
  // The helper creates windows shown, so the ones to be opened as modal are hidden first.
  show_window(m1, 0);
  WINDOW* m2 = window();
  show_window(m2, 0);
  show_modal_window(m1, 0);
  EXPECT_EQ(0, is_window_enable(main));
  EXPECT_EQ(1, is_window_enable(m1));
  // Modal windows nest. The second disables the first, which had disabled main. Closing the second
  // gives back the first alone, and main stays disabled until the first closes too.
  show_modal_window(m2, 0);
  EXPECT_EQ(0, is_window_enable(m1));
  EXPECT_EQ(1, is_window_enable(m2));
  EXPECT_EQ(m2, get_keyboard_input_window(get_module_window_manager()));
  close_window(m2);
  EXPECT_EQ(1, is_window_enable(m1));
  EXPECT_EQ(0, is_window_enable(main));
  close_window(m1);
  EXPECT_EQ(1, is_window_enable(main));
  EXPECT_EQ(1, is_window_enable(m1));
  destroy_window(m2);
  destroy_window(m1);
  destroy_window(main);
}

TEST_F(Toolkit, TabWrapsAroundTheWindow) {
  WINDOW* w = window();
  WIDGET* first = child(&w->widget, {0, 0, 10, 10}, WIDGET_TYPE_PLAIN, 1);
  child(&w->widget, {0, 20, 10, 30}, WIDGET_TYPE_PLAIN, 2);
  WIDGET* last = child(&w->widget, {0, 40, 10, 50}, WIDGET_TYPE_PLAIN, 3);
  set_widget_focus(last);
  // 9 is the tab key. The event is addressed to the window, but the step starts from its focused
  // widget: from the last child it wraps to the first, and the back-tab below returns across the
  // same edge.
  send_event(create_keyboard_event(&w->widget, EVENT_KEY_DOWN, 9, 0));
  EXPECT_EQ(first, get_window_focus_widget(w));
  send_event(create_keyboard_event(&w->widget, EVENT_KEY_DOWN, 9, 2));  // back-tab
  EXPECT_EQ(last, get_window_focus_widget(w));
  // F4 with function keys 8 or 4 closes; a key up of it does nothing.
  connect_event(&w->widget, EVENT_CLOSE, nullptr, record_id_only, 0);
  send_event(create_keyboard_event(&w->widget, EVENT_KEY_UP, 115, 8));
  send_event(create_keyboard_event(&w->widget, EVENT_KEY_OTHER, 115, 4));
  EXPECT_EQ((std::vector<Seen>{{&w->widget, EVENT_CLOSE, 0}}), seen());
  destroy_window(w);
}

TEST_F(Toolkit, CharacterEventsAfterKeyDown) {
  WINDOW* w = window();
  WIDGET* edit = child(&w->widget);
  edit->attributes |= WIDGET_ATTR_WANTS_CHAR;
  set_widget_focus(edit);
  // Empties the queue of anything left by the creation and the focus change before the handler is
  // connected, so that the list holds the results of the three key events alone.
  pump();
  connect_event(edit, EVENT_CHAR, nullptr, record, 0);
  // Only this plain key down gives a character. The same key with function key 8 and the key up
  // give none.
  send_event(create_keyboard_event(&w->widget, EVENT_KEY_DOWN, 65, 0));
  send_event(create_keyboard_event(&w->widget, EVENT_KEY_DOWN, 65, 8));
  send_event(create_keyboard_event(&w->widget, EVENT_KEY_UP, 65, 0));
  // The character does not have to arrive during send_event, so the queue is run before the check.
  pump();
  EXPECT_EQ((std::vector<Seen>{{edit, EVENT_CHAR, 65}}), seen());
  destroy_window(w);
}

TEST_F(Toolkit, AButtonTypedWidgetIsNoWindow) {
  WINDOW* w = window();
  WIDGET* button = child(&w->widget, {0, 0, 80, 30}, WIDGET_TYPE_WINDOW);
  WIDGET* inside = child(button, {0, 0, 10, 10});
  // widget_is_window goes by the type and says yes, while as_window returns null, since this
  // widget was made by create_widget and is no WINDOW. Code that needs the structure must ask
  // as_window.
  EXPECT_EQ(1, widget_is_window(button));
  EXPECT_EQ(nullptr, as_window(button));
  EXPECT_EQ(&w->widget, get_owner_window(inside));
  EXPECT_EQ(&w->widget, get_owner_window(button));
  EXPECT_TRUE(pthread_equal(pthread_self(), get_widget_thread_id(inside)));
  // Press and focus handling both need the owning window. They must pass the button by and reach
  // w; reading the button as a WINDOW would run past its memory.
  send_mouse(inside, EVENT_LBUTTON_DOWN, 1, 1);
  send_mouse(button, EVENT_LBUTTON_DOWN, 1, 1);
  set_widget_focus(inside);
  EXPECT_EQ(inside, get_window_focus_widget(w));
  destroy_window(w);
}

TEST_F(Toolkit, SendFromAnotherThreadWaitsForTheUiThread) {
  WINDOW* w = window();
  WIDGET* c = child(&w->widget);
  connect_event(c, 2000, nullptr, [](WIDGET*, int, void*, int*) { return 0; }, 0);
  // Clears earlier events, so that the single one taken by pump_one below is the worker's.
  pump();
  std::atomic<int> result{-1};
  std::thread worker([&] { result = send_event(create_event(c, 2000, nullptr, nullptr)); });
  // The worker blocks in send_event until this thread runs its event. Joining before pumping would
  // deadlock, so the join comes after.
  ASSERT_TRUE(kxtest::wait_until([&] { return pump_one(); }));
  worker.join();
  EXPECT_EQ(0, result.load());
  // A refused post: destroyed once, 1, no wait.
  delegate_.refuse = true;
  std::thread refused([&] { result = send_event(create_event(c, 2000, nullptr, nullptr)); });
  // Nothing is pumped here. If a refused send still waited for its event, this join would never
  // return.
  refused.join();
  EXPECT_EQ(1, result.load());
  EXPECT_EQ(1, post_event(create_event(c, 2000, nullptr, nullptr)) == 1 ? 1 : 0);
  delegate_.refuse = false;
  // smart_send without a target posts.
  EVENT* untargeted = create_event(nullptr, 2001, nullptr, nullptr);
  EXPECT_EQ(0, smart_send_event(untargeted));
  // Unlike smart_send_event, a plain send has no fallback for a missing target and answers 1.
  EXPECT_EQ(1, send_event(create_event(nullptr, 2001, nullptr, nullptr)));
  destroy_window(w);
}

TEST_F(Toolkit, SelectionReachesEveryDescendant) {
  WINDOW* w = window();
  WIDGET* c = child(&w->widget);
  WIDGET* g = child(c, {0, 0, 5, 5});
  connect_event(c, EVENT_SELECT, nullptr, record, 0);
  connect_event(g, EVENT_SELECT, nullptr, record, 0);
  select_widget(c, 1);
  // The parent hears it first, then its descendants, with the same state of 1, though only c was
  // named in the call.
  EXPECT_EQ((std::vector<Seen>{{c, EVENT_SELECT, 1}, {g, EVENT_SELECT, 1}}), seen());
  EXPECT_EQ(1, is_widget_select(g));
  destroy_window(w);
}

// 400 points need 800 pixels, more than the 640 of the screen canvas. Rendering therefore switches
// the widget to a canvas of its own, which stays in use until it is given up explicitly.
TEST_F(Toolkit, AWidgetWiderThanTheScreenPaintsOnItsOwnCanvas) {
  WINDOW* w = window();
  WIDGET* wide = child(&w->widget, {0, 0, 400, 40});
  KX_SIZE size{};
  get_canvas_size(wide->canvas, &size);
  EXPECT_EQ(640, size.x);  // cut from the screen canvas
  KX_RECT dirty{0, 0, 400, 40};
  EXPECT_EQ(0, render_widget(wide, &dirty));
  EXPECT_EQ(1, is_widget_use_extend_canvas(wide));
  get_canvas_size(wide->canvas, &size);
  EXPECT_EQ(800, size.x);
  EXPECT_EQ(80, size.y);
  // The default paint handler filled it grey, over the cleared client area.
  EXPECT_EQ(0xFFE7E7E7u, get_bitmap_pixel(wide->canvas->bitmap, 799, 79));
  widget_unuse_extend_canvas(wide);
  EXPECT_EQ(0, is_widget_use_extend_canvas(wide));
  get_canvas_size(wide->canvas, &size);
  EXPECT_EQ(640, size.x);
  // Without any painter nothing was drawn.
  set_widget_render_handler(wide, nullptr);
  EXPECT_EQ(1, render_widget(wide, &dirty));
  destroy_window(w);
}

TEST_F(Toolkit, AWindowDestroyedAsAWidgetLeavesNoTrace) {
  WINDOW* a = window();
  WINDOW* b = window();
  WINDOW* tip = window(0, {0, 0, 10, 10});
  show_tooltip_window(tip, b);
  EXPECT_EQ(b, get_module_window_manager()->active_window);
  // Goes through the embedded widget and not destroy_window. The window's own ties must be undone
  // all the same: the tooltip's owner pointer, the activation and the entry in the manager's list.
  destroy_widget(&b->widget);
  EXPECT_EQ(nullptr, tip->owner);
  EXPECT_EQ(a, get_module_window_manager()->active_window);
  WINDOW_MANAGER* m = get_module_window_manager();
  for (t_list_node* n = list_begin(&m->windows); n != list_end(&m->windows); n = n->_nxt_node)
    EXPECT_NE(static_cast<void*>(b), n->_data);
  destroy_window(tip);
  destroy_window(a);
}

TEST_F(Toolkit, InternalIdsStartAtOne) {
  WINDOW* w = window();
  EXPECT_EQ(1, w->widget.internal_id);
  WIDGET* c = child(&w->widget);
  // The window took 1, so the first child gets 2. Destroying that child does not free its number,
  // and the next one gets 3.
  EXPECT_EQ(2, c->internal_id);
  destroy_widget(c);
  WIDGET* d = child(&w->widget);
  EXPECT_EQ(3, d->internal_id);  // never reused
  destroy_window(w);
}

TEST_F(Toolkit, TooltipsLeaveTheListAndComeBackAsWindows) {
  WINDOW* owner = window();
  WINDOW* tip = window(0, {10, 10, 60, 30});
  WIDGET* button = child(&owner->widget);
  WINDOW_MANAGER* m = get_module_window_manager();
  // Walks the manager's window list up to its end sentinel. A tooltip is kept out of this list
  // while it is shown and returns when it closes.
  auto listed = [&](WINDOW* w) {
    for (t_list_node* n = list_begin(&m->windows); n != list_end(&m->windows); n = n->_nxt_node)
      if (n->_data == w) return true;
    return false;
  };
  EXPECT_EQ(0, show_tooltip_window(tip, owner));
  EXPECT_EQ(WIDGET_TYPE_TOOLTIP, tip->widget.type);
  EXPECT_EQ(tip, get_window_tooltip(owner));
  EXPECT_EQ(owner, get_window_owner(tip));
  EXPECT_FALSE(listed(tip));
  // A press on the owner's widget closes the tooltip and suppresses the click.
  send_mouse(button, EVENT_LBUTTON_DOWN, 1, 1);
  EXPECT_EQ(nullptr, get_window_tooltip(owner));
  EXPECT_EQ(WIDGET_TYPE_WINDOW, tip->widget.type);
  EXPECT_TRUE(listed(tip));
  EXPECT_EQ(1, button->click_suppressed);
  destroy_window(tip);
  destroy_window(owner);
}

TEST_F(Toolkit, HidingAWindowRepaintsWhatItCovered) {
  WINDOW* below = window();
  WINDOW* above = window(0, {20, 30, 120, 80});
  plat::Framebuffer fb;
  fb.reset(640, 960, 0xFF000000u);
  // New windows start with everything to be drawn. Without this frame the lower view would already
  // be dirty and the check after hiding would prove nothing.
  plat::compose_tree(delegate_.root, 2, fb);  // everything drawn: nothing dirty
  auto* view = static_cast<plat::View*>(below->widget.view);
  ASSERT_FALSE(view->needs_display());
  show_window(above, 0);
  ASSERT_TRUE(view->needs_display());
  // The hidden window spanned (20, 30) to (120, 80), hence 100 x 50. The lower window starts at
  // (0, 0), so its own coordinates match those of the screen.
  const plat::Rect dirty = view->dirty_rect();
  EXPECT_EQ(20, dirty.x);
  EXPECT_EQ(30, dirty.y);
  EXPECT_EQ(100, dirty.width);
  EXPECT_EQ(50, dirty.height);
  destroy_window(above);
  destroy_window(below);
}

// Destroying one window from another's destroy handler while the toolkit
// stops: the walk goes on with windows still alive.
WINDOW* g_other = nullptr;

TEST_F(Toolkit, StopSurvivesHandlersThatDestroyWindows) {
  WINDOW* a = window();
  g_other = window();
  WINDOW* third = window();
  WIDGET* c = child(&third->widget);
  connect_event(c, EVENT_DESTROY, nullptr, record_id_only, 0);
  connect_event(&a->widget, EVENT_DESTROY, nullptr, [](WIDGET*, int, void*, int*) {
    destroy_window(g_other);
    return 1;
  }, 0);
  EXPECT_EQ(0, uninit_eui(instance_));
  // The toolkit is already stopped; clearing the pointer keeps the fixture from using the old
  // instance again.
  instance_ = nullptr;
  EXPECT_EQ(nullptr, _module);
  // Widgets hear their destroy event while the dispatcher still runs.
  EXPECT_EQ((std::vector<Seen>{{c, EVENT_DESTROY, 0}}), seen());
}

// The count leaves out the root. Node a has two children, so removing it takes off three of the
// four nodes, and adding it back under lone restores all three.
TEST_F(Toolkit, MtreeCountsSubtrees) {
  EUI_MTREE tree{};
  ASSERT_EQ(0, eui_mtree_init(&tree));
  int data[4] = {};
  EUI_MTREE_NODE* a = eui_mtree_addchild(&tree, tree.root, eui_mtree_create_node(&data[0]));
  EUI_MTREE_NODE* b = eui_mtree_addchild(&tree, a, eui_mtree_create_node(&data[1]));
  eui_mtree_addchild(&tree, a, eui_mtree_create_node(&data[2]));
  EUI_MTREE_NODE* lone = eui_mtree_addchild(&tree, tree.root, eui_mtree_create_node(&data[3]));
  EXPECT_EQ(4, tree.count);
  // The root cannot be removed: the call answers 1 and the count stays as it was.
  EXPECT_EQ(1, eui_mtree_remove(&tree, tree.root));
  EXPECT_EQ(4, tree.count);
  EXPECT_EQ(0, eui_mtree_remove(&tree, a));
  EXPECT_EQ(1, tree.count);
  // Removal detaches the subtree without breaking it up: b still hangs below a, which is now the
  // top of its own tree.
  EXPECT_EQ(a, eui_mtree_root(b));
  EXPECT_EQ(lone, eui_mtree_firstsub(tree.root));
  eui_mtree_addchild(&tree, lone, a);
  EXPECT_EQ(4, tree.count);
  // Hands back the previous data pointer and stores the new one. The data here lies on the stack
  // and was never the tree's to free.
  EXPECT_EQ(&data[0], eui_mtree_set_data(a, nullptr));
  EXPECT_EQ(tree.root, eui_mtree_root(b));
  eui_mtree_uninit(&tree);
  EXPECT_EQ(nullptr, tree.root);
}

// A widget painting a 2 x 2-point checker: at scale 2 each square is exactly
// 4 x 4 device pixels of the composed screen.
int checker(WIDGET*, CANVAS* canvas, KX_RECT*) {
  const KX_RECT squares[] = {{0, 0, 2, 2}, {2, 2, 4, 4}};
  for (const KX_RECT& r : squares) fill_canvas(canvas, 0xFF000000u, &r);
  const KX_RECT others[] = {{2, 0, 4, 2}, {0, 2, 2, 4}};
  for (const KX_RECT& r : others) fill_canvas(canvas, 0xFFFFFFFFu, &r);
  return 0;
}

TEST_F(Toolkit, CheckerComposesToExactDevicePixels) {
  WINDOW* w = window();
  set_widget_render_handler(&w->widget, [](WIDGET* self, CANVAS* c, KX_RECT*) {
    KX_RECT all{};
    get_widget_client_rect(self, &all);
    return fill_canvas(c, 0xFF0000FFu, &all);
  });
  // 4 x 4 points at (10, 20) become the pixels 20 to 27 across and 40 to 47 down.
  WIDGET* c = child(&w->widget, {10, 20, 14, 24});
  set_widget_render_handler(c, checker);
  plat::Framebuffer fb;
  fb.reset(640, 960, 0xFF000000u);
  plat::compose_tree(delegate_.root, 2, fb);
  // The loops take in a margin of 4 pixels on each side of the checker, where the window's colour
  // must be untouched, so a square drawn too large or blurred at its edge is caught.
  for (int y = 36; y < 52; ++y)
    for (int x = 16; x < 32; ++x) {
      uint32_t want = 0xFF0000FFu;
      if (x >= 20 && x < 28 && y >= 40 && y < 48) {
        // Each square is 4 pixels wide: (24, 40) gives 1 + 0, odd and light, while (24, 44) gives
        // 1 + 1, even and dark.
        const bool dark = ((x - 20) / 4 + (y - 40) / 4) % 2 == 0;
        want = dark ? 0xFF000000u : 0xFFFFFFFFu;
      }
      // ASSERT stops at the first wrong pixel and names it, where EXPECT could report up to 256.
      ASSERT_EQ(want, fb.pixel(x, y)) << x << "," << y;
    }
  destroy_window(w);
}

}  // namespace
