/*
 * Exercises the connect manager and its cross-task dispatch on fake pipes, with no sockets. A
 * typical test adds servers or peers, lets the manager open pipes, writes states and speeds
 * straight into the pipe structs, and runs a status update that moves pipes and resources between
 * the manager's lists. The clock is manual, so ages and waits grow only when a test advances it.
 * The fixture prepares settings and network before the module, because the expected limits depend
 * on both. Dispatch tests also set fields of the shared global manager directly, to reach one step
 * without running the rounds before it.
 */
#include "engine/connect_manager/connect_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/connect_manager/connect_manager_setting.h"
#include "engine/connect_manager/engine_hooks.h"
#include "engine/connect_manager/global_connect_dispatch.h"
#include "engine/connect_manager/pipe_score.h"
#include "engine/task_manager/engine_state.h"
#include "engine/tests/cm_fake_kinds.h"
#include "runtime/common/clock.h"
#include "runtime/common/settings.h"
#include "runtime/interface/network.h"
#include "testing/support/runtime_fixture.h"

namespace {

using cmtest::FakeKinds;
using cmtest::FakePipe;

// The hook lambdas capture nothing and read these two globals. SetUp resets them, so a value
// changed by one test does not reach the next.
int g_verifiable = 1;
uint32_t g_vod_tasks = 0;
// Only the address of this word is used, as an opaque owner handle. It is not a real data_manager
// and must not be read as one; the hooks installed here ignore the argument.
int g_owner_word = 0;
data_manager* owner() { return reinterpret_cast<data_manager*>(&g_owner_word); }

// Copies the pointers out, so a caller can change pipes or run an update that relinks the list
// while it walks the copy.
std::vector<void*> all(tagLIST* list) {
  std::vector<void*> out;
  for (t_list_node* n = list_begin(list); n != list_end(list); n = n->_nxt_node) out.push_back(n->_data);
  return out;
}
std::vector<data_pipe*> pipes(tagLIST* list) {
  std::vector<data_pipe*> out;
  for (void* p : all(list)) out.push_back(static_cast<data_pipe*>(p));
  return out;
}
std::vector<resource*> resources(tagLIST* list) {
  std::vector<resource*> out;
  for (void* r : all(list)) out.push_back(static_cast<resource*>(r));
  return out;
}

class ConnectManagerTest : public kxtest::RuntimeTest {
 protected:
  // Order matters here: the settings store comes first, then the test's own settings and the
  // network state, then the hooks and the module. A subclass changes the environment through
  // configure() and fast_net(), which work as virtual calls because SetUp runs after construction.
  void SetUp() override {
    RuntimeTest::SetUp();
    ASSERT_EQ(0, settings_initialize());
    kx_clock_use_manual(1000000);
    g_verifiable = 1;
    g_vod_tasks = 0;
    // Stored values have to be in place before the module starts, or the tests of stored settings
    // would run against an empty store.
    configure();
    // Skipping this block gives the slow-network defaults, for example 10 global pipes where the
    // fast network gives 50.
    if (fast_net()) {
      kx_init_network(0, nullptr);
      kx_check_net_connection_result();
    }
    engine_upcall_hooks h{};
    h.dm_bcid_is_valid = [](data_manager*) { return g_verifiable; };
    h.vdm_get_vod_task_num = [] { return g_vod_tasks; };
    set_engine_upcall_hooks(&h);
    ASSERT_EQ(0, init_connect_manager_module());
    // The fake table is installed before a test can create a manager, so no real pipe or resource
    // is made.
    kinds_.install();
  }
  // Managers are shut down while the fake table is still installed, since closing pipes and
  // destroying resources goes through it. The two sets must then be empty; an entry left over is a
  // pipe or resource that was never given back. uninstall() clears current(), so it has to come
  // after that.
  void TearDown() override {
    for (auto& m : managers_) cm_uninit_connect_manager(m.get());
    managers_.clear();
    EXPECT_TRUE(kinds_.pipes.empty());
    EXPECT_TRUE(kinds_.resources.empty());
    uninit_connect_manager_module();
    kinds_.uninstall();
    set_engine_upcall_hooks(nullptr);
    kx_uninit_network();
    settings_uninitialize();
    RuntimeTest::TearDown();
  }
  virtual bool fast_net() { return true; }
  virtual void configure() {}

  // The fixture owns the manager. Each one is allocated separately, so pointers returned earlier
  // stay valid when the vector grows, and tests may hold several at once.
  connect_manager* manager() {
    managers_.push_back(std::make_unique<connect_manager>());
    cm_init_connect_manager(managers_.back().get(), owner(), nullptr);
    return managers_.back().get();
  }
  // Index -1 addresses the task itself; other values name a sub manager.
  static int add_server(connect_manager* m, const std::string& url) {
    return cm_add_server_resource(m, -1, url.data(), uint32_t(url.size()), nullptr, 0, 0);
  }
  // The id is one character repeated 16 times, and the port is 3000 plus that character, so 'a'
  // gives port 3097. Different letters therefore make different peers, while the same letter with
  // the same kind repeats a known one.
  static int add_peer(connect_manager* m, char id, uint8_t level, uint8_t kind = 1) {
    const std::string peer_id(16, id);
    const uint8_t cid[20] = {1, 2, 3};
    return cm_add_active_peer_resource(m, -1, peer_id.data(), cid, 1000, 0, 0x0100007f, uint16_t(3000 + id), 0,
                                       level, kind);
  }
  // Moves the pipes of the list to the state and runs a status update.
  static void set_state(tagLIST* list, uint32_t state, connect_manager* m) {
    for (data_pipe* p : pipes(list)) p->_state = state;
    cm_update_connect_status(m);
  }

  FakeKinds kinds_;
  std::vector<std::unique_ptr<connect_manager>> managers_;
};

class ConnectManagerSlowNet : public ConnectManagerTest {
 protected:
  bool fast_net() override { return false; }
};

// --- settings ----------------------------------------------------------------------------------

TEST_F(ConnectManagerTest, EmptyStoreOnAFastNetwork) {
  // Nothing was stored and the network counts as fast, so these are the defaults for that case.
  // The slow-network test below checks many of the same getters against different numbers.
  const cm_setting& s = ev_g().connect_manager.g_connect_manager_setting;
  for (uint32_t v : {s.max_pipe_num, s.max_server_pipe_num, s.max_peer_pipe_num, s.max_connecting_num,
                     s.max_connecting_server_pipe_num, s.max_connecting_peer_pipe_num}) {
    EXPECT_EQ(6u, v);
  }
  EXPECT_EQ(999999u, cm_status_idle_ticks());
  EXPECT_EQ(8000u, cm_pipe_speed_test_time());
  EXPECT_EQ(50u, cm_global_max_pipe_num());
  EXPECT_EQ(1u, cm_global_test_speed_pipe_num());
  EXPECT_EQ(16u, cm_global_max_filter_pipe_num());
  EXPECT_EQ(2u, cm_pipes_num_low_limit());
  EXPECT_EQ(1u, cm_is_use_global_strategy());
  EXPECT_EQ(40960u, cm_filt_speed());
  EXPECT_EQ(1u, cm_is_enable_p2p_udt());
  EXPECT_EQ(5u, cm_max_pipe_num_each_server());
  // A missing item stores its default.
  int stored = 0;
  // stored starts at 0, so 2048 can only have come from the settings store.
  settings_get_int_item("connect_manager.retry_res_score_ratio", &stored);
  EXPECT_EQ(2048, stored);
}

// No network was initialized, so budgets shrink and test times grow: 10 global pipes instead of
// 50, and 200000 ms of speed testing instead of 8000. The cross-task strategy and the peer
// connection methods checked here are off, yet peer downloading itself stays on.
TEST_F(ConnectManagerSlowNet, EmptyStoreWithoutANetwork) {
  EXPECT_EQ(10u, cm_global_max_pipe_num());
  EXPECT_EQ(600000u, cm_global_task_test_time());
  EXPECT_EQ(200000u, cm_pipe_speed_test_time());
  EXPECT_EQ(2048u, cm_filt_speed());
  EXPECT_EQ(15360u, cm_refuse_more_res_speed_limit());
  EXPECT_EQ(6144u, cm_excellent_choke_res_speed());
  EXPECT_EQ(9999999u, cm_status_idle_ticks());
  EXPECT_EQ(3u, cm_global_max_filter_pipe_num());
  EXPECT_EQ(0u, cm_is_use_global_strategy());
  EXPECT_EQ(0u, cm_is_enable_p2p_tcp_broker());
  EXPECT_EQ(0u, cm_is_enable_p2p_udp_broker());
  EXPECT_EQ(0u, cm_is_enable_p2p_udt());
  EXPECT_EQ(0u, cm_is_enable_punch_hole());
  EXPECT_EQ(1u, cm_is_enable_peer_download());
}

class ConnectManagerStored : public ConnectManagerTest {
 protected:
  // Both values differ from the defaults of 6 and 2, so the test can tell a kept value from a
  // replaced one.
  void configure() override {
    settings_set_int_item("connect_manager.max_pipe_num", 30);
    settings_set_int_item("connect_manager.pipes_num_low_limit", 4);
  }
};

TEST_F(ConnectManagerStored, AStoredLimitIsReplacedThenRaisedBySetter) {
  EXPECT_EQ(6u, cm_max_pipe_num());
  EXPECT_EQ(2u, cm_pipes_num_low_limit());
  // One call sets the total, server and peer limits together and writes them back to the store,
  // which the read below confirms for the peer limit.
  ASSERT_EQ(0, cm_set_settings_max_pipe(30));
  EXPECT_EQ(30u, cm_max_pipe_num());
  EXPECT_EQ(30u, cm_max_server_pipe_num());
  EXPECT_EQ(30u, cm_max_peer_pipe_num());
  int stored = 0;
  settings_get_int_item("connect_manager.max_peer_pipe_num", &stored);
  EXPECT_EQ(30, stored);
  // Raising the limit never raises the low limit; a small one lowers it.
  cm_set_settings_max_pipe(3);
  EXPECT_EQ(1u, cm_pipes_num_low_limit());
  // This setter reaches the connecting limit for peers too. The low limit stays at 1, where the
  // call with 3 left it.
  cm_set_normal_dispatch_pipe(16);
  EXPECT_EQ(16u, cm_max_connecting_peer_pipe_num());
  EXPECT_EQ(1u, cm_pipes_num_low_limit());
}

// peers is both the expected flag and the expected number of idle peers, because the test adds
// exactly one.
struct P2pModeCase {
  int mode;
  bool fast;
  uint32_t peers;
};

// The parameter is already available when SetUp calls the two overrides, so each case starts its
// module with its own mode and network.
class ConnectManagerP2pMode : public ConnectManagerTest, public ::testing::WithParamInterface<P2pModeCase> {
 protected:
  bool fast_net() override { return GetParam().fast; }
  void configure() override { settings_set_int_item("system.p2p_mode", GetParam().mode); }
};

// Mode 0 allows peers even on a slow network, mode 1 only on a fast one, and mode 2 refuses them
// even on a fast one. When refused, the added peer does not reach the idle list.
TEST_P(ConnectManagerP2pMode, PeerDownloadingFollowsTheModeAndNetwork) {
  EXPECT_EQ(GetParam().peers, cm_is_enable_peer_download());
  connect_manager* m = manager();
  add_peer(m, 'a', 5);
  EXPECT_EQ(GetParam().peers, list_size(&m->_idle_peer_res_list));
}

INSTANTIATE_TEST_SUITE_P(Modes, ConnectManagerP2pMode,
                         ::testing::Values(P2pModeCase{0, false, 1}, P2pModeCase{1, false, 0},
                                           P2pModeCase{1, true, 1}, P2pModeCase{2, true, 0}));

// --- scores and filters ----------------------------------------------------------------------

struct Scored {
  uint32_t score;
  char name;
};

// Checks that the result runs from high to low and how ties fall. In the second case c goes ahead
// of a, which has the same score. In the third, a smaller b is also present and c ends between a
// and b. Code that relies on equal scores keeping their input order would therefore be wrong.
TEST_F(ConnectManagerTest, OrderingWalksFromTheTail) {
  struct Case {
    std::vector<Scored> in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{{5, 'a'}, {9, 'b'}, {7, 'c'}}, "bca"},
      {{{5, 'a'}, {9, 'b'}, {5, 'c'}}, "bca"},  // the later 5 lands nearer the head
      {{{5, 'a'}, {3, 'b'}, {5, 'c'}}, "acb"},
      {{{1, 'a'}, {2, 'b'}, {3, 'c'}, {4, 'd'}}, "dcba"},
  };
  for (const Case& c : cases) {
    std::vector<Scored> items = c.in;
    tagLIST source, target;
    list_init(&source);
    list_init(&target);
    // The lists hold addresses of the vector's elements, so items must not grow while they are in
    // use.
    for (Scored& s : items) list_push(&source, &s);
    cm_get_order_list(
        &source, &target, [](void* e) { return static_cast<Scored*>(e)->score; }, nullptr, nullptr);
    std::string got;
    for (void* e : all(&target)) got += static_cast<Scored*>(e)->name;
    EXPECT_EQ(c.out, got);
    // Ordering moves entries rather than copying them, so the source ends empty.
    EXPECT_EQ(0u, list_size(&source));
    list_clear(&target);
  }
}

// Lower retry scores stand nearer the head, and a higher best speed lowers the score. The expected
// 1992 is ten below 2002, one past the largest score queued, and ten is 20480 divided by the
// default ratio of 2048 checked earlier.
TEST_F(ConnectManagerTest, RetryScoresAreOrderedAscending) {
  resource a{}, b{}, c{}, d{};
  a._retry_score = 2000;
  b._retry_score = 2001;
  tagLIST from, retry;
  list_init(&from);
  list_init(&retry);
  list_push(&retry, &a);
  list_push(&retry, &b);
  c._max_speed = 20480;
  EXPECT_EQ(1992u, cm_calc_res_retry_score(&retry, &c));
  list_push(&from, &c);
  cm_move_res_to_order_list(&from, &retry, &c);
  // c lands ahead of both queued resources, whose scores are 2000 and 2001.
  EXPECT_EQ((std::vector<resource*>{&c, &a, &b}), resources(&retry));
  EXPECT_EQ(0u, list_size(&from));
  // Not in the from list: nothing moves.
  cm_move_res_to_order_list(&from, &retry, &d);
  EXPECT_EQ(3u, list_size(&retry));
  list_clear(&retry);
  // At 8 MiB per second the speed part would be 4096, far more than the empty list offers, so the
  // score stops at 0 instead of wrapping.
  d._max_speed = 8u << 20;
  EXPECT_EQ(0u, cm_calc_res_retry_score(&retry, &d));
}

// The threshold is nine tenths of the task speed. A pipe is slow when the speed left without it
// still exceeds that: 100000 - 9000 = 91000 is above 90000, while 100000 - 11000 = 89000 is not.
// The 150000 case is faster than the whole sum and must not turn into a huge unsigned remainder.
TEST_F(ConnectManagerTest, LowSpeedRule) {
  cm_filter_para f{};
  cm_init_filter_para(&f, 100000);
  EXPECT_EQ(90000u, f._threshold_speed);
  struct Case {
    uint32_t speed;
    uint32_t max_speed;
    bool slow;
  };
  for (const Case& c : {Case{9000, 9000, true}, Case{11000, 11000, false}, Case{50000, 50000, false},
                        Case{0, 0, true}, Case{150000, 150000, false}}) {
    data_pipe p{};
    p._speed = c.speed;
    p._max_speed = c.max_speed;
    EXPECT_EQ(c.slow, cm_is_lower_speed_pipe(&f, &p)) << c.speed;
  }
  // The sum lowered below a pipe's own speed: no wrap, not slow.
  cm_filter_para lowered{5000, 4500, 0, 0};
  data_pipe fast{};
  fast._speed = 6000;
  fast._max_speed = 6000;
  EXPECT_FALSE(cm_is_lower_speed_pipe(&lowered, &fast));
  // A pipe that once ran above filt_max_speed goes on its fourth slow verdict.
  data_pipe once_fast{};
  once_fast._speed = 1000;
  once_fast._max_speed = 20000;
  // These calls are not redundant: each slow verdict raises the pipe's own count, and the first
  // three are forgiven.
  EXPECT_FALSE(cm_is_lower_speed_pipe(&f, &once_fast));
  EXPECT_FALSE(cm_is_lower_speed_pipe(&f, &once_fast));
  EXPECT_FALSE(cm_is_lower_speed_pipe(&f, &once_fast));
  EXPECT_TRUE(cm_is_lower_speed_pipe(&f, &once_fast));
  // A fast verdict in between starts the count again.
  once_fast._low_speed_count = 2;
  once_fast._speed = 20000;
  EXPECT_FALSE(cm_is_lower_speed_pipe(&f, &once_fast));
  EXPECT_EQ(0u, once_fast._low_speed_count);
}

// The score falls by 10240 for each full 20000 ms in the state. Level 3 starts with one such step
// and is at 0 from 20000 ms on; level 8 starts with three and reaches 0 at 60000 ms. The calls at
// 19999 and 20000 pin the exact edge.
TEST_F(ConnectManagerTest, ChokeScores) {
  resource peer{};
  init_resource_info(&peer, RESOURCE_TYPE_PEER);
  data_pipe p{};
  init_pipe_info(&p, PIPE_TYPE_PEER, &peer, nullptr);
  p._state_time = 1000;
  set_resource_level(&peer, 3);
  EXPECT_EQ(10240u, cm_get_choke_pipe_score(&p, 1000 + 19999));
  EXPECT_EQ(0u, cm_get_choke_pipe_score(&p, 1000 + 20000));
  set_resource_level(&peer, 8);
  EXPECT_EQ(30720u, cm_get_choke_pipe_score(&p, 1000));
  EXPECT_EQ(20480u, cm_get_choke_pipe_score(&p, 1000 + 20000));
  EXPECT_EQ(0u, cm_get_choke_pipe_score(&p, 1000 + 60000));
  // Proven by an unchoke: its own best speed, rounded down to the span.
  kinds_.ever_unchoked = true;
  set_resource_level(&peer, 3);
  p._max_speed = 25000;
  // 25000 holds two whole steps of 10240, hence 20480, where level 3 alone would give 10240.
  EXPECT_EQ(20480u, cm_get_choke_pipe_score(&p, 1000));
  // A state time in the future counts as age 0.
  EXPECT_EQ(20480u, cm_get_choke_pipe_score(&p, 500));
}

// The three hosts differ so that one round opens a pipe to each. Speeds are written while the
// pipes are still connecting and count once the update has moved them to the working list.
TEST_F(ConnectManagerTest, FilterClosesTheSlowTailDownToTheLowLimit) {
  connect_manager* m = manager();
  for (int i = 0; i < 3; ++i) add_server(m, "http://host" + std::to_string(i) + ".example/f");
  ASSERT_EQ(0, cm_create_pipes(m));
  ASSERT_EQ(3u, list_size(&m->_connecting_server_pipe_list));
  std::vector<data_pipe*> p = pipes(&m->_connecting_server_pipe_list);
  p[0]->_speed = 50000;
  p[1]->_speed = 100;
  p[2]->_speed = 200;
  set_state(&m->_connecting_server_pipe_list, PIPE_STATE_WORKING, m);
  ASSERT_EQ(3u, list_size(&m->_working_server_pipe_list));
  // 8000 ms is the speed test time on a fast network, so the pipes are just old enough to be
  // judged.
  kx_clock_advance(8000);
  cm_filter_pipes(m);
  // Ordered 50000, 200, 100; the 100 goes, then the low limit of 2 stops the walk.
  EXPECT_EQ((std::vector<data_pipe*>{p[0], p[2]}), pipes(&m->_working_server_pipe_list));
  EXPECT_EQ(2u, m->_pipe_num);
  // The closed pipe's server is not dropped; it becomes a candidate that can be opened again.
  EXPECT_EQ(1u, list_size(&m->_candidate_server_res_list));
  // The server total no longer includes the closed pipe: 50000 + 200.
  EXPECT_EQ(50200u, m->_server_speed);
}

// Covers two reasons for sparing a pipe: its place at the head of the ordered list, and its age.
TEST_F(ConnectManagerTest, FilterLeavesTheHeadAndYoungPipes) {
  connect_manager* m = manager();
  add_server(m, "http://one.example/f");
  cm_create_pipes(m);
  data_pipe* only = pipes(&m->_connecting_server_pipe_list).at(0);
  only->_speed = 0;
  set_state(&m->_connecting_server_pipe_list, PIPE_STATE_WORKING, m);
  m->_pipe_num = 5;  // above the low limit: only the head rule holds it
  // Well past the 8000 ms test time, so age does not protect the pipe in this half.
  kx_clock_advance(60000);
  cm_filter_pipes(m);
  EXPECT_EQ(1u, list_size(&m->_working_server_pipe_list));
  // Puts back the real count before more pipes are opened, since the limits are computed from it.
  m->_pipe_num = 1;
  // Young pipes are passed over.
  add_server(m, "http://two.example/f");
  add_server(m, "http://three.example/f");
  cm_create_pipes(m);
  set_state(&m->_connecting_server_pipe_list, PIPE_STATE_WORKING, m);
  ASSERT_EQ(3u, list_size(&m->_working_server_pipe_list));
  // The clock has not moved since the two new pipes opened, so they are younger than the test
  // time.
  cm_filter_pipes(m);
  EXPECT_EQ(3u, list_size(&m->_working_server_pipe_list));
}

// --- the connect manager --------------------------------------------------------------------

TEST_F(ConnectManagerTest, KnownServersStayKnownUntilForgotten) {
  // A URL stays known after its resource has been destroyed, so a server that failed for good is
  // not added straight back. Only clearing the map of forgotten servers makes it acceptable again.
  connect_manager* m = manager();
  const std::string url = "HTTP://a.example/file";
  EXPECT_EQ(0, add_server(m, url));
  EXPECT_EQ(CM_ERR_SERVER_KNOWN, add_server(m, "http://a.example/file"));  // the scheme is lower-cased
  EXPECT_EQ(1u, m->_report_para._server_res_added);
  // Failed for good: discarded, then destroyed.
  cm_create_pipes(m);
  resource* res = resources(&m->_using_server_res_list).at(0);
  // Failing the resource itself, not just its pipe, skips the retry list. The first update moves
  // it to the discard list and the second destroys it.
  set_resource_state(res, RESOURCE_STATE_FAILED);
  cm_update_connect_status(m);
  EXPECT_EQ(1u, list_size(&m->_discard_server_res_list));
  cm_update_connect_status(m);
  EXPECT_EQ(0u, list_size(&m->_discard_server_res_list));
  EXPECT_EQ(0u, m->_res_num);
  EXPECT_EQ(CM_ERR_SERVER_KNOWN, add_server(m, url));
  // Slow updates against a better past clear the forgotten map after clear_hash_map_ticks.
  m->_max_server_speed = 1000;
  // Exactly the limit is not enough: after this many updates the URL is still refused, and one
  // more clears the map.
  for (uint32_t i = 0; i < cm_clear_hash_map_ticks(); ++i) cm_update_connect_status(m);
  EXPECT_EQ(CM_ERR_SERVER_KNOWN, add_server(m, url));
  cm_update_connect_status(m);
  EXPECT_EQ(0, add_server(m, url));
}

// Separates adds that return an error from adds that return 0 and keep nothing. A caller cannot
// tell from a 0 alone that a resource now exists.
TEST_F(ConnectManagerTest, AddsThatAreRefusedOrIgnored) {
  connect_manager* m = manager();
  EXPECT_EQ(0, add_server(m, "gopher://a.example/x"));  // counted, then ignored
  EXPECT_EQ(1u, m->_report_para._server_res_added);
  EXPECT_EQ(0u, m->_res_num);
  const std::string bad = "gopher://a.example/y";
  EXPECT_EQ(CM_ERR_ORIGIN_URL_TYPE, cm_add_origin_server_resource(m, -1, bad.data(), uint32_t(bad.size()), nullptr, 0,
                                                                  nullptr));
  // With no sub manager 7, a plain server add reports success while the CDN add reports the error.
  // The length 18 is that of the URL text.
  EXPECT_EQ(0, cm_add_server_resource(m, 7, "http://b.example/f", 18, nullptr, 0, 0));  // no sub manager
  EXPECT_EQ(CM_ERR_NO_SUB_MANAGER, cm_add_cdn_server_resource(m, 7, "http://b.example/f", 18, nullptr, 0));
  EXPECT_EQ(nullptr, cm_get_report_para(m, 7));
  EXPECT_EQ(1u, cm_is_idle_status(m, 7));
  settings_set_bool_item("connect_manager.enable_ftp_download", 0);
  // The store alone does not change a running module; the manager's settings have to be read
  // again.
  cm_init_connect_manager_setting();
  EXPECT_EQ(0, add_server(m, "ftp://c.example/f"));
  EXPECT_EQ(0u, m->_res_num);
  EXPECT_EQ(0, add_peer(m, 'x', 3, 6));  // kind 6 is ignored
  EXPECT_EQ(0u, list_size(&m->_idle_peer_res_list));
  // The same id is accepted now, which shows that the ignored add did not mark the peer as known.
  EXPECT_EQ(0, add_peer(m, 'x', 3));
  EXPECT_EQ(CM_ERR_PEER_KNOWN, add_peer(m, 'x', 3));
}

// Higher levels stand nearer the head, and a peer goes behind an earlier one of equal level: d
// joins after b, at index 2.
TEST_F(ConnectManagerTest, PeersAreOrderedByLevel) {
  connect_manager* m = manager();
  add_peer(m, 'a', 7);
  add_peer(m, 'b', 5);
  add_peer(m, 'c', 3);
  add_peer(m, 'd', 5);
  std::vector<uint32_t> levels;
  for (resource* r : resources(&m->_idle_peer_res_list)) levels.push_back(r->_level);
  EXPECT_EQ((std::vector<uint32_t>{7, 5, 5, 3}), levels);
  EXPECT_EQ('d', reinterpret_cast<cmtest::FakeRes*>(resources(&m->_idle_peer_res_list)[2])->info.peer_id[0]);
  EXPECT_EQ(4u, m->_report_para._peer_kind1_added);
}

// Without the cross-task strategy, so the per-task limits stay at 6.
TEST_F(ConnectManagerSlowNet, SixPipeArithmetic) {
  // All pipes share one limit of 6. Three server pipes, one of them working, plus three peer pipes
  // fill it, so neither side may open more.
  connect_manager* m = manager();
  for (int i = 0; i < 10; ++i) add_server(m, "http://s" + std::to_string(i) + ".example/f");
  for (char c = 'a'; c < 'a' + 9; ++c) add_peer(m, c, 5);
  uint32_t made = 0;
  ASSERT_EQ(0, cm_create_server_pipes(m, 3, &made));
  ASSERT_EQ(3u, made);
  pipes(&m->_connecting_server_pipe_list)[0]->_state = PIPE_STATE_WORKING;
  cm_update_connect_status(m);
  ASSERT_EQ(0, cm_create_active_peer_pipes(m, 3, &made));
  ASSERT_EQ(3u, made);
  EXPECT_EQ(6u, m->_pipe_num);
  EXPECT_EQ(0u, cm_get_new_server_pipe_num(m));
  EXPECT_EQ(0u, cm_get_new_peer_pipe_num(m));
  // Two of the peer pipes gone: 4 pipes; servers first opens 2 and then no peer pipe.
  std::vector<data_pipe*> peers = pipes(&m->_connecting_peer_pipe_list);
  // Failing two peer pipes leaves 4 of 6, which makes room for 2. Seven servers and six peers are
  // still idle, so servers are served first and take both places, leaving none for peers.
  peers[0]->_state = PIPE_STATE_FAILED;
  peers[1]->_state = PIPE_STATE_FAILED;
  cm_update_connect_status(m);
  ASSERT_EQ(4u, m->_pipe_num);
  EXPECT_EQ(2u, cm_get_new_server_pipe_num(m));
  const uint32_t opens = kinds_.opens;
  ASSERT_EQ(0, cm_create_pipes(m));  // more idle servers than peers: servers first
  EXPECT_EQ(opens + 2, kinds_.opens);
  EXPECT_EQ(4u, list_size(&m->_connecting_server_pipe_list));
  EXPECT_EQ(1u, list_size(&m->_connecting_peer_pipe_list));
  EXPECT_EQ(6u, m->_pipe_num);
}

// Follows one server from a failure that still allows a retry to the one that does not.
TEST_F(ConnectManagerTest, RetryThenDiscard) {
  connect_manager* m = manager();
  add_server(m, "http://r.example/f");
  cm_create_pipes(m);
  resource* res = resources(&m->_using_server_res_list).at(0);
  // Starts the count just below the limit: the next failure makes it 3 and still queues a retry,
  // and the one after that discards the server.
  res->_retry_count = 2;
  set_state(&m->_connecting_server_pipe_list, PIPE_STATE_FAILED, m);
  EXPECT_EQ((std::vector<resource*>{res}), resources(&m->_retry_server_res_list));
  EXPECT_EQ(3u, res->_retry_count);
  EXPECT_EQ(0u, res->_connecting_pipe_count);
  cm_create_pipes(m);  // a server is retried at once
  ASSERT_EQ(1u, list_size(&m->_connecting_server_pipe_list));
  set_state(&m->_connecting_server_pipe_list, PIPE_STATE_FAILED, m);
  EXPECT_EQ((std::vector<resource*>{res}), resources(&m->_discard_server_res_list));
  EXPECT_EQ(0u, m->_pipe_num);
}

// The error code on the resource when its pipe fails decides how many tries it gets. The second
// half shows that a peer, unlike a server, has to wait before it is tried again.
TEST_F(ConnectManagerTest, BusyServersGetNineTriesAndPeersWaitTheirTurn) {
  connect_manager* m = manager();
  add_server(m, "http://busy.example/f");
  cm_create_pipes(m);
  resource* res = resources(&m->_using_server_res_list).at(0);
  set_resource_err_code(res, CM_ERR_SERVER_BUSY);
  set_state(&m->_connecting_server_pipe_list, PIPE_STATE_FAILED, m);
  EXPECT_EQ(9u, res->_max_retry_times);
  EXPECT_EQ(1u, res->_retry_count);
  EXPECT_EQ(2u, res->_retry_wait);
  // The clock has not moved, yet the server opens again although its wait is set to 2.
  cm_create_pipes(m);
  EXPECT_EQ(1u, list_size(&m->_connecting_server_pipe_list));
  // 11271: unlimited, the count kept.
  set_resource_err_code(res, CM_ERR_PEER_RETRY_FOREVER);
  set_state(&m->_connecting_server_pipe_list, PIPE_STATE_FAILED, m);
  // The largest 32-bit value stands for no limit. The count stays at 1, so this failure did not
  // use up a try.
  EXPECT_EQ(0xFFFFFFFFu, res->_max_retry_times);
  EXPECT_EQ(1u, res->_retry_count);

  connect_manager* p = manager();
  add_peer(p, 'q', 5);
  cm_create_pipes(p);
  ASSERT_EQ(1u, list_size(&p->_connecting_peer_pipe_list));
  resource* peer = resources(&p->_using_peer_res_list).at(0);
  set_state(&p->_connecting_peer_pipe_list, PIPE_STATE_FAILED, p);
  ASSERT_EQ(1u, list_size(&p->_retry_peer_res_list));
  // The wait is in seconds and the clock in milliseconds, so 4 blocks the peer at 3999 ms after
  // the failure and lets it go at 4000.
  peer->_retry_wait = 4;
  kx_clock_advance(3999);
  cm_create_pipes(p);
  EXPECT_EQ(0u, list_size(&p->_connecting_peer_pipe_list));
  kx_clock_advance(1);
  cm_create_pipes(p);
  EXPECT_EQ(1u, list_size(&p->_connecting_peer_pipe_list));
}

// The origin fails here without an error code being set and ends up with 10 tries, where the busy
// server above got 9.
TEST_F(ConnectManagerTest, OriginResourceGetsItsOwnRetryLimit) {
  connect_manager* m = manager();
  const std::string url = "http://origin.example/f";
  resource* origin = nullptr;
  ASSERT_EQ(0, cm_add_origin_server_resource(m, -1, url.data(), uint32_t(url.size()), nullptr, 0, &origin));
  ASSERT_NE(nullptr, origin);
  cm_create_pipes(m);
  set_state(&m->_connecting_server_pipe_list, PIPE_STATE_FAILED, m);
  EXPECT_EQ(10u, origin->_max_retry_times);
}

// Pausing closes pipes in both the connecting and working lists, so one pipe is made working
// first. The resources become candidates rather than going back to idle.
TEST_F(ConnectManagerTest, PauseAndResume) {
  connect_manager* m = manager();
  for (int i = 0; i < 3; ++i) add_server(m, "http://p" + std::to_string(i) + ".example/f");
  add_peer(m, 'p', 5);
  cm_create_pipes(m);
  pipes(&m->_connecting_server_pipe_list)[0]->_state = PIPE_STATE_WORKING;
  cm_update_connect_status(m);
  ASSERT_EQ(4u, m->_pipe_num);
  ASSERT_EQ(0, cm_pause_pipes(m));
  EXPECT_EQ(1u, cm_is_pause_pipes(m));
  EXPECT_TRUE(kinds_.pipes.empty());
  EXPECT_EQ(0u, m->_pipe_num);
  EXPECT_EQ(3u, list_size(&m->_candidate_server_res_list));
  EXPECT_EQ(1u, list_size(&m->_candidate_peer_res_list));
  EXPECT_EQ(0u, list_size(&m->_using_server_res_list));
  // A round run while paused must not open anything.
  cm_create_pipes(m);
  EXPECT_TRUE(kinds_.pipes.empty());
  add_server(m, "http://fresh.example/f");
  resource* fresh = resources(&m->_idle_server_res_list).at(0);
  ASSERT_EQ(0, cm_resume_pipes(m));
  EXPECT_EQ(0u, cm_is_pause_pipes(m));
  ASSERT_FALSE(pipes(&m->_connecting_server_pipe_list).empty());
  // Resuming opens pipes by itself and takes the idle server before the three candidates, which
  // gives four server pipes in all.
  EXPECT_EQ(fresh, pipes(&m->_connecting_server_pipe_list)[0]->_resource);
  EXPECT_EQ(4u, list_size(&m->_connecting_server_pipe_list));
}

// Switching to the origin alone closes the other pipes at once. Later adds still return 0 but
// leave nothing behind, and an update reduces the resource count to the origin.
TEST_F(ConnectManagerTest, OriginOnly) {
  connect_manager* m = manager();
  add_server(m, "http://other.example/f");
  add_peer(m, 'o', 5);
  const std::string url = "http://origin.example/f";
  resource* origin = nullptr;
  ASSERT_EQ(0, cm_add_origin_server_resource(m, -1, url.data(), uint32_t(url.size()), nullptr, 0, &origin));
  cm_create_pipes(m);
  ASSERT_EQ(1u, list_size(&m->_connecting_peer_pipe_list));
  ASSERT_EQ(0, cm_set_origin_download_mode(m, origin));
  EXPECT_EQ(1u, cm_get_origin_mode(m));
  for (data_pipe* p : pipes(&m->_connecting_server_pipe_list)) EXPECT_EQ(origin, p->_resource);
  EXPECT_EQ(0u, list_size(&m->_connecting_peer_pipe_list));
  EXPECT_EQ(0, add_peer(m, 'n', 5));
  EXPECT_EQ(0, add_server(m, "http://new.example/f"));
  cm_update_connect_status(m);
  EXPECT_EQ(0u, list_size(&m->_idle_peer_res_list));
  EXPECT_EQ(1u, m->_res_num);
  // The origin survives the discard pass.
  set_resource_state(origin, RESOURCE_STATE_FAILED);
  cm_update_connect_status(m);
  // Two updates would destroy an ordinary failed server. The origin has to stay in the discard
  // list, because the test, like other holders, still has a pointer to it.
  cm_update_connect_status(m);
  EXPECT_EQ((std::vector<resource*>{origin}), resources(&m->_discard_server_res_list));
  cm_create_pipes(m);
  EXPECT_EQ(0u, list_size(&m->_connecting_peer_pipe_list));
  cm_set_origin_mode(m, 0);
  EXPECT_EQ(0u, cm_get_origin_mode(m));
}

// A task with its origin alone ramps up one pipe per round: the first opens
// at once, and each later round adds one while none of the server's pipes
// is still connecting and one has shown speed, up to five on the server. A
// pipe that connected since the last round counts as working in this one.
TEST_F(ConnectManagerTest, OneServerGainsOnePipePerRoundUpToItsLimit) {
  // Origin-only mode removes other sources from the picture, so the growth of one server's pipe
  // count can be followed round by round.
  connect_manager* m = manager();
  const std::string url = "http://origin.example/f";
  resource* origin = nullptr;
  ASSERT_EQ(0, cm_add_origin_server_resource(m, -1, url.data(), uint32_t(url.size()), nullptr, 0, &origin));
  cm_set_origin_mode(m, 1);
  // Runs one round and returns how many pipes the server then has.
  auto round = [&] {
    EXPECT_EQ(0, cm_create_pipes(m));
    return origin->_pipe_count;
  };
  // Changes the state only and runs no status update, so the following round has to notice the
  // connection by itself.
  auto connect_all = [&] {
    for (data_pipe* p : pipes(&m->_connecting_server_pipe_list)) p->_state = PIPE_STATE_WORKING;
  };
  ASSERT_EQ(1u, round());
  EXPECT_EQ(1u, round()) << "its only pipe is still connecting";
  connect_all();
  EXPECT_EQ(1u, round()) << "connected, but no speed seen yet on the server";
  for (uint32_t want = 2; want <= 5; ++want) {
    connect_all();
    // Only pipes already moved to the working list get a speed. One that has just connected is
    // still in the connecting list, and the older ones supply the speed the round looks for.
    for (data_pipe* p : pipes(&m->_working_server_pipe_list)) p->_speed = 2u << 20;
    EXPECT_EQ(want, round());
    EXPECT_EQ(1u, list_size(&m->_connecting_server_pipe_list));
  }
  connect_all();
  EXPECT_EQ(5u, round()) << "five pipes on one server at most";
  EXPECT_EQ(5u, list_size(&m->_working_server_pipe_list));
}

// A task whose content cannot be verified gets no peer pipes, whether the manager opens them or
// the peer connects to it. The second case arrives with its resource and pipe already made, so the
// test builds both through the fake functions.
TEST_F(ConnectManagerTest, PeersOnlyForVerifiableTasks) {
  g_verifiable = 0;
  connect_manager* m = manager();
  add_peer(m, 'v', 5);
  cm_create_pipes(m);
  EXPECT_EQ(0u, list_size(&m->_connecting_peer_pipe_list));
  EXPECT_EQ(1u, list_size(&m->_idle_peer_res_list));  // kept for later, not discarded
  resource* res = nullptr;
  cm_peer_info info{};
  std::memset(info.peer_id, 'w', 16);
  ASSERT_EQ(0, FakeKinds::peer_create(&info, &res));
  data_pipe* pipe = nullptr;
  ASSERT_EQ(0, FakeKinds::pipe_create(res, nullptr, nullptr, &pipe));
  // A refused peer stays with the caller, which is why the same resource and pipe can be offered
  // again below.
  EXPECT_EQ(CM_ERR_PASSIVE_PEER_REFUSED, cm_add_passive_peer(m, -1, res, pipe));
  EXPECT_EQ(CM_ERR_NO_SUB_MANAGER, cm_add_passive_peer(nullptr, -1, res, pipe));
  g_verifiable = 1;
  // A choked passive pipe is already connected, so it belongs in the working list rather than the
  // connecting one.
  pipe->_state = PIPE_STATE_CHOKED;
  ASSERT_EQ(0, cm_add_passive_peer(m, -1, res, pipe));
  EXPECT_EQ((std::vector<data_pipe*>{pipe}), pipes(&m->_working_peer_pipe_list));
  // The pipe was made without an interface; on acceptance the manager attaches its own.
  EXPECT_EQ(&m->_pipe_interface, pipe->_interface);
  EXPECT_EQ(1u, m->_pipe_num);
  // The same peer again while the first pipe is connected.
  resource* again = nullptr;
  ASSERT_EQ(0, FakeKinds::peer_create(&info, &again));
  data_pipe* second = nullptr;
  ASSERT_EQ(0, FakeKinds::pipe_create(again, nullptr, nullptr, &second));
  EXPECT_EQ(CM_ERR_PEER_ALREADY_CONNECTED, cm_add_passive_peer(m, -1, again, second));
  EXPECT_LE(res->_retry_wait, 8u);
  // The refused pair still belongs to the test. Left alone, it would remain in the fake sets and
  // fail TearDown; the pipe goes first because it refers to the resource.
  FakeKinds::close(second);
  FakeKinds::destroy(again);
}

// With CDN mode set, adding the source opens its first pipe without a round. These pipes have
// their own list and stay out of the count that the six-pipe limit uses.
TEST_F(ConnectManagerTest, CdnServersOpenAtOnceAndCountFailures) {
  connect_manager* m = manager();
  const std::string url = "http://cdn.example/f";
  m->_cdn_mode = 1;
  ASSERT_EQ(0, cm_add_server_resource(m, -1, url.data(), uint32_t(url.size()), nullptr, 0, CM_CDN_SERVER_KIND));
  EXPECT_EQ(1u, list_size(&m->_cdn_pipe_list));
  EXPECT_EQ(0u, m->_pipe_num);  // CDN pipes are not counted
  EXPECT_EQ(1u, m->_report_para._max_cdn_res_num);
  EXPECT_EQ(CM_ERR_SERVER_KNOWN,
            cm_add_server_resource(m, -1, url.data(), uint32_t(url.size()), nullptr, 0, CM_CDN_SERVER_KIND));
  // An HTTP CDN source gets one more pipe per update, up to 4.
  for (int i = 0; i < 5; ++i) cm_update_cdn_pipes(m);
  EXPECT_EQ(4u, list_size(&m->_cdn_pipe_list));
  for (data_pipe* p : pipes(&m->_cdn_pipe_list)) p->_state = PIPE_STATE_FAILED;
  cm_update_cdn_pipes(m);
  // Each failed pipe is counted separately, although all four belong to one source.
  EXPECT_EQ(4u, m->_report_para._cdn_pipe_failures);
  EXPECT_EQ(1u, list_size(&m->_cdn_pipe_list));  // reopened by the same update
}

TEST_F(ConnectManagerTest, IdleStatusAndTheSpeedQueries) {
  // The default of 999999 updates could not be reached in a test. The field is changed directly,
  // so nothing is written to the store.
  ev_g().connect_manager.g_connect_manager_setting.status_idle_ticks = 2;
  connect_manager* m = manager();
  add_server(m, "http://idle.example/f");
  cm_create_pipes(m);
  data_pipe* pipe = pipes(&m->_connecting_server_pipe_list).at(0);
  pipe->_speed = 3000;
  set_state(&m->_connecting_server_pipe_list, PIPE_STATE_WORKING, m);
  EXPECT_EQ(1u, m->_report_para._server_res_worked);
  EXPECT_EQ(3000u, cm_get_current_task_speed(m));
  EXPECT_EQ(3000u, cm_get_current_task_server_speed(m));
  EXPECT_EQ(1u, cm_get_working_server_pipe_num(m));
  EXPECT_EQ(0u, m->_all_pipes_wait);
  pipe->_buffer_wait = 1;
  // The speed query also refreshes the wait flag, so it has to run again before the flag is read.
  // Here the task's only pipe is waiting for a buffer, so all of them are.
  cm_get_current_task_speed(m);
  EXPECT_EQ(1u, m->_all_pipes_wait);
  // At speed 0 with nothing left to try, the third update makes the task idle.
  pipe->_buffer_wait = 0;
  pipe->_speed = 0;
  cm_get_current_task_speed(m);
  // Two slow updates only reach the limit of 2; idleness needs one more.
  for (int i = 0; i < 2; ++i) cm_update_connect_status(m);
  EXPECT_EQ(0u, cm_is_idle_status(m, -1));
  cm_update_connect_status(m);
  EXPECT_EQ(1u, cm_is_idle_status(m, -1));
  pipe->_speed = 10;
  cm_update_connect_status(m);
  EXPECT_EQ(1u, cm_is_idle_status(m, -1));  // stays until cleared
  cm_set_not_idle_status(m);
  EXPECT_EQ(0u, cm_is_idle_status(m, -1));
  EXPECT_EQ(0u, cm_get_upload_speed(m));
  // Need-more flags follow the speed refusal and origin-only mode.
  EXPECT_EQ(1u, cm_is_need_more_server_res(m, -1));
  // Refusing more sources switches off the request for servers and for peers alike.
  m->_refuse_more_res = 1;
  EXPECT_EQ(0u, cm_is_need_more_server_res(m, -1));
  EXPECT_EQ(0u, cm_is_need_more_peer_res(m, 3));
}

// Two peers with the same id are added, differing in flags, address, port and kind. Each should
// raise the counter of its own NAT case and source kind, first when added and again when its pipe
// works.
TEST_F(ConnectManagerTest, PeerStatisticsByNatCaseAndSourceKind) {
  // A private local address makes this host count as behind NAT, and it has to be stored before
  // the peers are classified.
  settings_set_str_item("system.local_ip", "192.168.0.9");  // this host behind NAT
  connect_manager* m = manager();
  const std::string id(16, 'n');
  const uint8_t cid[20] = {};
  cm_add_active_peer_resource(m, -1, id.data(), cid, 1, 0x05, 1, 1, 0, 5, 0);  // both behind one NAT, tracker
  cm_add_active_peer_resource(m, -1, id.data(), cid, 1, 0x00, 2, 2, 0, 5, 1);  // only we are, phub
  // A reference into the manager, not a copy, so the checks after the status update see the new
  // counts.
  const cm_report_para& r = *cm_get_report_para(m, -1);
  EXPECT_EQ(1u, r._peer_both_nat_added);
  EXPECT_EQ(1u, r._peer_same_nat_added);
  EXPECT_EQ(1u, r._peer_we_nat_added);
  EXPECT_EQ(1u, r._peer_kind0_added);
  EXPECT_EQ(1u, r._peer_kind1_added);
  cm_create_pipes(m);
  set_state(&m->_connecting_peer_pipe_list, PIPE_STATE_WORKING, m);
  EXPECT_EQ(1u, r._peer_same_nat_worked);
  EXPECT_EQ(1u, r._peer_we_nat_worked);
  EXPECT_EQ(1u, r._peer_kind1_worked);
}

// --- the cross-task dispatch -------------------------------------------------------------------

TEST_F(ConnectManagerTest, DispatchWorksEveryFourthTickFromTheSecond) {
  // The round number grows only when a dispatch does its work, so comparing it before and after
  // each call shows which ticks were active: 2, 6 and 10.
  connect_manager* m = manager();
  // Makes the manager old enough to join, so that the first working tick can take it in.
  kx_clock_advance(cm_global_task_test_time());
  std::vector<uint32_t> worked;
  for (uint32_t tick = 1; tick <= 10; ++tick) {
    const uint32_t before = gcm_get_ptr()->_round;
    cm_do_global_connect_dispatch();
    if (gcm_get_ptr()->_round != before) worked.push_back(tick);
  }
  EXPECT_EQ((std::vector<uint32_t>{2, 6, 10}), worked);
  EXPECT_EQ(3u, m->_global_level);  // joined, then rated alone at the average
}

// Level 0 means not joined. The manager stays there one millisecond short of the test time and
// joins at level 1 exactly on it, bringing both its connecting and its working pipe into the
// global count.
TEST_F(ConnectManagerTest, ManagersJoinAfterTheTestTimeAndBringTheirPipes) {
  connect_manager* m = manager();
  add_server(m, "http://j.example/f");
  add_server(m, "http://k.example/f");
  cm_create_pipes(m);
  pipes(&m->_connecting_server_pipe_list)[0]->_state = PIPE_STATE_WORKING;
  cm_update_connect_status(m);
  kx_clock_advance(cm_global_task_test_time() - 1);
  gcm_check_cm_level();
  EXPECT_EQ(0u, m->_global_level);
  kx_clock_advance(1);
  gcm_check_cm_level();
  EXPECT_EQ(1u, m->_global_level);
  EXPECT_EQ(2u, gcm_get_ptr()->_pipe_num);
  EXPECT_EQ(1u, list_size(&gcm_get_ptr()->_working_pipes));
  // A joined manager's round only orders; the dispatch opens pipes.
  add_server(m, "http://l.example/f");
  cm_create_pipes(m);
  EXPECT_EQ(1u, list_size(&m->_idle_server_res_list));
  // Closing a pipe marks its entry dead; ordering frees it.
  data_pipe* working = pipes(&m->_working_server_pipe_list).at(0);
  // The pipe leaves the manager's list before it is destroyed, because closing frees it and the
  // list entry would then point to freed memory.
  cm_list_remove(&m->_working_server_pipe_list, working);
  cm_destroy_single_pipe(m, working);
  // The global count drops at once, while the dead entry stays in the list until the next
  // ordering.
  EXPECT_EQ(1u, gcm_get_ptr()->_pipe_num);
  gcm_order_global_using_pipes();
  EXPECT_EQ(0u, list_size(&gcm_get_ptr()->_working_pipes));
}

// Each manager's speed is compared with the average. With 100 and 300 the average is 200, which
// gives levels 2 and 4; 180 and 220 are close enough to it for both to get 3.
TEST_F(ConnectManagerTest, RatingLevelsAndTheShareOfManagersNotJoined) {
  connect_manager* a = manager();
  connect_manager* b = manager();
  global_connect_manager* g = gcm_get_ptr();
  // Marks both managers as joined by hand, which skips the waiting time; the joined count has to
  // agree with the levels.
  a->_global_level = b->_global_level = 1;
  g->_joined_num = 2;
  struct Case {
    uint32_t sa, sb, la, lb;
  };
  for (const Case& c : {Case{100, 300, 2, 4}, Case{180, 220, 3, 3}}) {
    a->_server_speed = c.sa;
    // This speed counts as peer speed and the other as server speed, so the rating has to add up
    // both kinds.
    b->_peer_speed = c.sb;
    g->_filter._task_speed = c.sa + c.sb;
    gcm_calc_global_connect_level();
    EXPECT_EQ(c.la, a->_global_level);
    EXPECT_EQ(c.lb, b->_global_level);
  }
  EXPECT_EQ(50u, g->_budget);
  manager();  // not joined
  gcm_calc_global_connect_level();
  // Three managers share 50 pipes, and 50 / 3 gives 16. The one that has not joined works within
  // that per-task limit, and the other 34 remain as budget for the two that have.
  EXPECT_EQ(16u, cm_max_pipe_num());
  EXPECT_EQ(16u, cm_max_connecting_pipe_num());
  EXPECT_EQ(34u, g->_budget);
}

// The pipes in use leave 34 - 30 = 4 places, fewer than the 5 reserved for speed testing, so 5 are
// allowed. The manager has 10 idle servers, enough to use the whole allowance.
TEST_F(ConnectManagerTest, SelectionRaisesASmallBudgetToTheTestSpeedPipes) {
  connect_manager* m = manager();
  for (int i = 0; i < 10; ++i) add_server(m, "http://b" + std::to_string(i) + ".example/f");
  global_connect_manager* g = gcm_get_ptr();
  m->_global_level = 3;
  g->_joined_num = 1;
  g->_pipe_num = 30;
  g->_budget = 34;
  g->_test_speed_pipe_num = 5;
  g->_round = 1;
  ASSERT_EQ(0, gcm_select_pipe_to_create());
  EXPECT_EQ(5u, m->_global_idle_res_num);
  EXPECT_EQ(2u, g->_round);
  // Over budget: nothing in this dispatch.
  g->_pipe_num = 40;
  g->_budget = 34;
  // 40 pipes against a budget of 34 is refused outright; the test-speed reserve does not override
  // it.
  EXPECT_NE(0, gcm_select_pipe_to_create());
  // The allowance opens exactly that many pipes.
  ASSERT_EQ(0, gcm_create_manager_pipes(m));
  EXPECT_EQ(5u, list_size(&m->_connecting_server_pipe_list));
}

// An equal split of 20 would give each manager 10, but a has only two idle servers. Its unused 8
// go to b, which has 30 to open, and the budget ends at 0.
TEST_F(ConnectManagerTest, IdleAllowancesLeaveTheRestForOthers) {
  connect_manager* a = manager();
  connect_manager* b = manager();
  add_server(a, "http://a1.example/f");
  add_server(a, "http://a2.example/f");
  for (int i = 0; i < 30; ++i) add_server(b, "http://b" + std::to_string(i) + ".example/f");
  global_connect_manager* g = gcm_get_ptr();
  a->_global_level = b->_global_level = 3;
  g->_joined_num = 2;
  g->_budget = 20;
  ASSERT_EQ(0, gcm_set_global_idle_res_num());
  EXPECT_EQ(2u, a->_global_idle_res_num);
  EXPECT_EQ(18u, b->_global_idle_res_num);
  EXPECT_EQ(0u, g->_budget);
}

TEST_F(ConnectManagerTest, CandidatesPickedByBestSpeedThenOpened) {
  connect_manager* m = manager();
  for (int i = 0; i < 3; ++i) add_server(m, "http://c" + std::to_string(i) + ".example/f");
  cm_create_pipes(m);
  // Opening and then pausing is how the test turns the servers into candidates. The flag is then
  // cleared directly, because a real resume would open them again.
  cm_pause_pipes(m);
  m->_pause = 0;
  std::vector<resource*> c = resources(&m->_candidate_server_res_list);
  c[0]->_max_speed = 10;
  c[1]->_max_speed = 30;
  c[2]->_max_speed = 20;
  m->_global_level = 3;
  for (resource* r : c) gcm_register_candidate_res(m, r);
  global_connect_manager* g = gcm_get_ptr();
  g->_budget = 2;
  // With a budget of 2, the servers with best speeds 30 and 20 are picked and leave the global
  // list. The one with 10 stays registered for a later round.
  gcm_select_candidate_res_to_create_pipe();
  EXPECT_EQ(0u, c[0]->_global_pick);
  EXPECT_EQ(1u, c[1]->_global_pick);
  EXPECT_EQ(1u, c[2]->_global_pick);
  EXPECT_EQ(1u, list_size(&g->_candidates));
  ASSERT_EQ(0, gcm_create_pipes_from_candidate_res(m, false));
  EXPECT_EQ(2u, list_size(&m->_using_server_res_list));
  // Opening the pipe clears the pick mark, so the resource is not opened a second time for the
  // same pick.
  EXPECT_EQ(0u, c[1]->_global_pick);
}

// Runs the marking across tasks and then the closing inside the task. Two pipes carry the speed
// and two stand at 0, and closing both still leaves the low limit of 2.
TEST_F(ConnectManagerTest, CrossTaskMarkingClosesSlowPipesDownToTheLowLimit) {
  connect_manager* m = manager();
  for (int i = 0; i < 4; ++i) add_server(m, "http://g" + std::to_string(i) + ".example/f");
  cm_create_pipes(m);
  std::vector<data_pipe*> p = pipes(&m->_connecting_server_pipe_list);
  const uint32_t speeds[] = {60000, 30000, 0, 0};
  for (size_t i = 0; i < p.size(); ++i) p[i]->_speed = speeds[i];
  set_state(&m->_connecting_server_pipe_list, PIPE_STATE_WORKING, m);
  kx_clock_advance(cm_global_task_test_time());
  add_server(m, "http://idle.example/f");  // an idle source makes the filter run
  // This update lets the manager join and registers its four working pipes, which the filter
  // needs.
  gcm_update_connect_status();
  ASSERT_EQ(1u, m->_global_level);
  ASSERT_EQ(4u, list_size(&gcm_get_ptr()->_working_pipes));
  ASSERT_EQ(0, gcm_filter_low_speed_pipe());
  // Both pipes at 0 were marked (score 0 ignores the quota); the low limit of 2 is kept.
  EXPECT_EQ((std::vector<data_pipe*>{p[0], p[1]}), pipes(&m->_working_server_pipe_list));
  EXPECT_EQ(2u, list_size(&m->_candidate_server_res_list));
  // The servers of the closed pipes are also offered as global candidates, so a later dispatch can
  // open them again.
  EXPECT_EQ(2u, list_size(&gcm_get_ptr()->_candidates));
}

// The request for 80 is cut to the fast-network maximum of 50, and the store receives the cut
// value, not the requested one.
TEST_F(ConnectManagerTest, MaxPipeSetterUnderTheCrossTaskStrategy) {
  ASSERT_EQ(0, cm_set_task_max_pipe(80));
  EXPECT_EQ(50u, gcm_get_ptr()->_max_pipe_num);
  EXPECT_EQ(16u, gcm_get_ptr()->_max_filter_pipe_num);
  int stored = 0;
  settings_get_int_item("connect_manager.global_max_pipe_num", &stored);
  EXPECT_EQ(50, stored);
  gcm_set_max_pipe_num(1);
  // With a maximum of 1 there is no room for a speed-testing pipe, so its number drops from 1 to
  // 0.
  EXPECT_EQ(0u, gcm_get_ptr()->_test_speed_pipe_num);
}

// The pause of an engine HTTP request: server pipes to private-network hosts
// keep going, everything else closes and nothing opens until the resume.
class GlobalPause : public ConnectManagerTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool fast_net() override { return GetParam(); }
};

// The streaming task count is 1 in both runs, so the network alone decides the outcome. On the
// fast network the call still returns 0 but pauses nothing, so a caller has to ask
// is_pause_global_pipes().
TEST_P(GlobalPause, PausesUnlessStreamingOnAFastNetwork) {
  g_vod_tasks = 1;
  connect_manager* m = manager();
  add_server(m, "http://192.168.1.5/f");
  add_server(m, "http://8.8.8.8/f");
  add_peer(m, 'z', 5);
  const std::string cdn = "http://cdn.example/f";
  m->_cdn_mode = 1;
  cm_add_server_resource(m, -1, cdn.data(), uint32_t(cdn.size()), nullptr, 0, CM_CDN_SERVER_KIND);
  cm_create_pipes(m);
  ASSERT_EQ(2u, list_size(&m->_connecting_server_pipe_list));
  ASSERT_EQ(1u, list_size(&m->_connecting_peer_pipe_list));
  ASSERT_FALSE(pipes(&m->_cdn_pipe_list).empty());
  ASSERT_EQ(0, cm_pause_global_pipes());
  if (GetParam()) {
    EXPECT_EQ(0u, is_pause_global_pipes());
    EXPECT_EQ(2u, list_size(&m->_connecting_server_pipe_list));
    return;
  }
  EXPECT_EQ(1u, is_pause_global_pipes());
  ASSERT_EQ(1u, list_size(&m->_connecting_server_pipe_list));
  // Wrapped in a string so that the text is compared; host() returns a plain character pointer.
  EXPECT_EQ(std::string("192.168.1.5"), FakeKinds::host(pipes(&m->_connecting_server_pipe_list)[0]->_resource));
  EXPECT_EQ(0u, list_size(&m->_connecting_peer_pipe_list));
  EXPECT_EQ(0u, list_size(&m->_cdn_pipe_list));
  EXPECT_EQ(1u, list_size(&m->_using_server_res_list));
  EXPECT_EQ(1u, list_size(&m->_candidate_server_res_list));
  EXPECT_EQ(1u, list_size(&m->_candidate_peer_res_list));
  // Remembered so that the checks below can show that neither a manager round nor the dispatch
  // opens a pipe during the pause, and that the resume opens some by itself.
  const uint32_t opens = kinds_.opens;
  cm_create_pipes(m);
  cm_do_global_connect_dispatch();
  EXPECT_EQ(opens, kinds_.opens);
  ASSERT_EQ(0, cm_resume_global_pipes());
  EXPECT_EQ(0u, is_pause_global_pipes());
  EXPECT_GT(kinds_.opens, opens);
}

// false runs the slow-network branch, where the pause takes effect, and true the fast one.
INSTANTIATE_TEST_SUITE_P(NetworkTypes, GlobalPause, ::testing::Values(false, true));

}  // namespace
