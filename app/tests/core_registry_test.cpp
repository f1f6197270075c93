// The module registry's getters and start, and the store page taken from the
// task manager's settings.
#include "engine/task_manager/task_manager.h"
#include "evm/ev_interface/ev_interface.h"
#include "app/core/system_call.h"
#include "app/core/system_event.h"
#include "app/tests/core_fixture.h"
#include "evm/build_em/ev_task_manager.h"
#include "evm/ev_interface/ev_interface.h"
#include "testing/support/temp_dir.h"

namespace apptest {
namespace {

class RegistryTest : public CoreTest {};

TEST_F(RegistryTest, GettersAnswerForAMissingRegistryOrModule) {
  // Starts as a non-null dummy, so the check below proves that a failing getter clears the
  // caller's pointer and does not just leave it alone.
  app_module_scheduler* s = reinterpret_cast<app_module_scheduler*>(uintptr_t{1});
  EXPECT_EQ(3673, app_module_get_module_scheduler(&s));
  EXPECT_EQ(nullptr, s);
  EXPECT_EQ(1624, app_module_get_module_scheduler(nullptr));
  EXPECT_EQ(3673, app_module_init());
  EXPECT_EQ(3673, app_module_uninit());
  // Creating makes the registry alone and may be repeated; the module slots are filled by
  // app_module_init. Until then a getter answers 3673, the same code as with no registry.
  ASSERT_EQ(0, app_module_create());
  ASSERT_EQ(0, app_module_create()) << "made once";
  void* setting = reinterpret_cast<void*>(uintptr_t{1});
  EXPECT_EQ(3673, app_module_get_setting(&setting)) << "made, but the module is not";
  EXPECT_EQ(nullptr, setting);
  ASSERT_EQ(0, app_module_init());
  system_event* hub = nullptr;
  stat_object* stat = nullptr;
  EXPECT_EQ(0, app_module_get_system_event(&hub));
  EXPECT_EQ(0, app_module_get_stat(&stat));
  EXPECT_NE(nullptr, hub);
  EXPECT_NE(nullptr, stat);
  // Read before the stop below, because the hub belongs to the registry and is gone after it.
  EXPECT_EQ(1u, hub->initialized);
  EXPECT_EQ(0, app_module_uninit());
  EXPECT_EQ(3673, app_module_get_system_event(&hub)) << "a stopped module's slot is cleared";
}

TEST_F(RegistryTest, TheStorePageIsItsSettingAndOnlyAWebAddress) {
  setenv("KX_BACKEND", "headless", 1);
  kxtest::TempDir home;
  iev_register_table(iev_engine_table());
  tm_use_peer_ports(0, 0);  // no fixed peer ports in tests
  const std::string path = home.path() + "/";
  ASSERT_EQ(0, evm_init(path.c_str(), static_cast<uint32_t>(path.size())));
  system_call_clear_opened_urls();
  ASSERT_EQ(0, evm_settings_set_str_item("ui.server.store_page", "http://127.0.0.1:9/store.html"));
  EXPECT_EQ(0, system_call_open_url_on_app_store(nullptr));
  ASSERT_EQ(0, evm_settings_set_str_item("ui.server.store_page", "file:///etc/passwd"));
  // The refused address also answers 0, so the return value cannot tell the two calls apart. The
  // list can: it still holds the first address alone.
  EXPECT_EQ(0, system_call_open_url_on_app_store(nullptr));
  EXPECT_EQ(std::vector<std::string>{"http://127.0.0.1:9/store.html"}, system_call_opened_urls());
  // The task manager stops before its table is taken away and while the home directory it was
  // started on still exists.
  evm_uninit();
  iev_register_table(nullptr);
}

}  // namespace
}  // namespace apptest
