/*
 * Checks event records first, then the dispatcher that walks the handlers connected to a widget.
 * Tests connect handlers, and run() creates an event, dispatches it and reads back its result; the
 * handlers write to a shared log, so order can be compared as well as the result. An event's
 * result starts at 1 and stays so when no handler runs, which is why handlers that must not be
 * reached often answer 0. Some handlers change connections or widgets in the middle of the walk,
 * and reach them through globals that the test sets before dispatching.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "toolkit/tests/toolkit_fixture.h"

namespace {

class Events : public kxtest::ToolkitFloor {};

TEST_F(Events, RecordsParametersAndClasses) {
  WIDGET* w = widget();
  EVENT* e = create_mouse_event(w, EVENT_LBUTTON_UP, 1, 20, 30);
  ASSERT_TRUE(e);
  EXPECT_EQ(1, get_event_result(e));
  // The id is kept beside the pointer so that dispatch can later tell a new widget at the same
  // address from the one meant here.
  EXPECT_EQ(w->internal_id, e->target_internal_id);
  auto* m = static_cast<MOUSE_PARAM*>(get_event_param(e));
  // Set on the original so that the clone can be seen to start afresh: position and flags are
  // copied, while follow_up and handled go back to 0.
  m->follow_up = EVENT_LCLICK;
  m->handled = 1;
  EVENT* c = clone_event(e);
  auto* cm = static_cast<MOUSE_PARAM*>(get_event_param(c));
  ASSERT_NE(m, cm);
  EXPECT_EQ(20, cm->x);
  EXPECT_EQ(30, cm->y);
  EXPECT_EQ(1, cm->flags);
  EXPECT_EQ(0, cm->follow_up);
  EXPECT_EQ(0, cm->handled);
  // The keyboard clone refuses a mouse event with null instead of reading its parameter as the
  // wrong type.
  EXPECT_EQ(nullptr, clone_keyboard_event(e));
  destroy_event(c);
  EXPECT_EQ(1, set_event_param(e, nullptr, nullptr));  // has one already
  destroy_event(e);

  EVENT* k = create_keyboard_event(w, EVENT_KEY_DOWN, 65, 8);
  EVENT* kc = clone_event(k);
  EXPECT_NE(get_event_param(k), get_event_param(kc));
  EXPECT_EQ(65, static_cast<KEYBOARD_PARAM*>(get_event_param(kc))->virtual_key);
  destroy_event(k);
  destroy_event(kc);

  // Other events share their parameter without owning it.
  KX_SIZE size{3, 4};
  EVENT* s = create_size_event(EVENT_SIZE, w, &size);
  EVENT* sc = clone_event(s);
  EXPECT_EQ(get_event_param(s), get_event_param(sc));
  // The clone goes first, so that the read through s afterwards shows it did not take the shared
  // size with it.
  destroy_event(sc);
  EXPECT_EQ(4, static_cast<KX_SIZE*>(get_event_param(s))->y);
  destroy_event(s);

  // The number 7 travels in the parameter pointer itself, so there is nothing behind it to read or
  // free.
  EVENT* v = create_event(nullptr, EVENT_TIMER, event_value(7), nullptr);
  EXPECT_EQ(7, event_value_of(get_event_param(v)));
  EXPECT_EQ(0, v->target_internal_id);
  init_event_sync_object(v);
  EXPECT_NE(nullptr, get_event_sync_object(v));
  // Finishing only signals the sync object. The event can still be read and has to be destroyed by
  // its owner.
  set_event_finish(v);
  EXPECT_EQ(1, get_event_sync_object(v)->signalled);
  destroy_event(v);

  struct Case {
    // Several ids sit at the edge of a range: 530 is still type 0 and 531 falls to 6, 266 is still
    // type 1 and 267 falls to 6.
    int id, type;
  } classes[] = {{512, 0}, {530, 0}, {531, 6}, {256, 1}, {266, 1}, {267, 6}, {275, 2}, {15, 3}, {18, 4}, {2, 6}, {1057, 6}};
  for (const Case& c : classes) EXPECT_EQ(c.type, get_event_type_of_id(c.id)) << c.id;
}

// Handlers that log their calls and do what the table says.
struct Log {
  // The list is static and outlives a test, so the fixture's SetUp clears it.
  static std::vector<std::string>& calls() {
    static std::vector<std::string> v;
    return v;
  }
};

int returns_one(WIDGET*, int, void*, int*) {
  Log::calls().push_back("one");
  return 1;
}
int returns_zero(WIDGET*, int, void*, int*) {
  Log::calls().push_back("zero");
  return 0;
}
int stops(WIDGET*, int, void*, int* stop) {
  Log::calls().push_back("stop");
  *stop = 1;
  return 1;
}

class Dispatch : public kxtest::ToolkitFloor {
 protected:
  void SetUp() override {
    ToolkitFloor::SetUp();
    Log::calls().clear();
  }
  int run(WIDGET* target, int id) {
    EVENT* e = create_event(target, id, nullptr, nullptr);
    dispatch_event(dispatcher_, e);
    // Read out before the event is destroyed, since the result lives in it.
    const int result = get_event_result(e);
    destroy_event(e);
    return result;
  }
};

TEST_F(Dispatch, ConnectionOrderDuplicatesStopAndResult) {
  WIDGET* w = widget();
  connect_event(w, 100, nullptr, returns_one, 0);
  // The same handler connected twice makes two records, and both are called.
  connect_event(w, 100, nullptr, returns_one, 0);
  connect_event(w, 100, nullptr, returns_zero, 0);
  EXPECT_EQ(0, run(w, 100));
  EXPECT_EQ((std::vector<std::string>{"one", "one", "zero"}), Log::calls());

  Log::calls().clear();
  connect_event(w, 101, nullptr, returns_one, 0);
  connect_event(w, 101, nullptr, stops, 0);
  connect_event(w, 101, nullptr, returns_zero, 0);
  EXPECT_EQ(1, run(w, 101));  // the 0 came from a handler that never ran
  EXPECT_EQ((std::vector<std::string>{"one", "stop"}), Log::calls());

  // A null handler is refused with 1 and adds no record.
  EXPECT_EQ(1, connect_event(w, 100, nullptr, nullptr, 0));
  EXPECT_EQ(1, run(w, 555));  // no connections
}

TEST_F(Dispatch, DefaultsSurviveDisconnectEventButNotDisconnectWidget) {
  WIDGET* w = widget();
  WIDGET* owner = widget();
  // The last argument 1 makes this a default connection. The other two are ordinary, one without
  // an owner and one owned by another widget.
  connect_event(w, 100, nullptr, returns_one, 1);
  connect_event(w, 100, nullptr, returns_zero, 0);
  connect_event(w, 100, owner, stops, 0);
  // A null owner matches only ordinary connections made without one: returns_zero goes, while the
  // default and the owner's connection stay.
  disconnect_event(w, 100, nullptr);
  run(w, 100);
  EXPECT_EQ((std::vector<std::string>{"one", "stop"}), Log::calls());
  Log::calls().clear();
  disconnect_event(w, 100, owner);
  run(w, 100);
  EXPECT_EQ((std::vector<std::string>{"one"}), Log::calls());
  Log::calls().clear();
  // This removes the default as well, so the next run calls nothing and its result stays 1.
  disconnect_widget(w);
  EXPECT_EQ(1, run(w, 100));
  EXPECT_TRUE(Log::calls().empty());
}

// A handler given the fixture through a global, to reach the registry.
Dispatch* g_test = nullptr;
WIDGET* g_victim = nullptr;

int destroys_target(WIDGET* w, int, void*, int*) {
  Log::calls().push_back("destroy");
  g_test->forget(w);
  return 0;
}
// Removes the record that the walk would reach next and appends a new one at the end, both while
// the dispatcher is inside this call.
int disconnects_next(WIDGET* w, int id, void*, int*) {
  Log::calls().push_back("disconnect");
  disconnect_event(w, id, g_victim);
  connect_event(w, id, nullptr, returns_one, 0);
  return 1;
}
int owner_handler(WIDGET* w, int, void*, int*) {
  // Tells this handler's two connections apart: "owner" in the log would mean that the
  // disconnected record had still been called.
  Log::calls().push_back(w == g_victim ? "owner" : "target");
  return 1;
}

TEST_F(Dispatch, WalkSurvivesDestroyAndDisconnectAndSkipsStaleTargets) {
  g_test = this;
  WIDGET* w = widget();
  connect_event(w, 100, nullptr, destroys_target, 0);
  connect_event(w, 100, nullptr, returns_one, 0);
  // The 0 is kept although the target was gone when its handler returned, and the second handler
  // is not called.
  EXPECT_EQ(0, run(w, 100));
  EXPECT_EQ((std::vector<std::string>{"destroy"}), Log::calls());

  // Disconnecting the next record mid-walk: it is not called; the walk goes
  // on, and a record connected meanwhile runs too.
  Log::calls().clear();
  WIDGET* t = widget();
  g_victim = widget();
  connect_event(t, 100, nullptr, disconnects_next, 0);
  connect_event(t, 100, g_victim, owner_handler, 0);
  connect_event(t, 100, nullptr, owner_handler, 0);
  run(t, 100);
  EXPECT_EQ((std::vector<std::string>{"disconnect", "target", "one"}), Log::calls());

  // An event whose target was destroyed and whose address now belongs to a
  // new widget (a new internal id) is not delivered.
  Log::calls().clear();
  WIDGET* reused = widget();
  connect_event(reused, 100, nullptr, returns_zero, 0);
  EVENT* e = create_event(reused, 100, nullptr, nullptr);
  forget(reused);
  // Plays the reuse of an address: the same memory gets a new id and is registered again, so the
  // event matches by pointer but not by id.
  reused->internal_id = get_new_internal_id(manager_);
  regist_new_widget(manager_, reused);
  // A live handler is connected again, so that the empty log proves the event was refused and not
  // merely without handlers.
  connect_event(reused, 100, nullptr, returns_zero, 0);
  dispatch_event(dispatcher_, e);
  EXPECT_EQ(1, get_event_result(e));
  EXPECT_TRUE(Log::calls().empty());
  destroy_event(e);
  // A handler whose owner is gone is skipped.
  WIDGET* gone = widget();
  WIDGET* target = widget();
  connect_event(target, 100, gone, returns_zero, 0);
  // The connection on target is still there and only its owner has left the registry. Had the
  // handler run, the result would be 0.
  unregist_old_widget(manager_, gone);
  EXPECT_EQ(1, run(target, 100));
}

TEST_F(Dispatch, MouseAndKeyEventsNeedAnEnabledTarget) {
  WIDGET* viewless = widget(false);
  WIDGET* enabled = widget();
  connect_event(viewless, EVENT_LBUTTON_DOWN, nullptr, returns_zero, 0);
  connect_event(viewless, 100, nullptr, returns_zero, 0);
  connect_event(enabled, EVENT_KEY_DOWN, nullptr, returns_zero, 0);
  EXPECT_EQ(1, run(viewless, EVENT_LBUTTON_DOWN));
  // The same widget without a view does get an ordinary event; only mouse and key events ask for
  // an enabled target.
  EXPECT_EQ(0, run(viewless, 100));
  EXPECT_EQ(0, run(enabled, EVENT_KEY_DOWN));
  set_widget_enable(enabled, 0);
  EXPECT_EQ(1, run(enabled, EVENT_KEY_DOWN));
  // Before the toolkit runs nothing connects.
  _module = nullptr;
  EXPECT_EQ(1, connect_event(enabled, 1, nullptr, returns_one, 0));
  EXPECT_EQ(1, disconnect_widget(enabled));
  // The global is put back so that nothing after these two calls finds it null.
  _module = module_;
}

}  // namespace
