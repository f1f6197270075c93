// The module scheduler over fake modules: switches, closes, freeing, return
// targets, orientation and the click records they send.
#include "app/tests/core_fixture.h"
#include "platform/device.h"

namespace apptest {
namespace {

using Log = std::vector<std::string>;

// Works on a scheduler of its own, made directly and not through the registry, so a test sees
// calls from this one object.
class SchedulerTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    ASSERT_EQ(0, app_module_scheduler_create(&s_));
  }
  void TearDown() override {
    // Runs before the base class takes the fakes away, so objects still held by the scheduler are
    // freed by the calls that made them.
    if (s_) {
      app_module_scheduler_uninit(s_);
      app_module_scheduler_destroy(s_);
    }
    CoreTest::TearDown();
  }
  // A from of 0 means there is no module to leave. ret is the module recorded for the target to
  // return to when it closes; 2 is app main.
  int sw(uint32_t to, uint32_t from, int free_from = 0, uint32_t ret = 2) {
    return app_module_scheduler_switch(s_, to, from, nullptr, nullptr, free_from, ret);
  }
  app_module_scheduler* s_ = nullptr;
};

TEST_F(SchedulerTest, SwitchFromLoadingToMainSendsTheClickRecordByteForByte) {
  ASSERT_EQ(0, sw(1, 0));
  EXPECT_TRUE(reports().empty()) << "a switch from no module is not counted";
  ASSERT_EQ(0, sw(2, 1, 1));
  ASSERT_EQ(1u, reports().size());
  // Four little-endian words. The first is 0x65, which is 101; the second is 0x04010102, with
  // target 2 in the low byte, then the module left, 1, then 1 for a switch; the last two are zero.
  const std::vector<uint8_t> want = {0x65, 0, 0, 0, 0x02, 0x01, 0x01, 0x04, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(201, reports()[0].type);
  EXPECT_EQ(1, reports()[0].sub_type);
  EXPECT_EQ(want, reports()[0].data);
  EXPECT_EQ(nullptr, s_->loading) << "the loading page is freed";
  EXPECT_EQ(2u, s_->current);
  // The new screen is activated before the old one is inactivated and freed, so a failure to open
  // it can be noticed while the old one still stands.
  EXPECT_EQ((Log{"loading_create", "loading_init", "loading_activate", "wnd_create", "wnd_activate",
                 "update_check", "loading_inactivate", "loading_uninit", "loading_destroy"}),
            take_log());
}

TEST_F(SchedulerTest, BadIdsChangeNothingOrStopAfterActivatingTheTarget) {
  // A bad target is refused before any module is made, so the log stays empty.
  for (uint32_t to : {0u, 5u, 77u}) EXPECT_EQ(-1, sw(to, 0)) << to;
  EXPECT_TRUE(take_log().empty());
  ASSERT_EQ(0, sw(2, 0));
  take_log();
  // The target 4 is valid, so it is made and activated first; the bad id 9 is noticed when it is
  // to be left, too late to undo the activation.
  EXPECT_EQ(-1, sw(4, 9));
  EXPECT_EQ((Log{"local_create", "local_init", "local_activate"}), take_log());
  EXPECT_EQ(2u, s_->current) << "the current id stays";
  EXPECT_EQ(-1, app_module_scheduler_close(s_, 0, 0));
  EXPECT_EQ(-1, app_module_scheduler_switch(nullptr, 1, 0, nullptr, nullptr, 0, 2));
  uint32_t cur = 9;
  EXPECT_EQ(1624, app_module_scheduler_get_current_module(nullptr, &cur));
  EXPECT_EQ(1624, app_module_scheduler_get_current_module(s_, nullptr));
}

TEST_F(SchedulerTest, PlayerTurnsTheInterfaceAndClosingReturnsToTheRecordedModule) {
  ASSERT_EQ(0, sw(4, 0));
  const uint32_t extra = 0xA1B2C3D4;
  player_activate_param p;
  p.kind = 3;
  p.path = "/x/y.mp4";
  // Module 4 is kept alive (free_from is 0) and recorded as the return target, which is why the
  // close below logs local_activate without a new local_create.
  ASSERT_EQ(0, app_module_scheduler_switch(s_, 3, 4, &extra, &p, 0, 4));
  EXPECT_EQ(plat::kOrientationLandscapeRight, plat::Device::shared().orientation());
  EXPECT_EQ(extra, s_->player_extra);
  take_log();
  reports().clear();
  ASSERT_EQ(0, app_module_scheduler_close(s_, 3, 1));
  EXPECT_EQ((Log{"player_inactivate", "player_uninit", "player_destroy", "local_activate"}), take_log());
  EXPECT_EQ(4u, s_->current);
  EXPECT_EQ(plat::kOrientationPortrait, plat::Device::shared().orientation());
  EXPECT_EQ(std::vector<uint32_t>{0x04020304u}, click_codes());
}

TEST_F(SchedulerTest, ReturnTargetsZeroAndOne) {
  struct Case {
    uint32_t recorded;
    uint32_t current_after;
    Log reactivated;
    uint32_t code;
  };
  // A recorded 0 falls back to app main, so module 2 is opened and the code ends in 02. A recorded
  // 1 makes the loading page current without activating it, so nothing is logged after the
  // inactivation and the code ends in 01.
  const Case cases[] = {
      {0, 2, {"wnd_create", "wnd_activate", "update_check"}, 0x04020402u},
      {1, 1, {}, 0x04020401u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recorded);
    ASSERT_EQ(0, sw(4, 0, 0, c.recorded));
    take_log();
    reports().clear();
    ASSERT_EQ(0, app_module_scheduler_close(s_, 4, 0));
    Log want = {"local_inactivate"};
    want.insert(want.end(), c.reactivated.begin(), c.reactivated.end());
    EXPECT_EQ(want, take_log());
    EXPECT_EQ(c.current_after, s_->current);
    EXPECT_EQ(std::vector<uint32_t>{c.code}, click_codes());
    app_module_scheduler_uninit(s_);
    take_log();
  }
}

TEST_F(SchedulerTest, ClosingAModuleNeverMadeMakesItFirst) {
  // The close fetches its module through the same getter as a switch, so an empty slot is filled
  // just to be inactivated. No return target was recorded, so it goes to app main: 0x04020302 is
  // target 2, module left 3, 2 for a close.
  ASSERT_EQ(0, app_module_scheduler_close(s_, 3, 0));
  EXPECT_EQ((Log{"player_create", "player_init", "player_inactivate", "wnd_create", "wnd_activate", "update_check"}),
            take_log());
  EXPECT_EQ(std::vector<uint32_t>{0x04020302u}, click_codes());
  // A larger id closes nothing and returns to app main.
  ASSERT_EQ(0, app_module_scheduler_close(s_, 9, 1));
  EXPECT_EQ(2u, s_->current);
}

TEST_F(SchedulerTest, AFailingInactivationLeavesTheTargetActiveAndTheCurrentIdAlone) {
  ASSERT_EQ(0, sw(2, 0));
  take_log();
  // The target is already active when this failure comes. The error is passed up, nothing is
  // rolled back, and neither the current id nor a click record is written.
  fakes().fail["wnd_inactivate"] = 77;
  EXPECT_EQ(77, sw(3, 2));
  EXPECT_EQ((Log{"player_create", "player_init", "player_activate", "wnd_inactivate"}), take_log());
  EXPECT_EQ(2u, s_->current);
  EXPECT_NE(nullptr, s_->main);
  EXPECT_TRUE(click_codes().empty());
}

TEST_F(SchedulerTest, GettersAndFreeingKeepTheSlotOnFailure) {
  // The object was created before its init failed, so the getter must destroy it again; the log
  // shows that as player_destroy.
  fakes().fail["player_init"] = 5;
  EXPECT_EQ(5, sw(3, 0));
  EXPECT_EQ(nullptr, s_->player) << "a failed getter leaves the slot empty";
  EXPECT_EQ((Log{"player_create", "player_init", "player_destroy"}), take_log());
  fakes().fail.clear();
  ASSERT_EQ(0, sw(3, 0));
  fakes().fail["player_destroy"] = 6;
  EXPECT_EQ(6, app_module_scheduler_close(s_, 3, 1));
  EXPECT_NE(nullptr, s_->player) << "a failed free keeps the object";
  // The kept player is still to be freed in TearDown; with the failure left in place it would be
  // refused again and leak.
  fakes().fail.clear();
}

}  // namespace
}  // namespace apptest
