// The system-event hub: registration order, duplicates, unregistering from
// inside a walk, and calls on a hub that is not running.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/core/system_event.h"
#include "testing/support/runtime_fixture.h"

namespace {

// Drives an event hub and checks which callbacks run, in what order and with which values. Every
// callback appends a line to g_calls, so one vector comparison shows order, repeats and omissions
// together. The hub pointer is global because the callbacks that unregister during a walk need it.
// SetUp clears the log, then creates and initialises the hub; a test that fires a second round
// clears the log itself.
std::vector<std::string> g_calls;
system_event* g_hub = nullptr;

// The data pointer is logged as a number, so two registrations of this one function can be told
// apart: data 7 with values 1 and 2 gives "a:7:1,2".
int a(system_event_param* p) {
  g_calls.push_back("a:" + std::to_string(reinterpret_cast<uintptr_t>(p->data)) + ":" + std::to_string(p->first) +
                    "," + std::to_string(p->second));
  return 0;
}
int b(system_event_param*) {
  g_calls.push_back("b");
  return 0;
}
int self_remove(system_event_param*) {
  g_calls.push_back("self");
  system_event_unregister_home_button(g_hub, self_remove);
  return 0;
}
int remove_b(system_event_param*) {
  g_calls.push_back("remove_b");
  system_event_unregister_home_button(g_hub, b);
  return 0;
}
// Logs hundredths cut to a whole number, so 0.25f gives "vol 25".
int vol(system_event_param* p) {
  g_calls.push_back("vol " + std::to_string(static_cast<int>(p->volume * 100)));
  return 0;
}

class SystemEventTest : public kxtest::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    g_calls.clear();
    ASSERT_EQ(0, system_event_create(&g_hub));
    ASSERT_EQ(0, system_event_init(g_hub));
  }
  void TearDown() override {
    system_event_destroy(g_hub);
    g_hub = nullptr;
    RuntimeTest::TearDown();
  }
};

TEST_F(SystemEventTest, DuplicatesAreEachCalledAndRemovedByOneUnregister) {
  ASSERT_EQ(0, system_event_register_network(g_hub, a, reinterpret_cast<void*>(7)));
  ASSERT_EQ(0, system_event_register_network(g_hub, b, nullptr));
  ASSERT_EQ(0, system_event_register_network(g_hub, a, reinterpret_cast<void*>(8)));
  system_event_new_arrival_network(g_hub, 1, 2);
  EXPECT_EQ((std::vector<std::string>{"a:7:1,2", "b", "a:8:1,2"}), g_calls);
  g_calls.clear();
  // Unregistering matches on the function alone, so this one call removes the entries with data 7
  // and data 8.
  EXPECT_EQ(0, system_event_unregister_network(g_hub, a));
  EXPECT_EQ(0, system_event_unregister_network(g_hub, vol)) << "not registered: 0, nothing changes";
  system_event_new_arrival_network(g_hub, 2, 0);
  EXPECT_EQ(std::vector<std::string>{"b"}, g_calls);
}

TEST_F(SystemEventTest, ACallbackMayUnregisterItselfOrTheNextOneDuringTheWalk) {
  system_event_register_home_button(g_hub, self_remove, nullptr);
  system_event_register_home_button(g_hub, remove_b, nullptr);
  system_event_register_home_button(g_hub, b, nullptr);
  system_event_register_home_button(g_hub, vol, nullptr);
  system_event_new_arrival_home_button(g_hub);
  // The first callback removes the entry the walk stands on, the second removes the one due next.
  // So b is skipped, while vol behind it still runs.
  EXPECT_EQ((std::vector<std::string>{"self", "remove_b", "vol 0"}), g_calls);
  g_calls.clear();
  system_event_new_arrival_home_button(g_hub);
  EXPECT_EQ((std::vector<std::string>{"remove_b", "vol 0"}), g_calls);
}

TEST_F(SystemEventTest, EventsGoOnlyToTheirOwnListWithTheirValues) {
  system_event_register_volume(g_hub, vol, nullptr);
  system_event_register_lock_screen(g_hub, b, nullptr);
  system_event_new_arrival_volume(g_hub, 0.25f);
  // Nothing is registered for unlocking, so this leaves no line in the log.
  system_event_new_arrival_unlock_screen(g_hub);
  system_event_new_arrival_lock_screen(g_hub);
  EXPECT_EQ((std::vector<std::string>{"vol 25", "b"}), g_calls);
}

TEST_F(SystemEventTest, AHubNotRunningOrAMissingCallbackIsRefused) {
  EXPECT_EQ(-1, system_event_register_volume(g_hub, nullptr, nullptr));
  EXPECT_EQ(-1, system_event_init(g_hub)) << "already initialised";
  EXPECT_EQ(-1, system_event_create(nullptr));
  ASSERT_EQ(0, system_event_uninit(g_hub));
  EXPECT_EQ(-1, system_event_register_volume(g_hub, vol, nullptr));
  // On a running hub an unknown callback gives 0; here the stopped hub itself is the reason for
  // -1.
  EXPECT_EQ(-1, system_event_unregister_volume(g_hub, vol));
  EXPECT_EQ(-1, system_event_uninit(g_hub));
  EXPECT_EQ(-1, system_event_register_network(nullptr, a, nullptr));
}

}  // namespace
