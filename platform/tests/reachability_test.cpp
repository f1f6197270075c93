/*
 * Checks reachability flags taken from the KX_NETWORK setting, from a fake source and from the
 * host's real routes. The device configuration and the flag source are shared by the whole
 * process, so the fixture resets both after each test. The notifier tests change the network first
 * and then run the current thread's loop, which is where reports are delivered. The route test
 * forks, so its namespace and links stay out of the test process and its verdict comes back as an
 * exit status.
 */
#include "platform/reachability.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/device.h"

namespace {

using plat::Reachability;

constexpr uint32_t kLinkLocal = 0xA9FE0000;  // 169.254.0.0

class ReachabilityTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = plat::Device::shared().config(); }
  void TearDown() override {
    // A test's source captures its locals by reference, so it must be gone before another test
    // asks for flags.
    Reachability::set_flag_source(nullptr);
    plat::Device::shared().configure(saved_);
  }
  void use_network(const char* mode) {
    plat::Config c = saved_;
    ASSERT_TRUE(c.set("KX_NETWORK", mode));
    plat::Device::shared().configure(c);
  }
  plat::Config saved_;
};

TEST_F(ReachabilityTest, OverrideGivesTheFlagsOfEachKindOfNetwork) {
  struct Case {
    const char* mode;
    uint32_t internet;
    uint32_t local;
  } cases[] = {
      {"none", 0, 0},
      {"wifi", plat::kReachable, plat::kReachable | plat::kIsDirect},
      {"cellular", plat::kReachable | plat::kIsWWAN, 0},
  };
  auto internet = Reachability::with_address(0);
  auto local = Reachability::with_address(kLinkLocal);
  auto host = Reachability::with_host_name("example.invalid");
  for (const Case& c : cases) {
    use_network(c.mode);
    // Preset to nonzero, so with "none" a call that left it unwritten would show.
    uint32_t f = 99;
    ASSERT_TRUE(internet->get_flags(&f));
    EXPECT_EQ(c.internet, f) << c.mode;
    ASSERT_TRUE(local->get_flags(&f));
    EXPECT_EQ(c.local, f) << c.mode;
    ASSERT_TRUE(host->get_flags(&f));
    EXPECT_EQ(c.internet, f) << c.mode;
  }
  EXPECT_FALSE(Reachability::with_host_name(""));
  EXPECT_FALSE(Reachability::with_host_name(nullptr));
}

TEST_F(ReachabilityTest, NotifierReportsChangesOnlyOnItsLoop) {
  uint32_t fake = 0;
  bool readable = true;
  Reachability::set_flag_source([&](const Reachability&, uint32_t* f) {
    *f = fake;
    return readable;
  });
  plat::RunLoop& loop = plat::RunLoop::current();
  auto m = Reachability::with_address(0);
  std::vector<uint32_t> reports;
  ASSERT_TRUE(m->start_notifier([&](Reachability&, uint32_t f) { reports.push_back(f); }));
  Reachability::recheck_all();
  loop.run_once(0);
  EXPECT_TRUE(reports.empty());  // unchanged since the start
  fake = plat::kReachable | plat::kIsWWAN;
  Reachability::recheck_all();
  EXPECT_TRUE(reports.empty());  // delivered by the loop, not by the caller
  loop.run_once(0);
  EXPECT_EQ(std::vector<uint32_t>{plat::kReachable | plat::kIsWWAN}, reports);
  readable = false;
  Reachability::recheck_all();
  loop.run_once(0);
  EXPECT_EQ(2u, reports.size());  // flags that cannot be read are a change too
  m->stop_notifier();
  // The source becomes readable again, a change for a notifier still running, so a count of 2
  // shows the stop took effect.
  fake = 0;
  readable = true;
  Reachability::recheck_all();
  loop.run_once(0);
  EXPECT_EQ(2u, reports.size());
}

// In a network namespace of its own: no route at first, then a link with an
// address and a default route. The change arrives through rtnetlink.
TEST_F(ReachabilityTest, HostRouteChangeArrivesThroughRtnetlink) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(20);  // bounded, whatever happens
    // Status 77 means the host cannot run the test and becomes a skip; 10 to 14 tell which check
    // failed. _exit keeps the child from running the test program's exit handlers.
    if (unshare(CLONE_NEWNET) != 0) _exit(77);
    auto internet = Reachability::with_address(0);
    auto local = Reachability::with_address(kLinkLocal);
    uint32_t f = 1;
    if (!Reachability::host_flags(*internet, &f) || f != 0) _exit(10);
    plat::RunLoop& loop = plat::RunLoop::current();
    uint32_t reported = 0;
    if (!internet->start_notifier([&](Reachability&, uint32_t flags) { reported = flags; })) _exit(11);
    // The route comes last because its gateway must lie on a network v0 already has.
    if (std::system("ip link add v0 type veth peer name v1 && ip link set v1 up && "
                    "ip addr add 10.77.0.2/24 dev v0 && ip link set v0 up && "
                    "ip route add default via 10.77.0.1 dev v0") != 0)
      _exit(77);
    for (int i = 0; i < 100 && reported == 0; ++i) loop.run_once(100);
    if (reported != plat::kReachable) _exit(12);
    if (!Reachability::host_flags(*local, &f) || f != (plat::kReachable | plat::kIsDirect)) _exit(13);
    // Taking v0 down removes its default route, so the flags go back to 0.
    if (std::system("ip link set v0 down") != 0) _exit(77);
    for (int i = 0; i < 100 && reported != 0; ++i) loop.run_once(100);
    _exit(reported == 0 ? 0 : 14);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  // A child ended by the alarm did not exit normally and fails here.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace or ip tool here";
  EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
