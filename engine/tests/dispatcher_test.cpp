/*
 * Runs the dispatcher against a fake file, fake pipe lists and a recording function table, and
 * checks which ranges it offers to which pipe. The dispatcher reads targets, priority ranges and
 * failed blocks through the ds_data_info callbacks and finds its pipes through ds_connect_ops;
 * what it decides comes back through change_range or p2p_change_ranges and is logged as an Offer.
 * A test fills the file and the lists, dispatches for all pipes or for a single one, and compares
 * the log. The fakes find their state through two global pointers, which a fixture has to set
 * before the first dispatch. A second fixture checks timing only, by counting dispatch rounds.
 */
#include "engine/dispatcher/dispatcher.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine/data_manager/correct_manager.h"
#include "engine/data_pipe/data_pipe.h"
#include "engine/task_manager/engine_state.h"
#include "engine/tests/data_fixture.h"
#include "runtime/common/clock.h"
#include "runtime/common/settings.h"
#include "runtime/tests/frame_fixture.h"
#include "testing/support/runtime_fixture.h"

namespace {

using enginetest::ranges_of;

struct Offer {
  data_pipe* pipe;
  kx_range range;
  // Holds the cancel argument of change_range or the force argument of p2p_change_ranges,
  // depending on which route the offer took.
  int cancel;
};

// The task side: a file, its targets and its failed blocks.
struct FakeFile {
  // Counted in bytes, while the ranges below count units of 16384 bytes: a file of 100 units has
  // size 100 * 16384.
  uint64_t size = 0;
  int only_origin = 0;
  int vod = 0;
  resource* origin = nullptr;
  std::vector<kx_range> priority;
  std::vector<kx_range> missing;
  correct_manager corrector{};
};

// The connect manager's pipe lists.
struct FakeManager {
  tagLIST working_servers, connecting_servers, working_peers, connecting_peers, cdn;
  // Goes up once per create_pipes call, which the tests use as the number of dispatches.
  int rounds = 0;
};

// The connect callbacks get no user data, so they reach the current fixture through these
// pointers. TearDown sets back to null those its fixture set.
std::vector<Offer>* g_offers = nullptr;
FakeManager* g_manager = nullptr;

// Replaces the content of out instead of adding to it, so a list that is used again carries
// nothing over.
void fill(kx_range_list* out, const std::vector<kx_range>& ranges) {
  range_list_clear(out);
  for (const kx_range& r : ranges) range_list_add_range(out, &r, nullptr, nullptr);
}

// f comes back as the argument u of each callback, so the FakeFile has to outlive the dispatcher
// that uses this info.
ds_data_info fake_info(FakeFile* f) {
  ds_data_info i{};
  i.get_file_size = [](void* u) { return static_cast<FakeFile*>(u)->size; };
  i.is_only_using_origin_res = [](void* u) { return static_cast<FakeFile*>(u)->only_origin; };
  i.is_origin_resource = [](void* u, resource* r) {
    // A null resource is never the origin, so a file without an origin has no origin pipes at all.
    return r && r == static_cast<FakeFile*>(u)->origin ? 1 : 0;
  };
  i.get_priority_range = [](void* u, kx_range_list* out) {
    fill(out, static_cast<FakeFile*>(u)->priority);
    return 0;
  };
  // Offers do not shrink the missing list. The same targets are reported at each dispatch until a
  // test changes them.
  i.get_uncomplete_range = [](void* u, kx_range_list* out) {
    fill(out, static_cast<FakeFile*>(u)->missing);
    return 0;
  };
  // Lends the corrector's own list, not a copy, so marks the dispatcher puts on a block can be
  // read from file_.corrector afterwards. An empty list is reported as null.
  i.get_error_range_block_list = [](void* u, tagLIST** out) {
    tagLIST* l = &static_cast<FakeFile*>(u)->corrector._error_block_list;
    *out = list_size(l) ? l : nullptr;
    return 0;
  };
  i.is_vod_mode = [](void* u) { return static_cast<FakeFile*>(u)->vod; };
  i._user_data = f;
  return i;
}

ds_connect_ops fake_ops() {
  ds_connect_ops o{};
  // The comma expression counts the round and then returns 0 as the success code; the list getters
  // below use the same form.
  o.create_pipes = [](connect_manager*) { return ++g_manager->rounds, 0; };
  // Lists the given manager as the only one, so its fake pipe lists are the whole set the
  // dispatcher sees.
  o.get_connect_manager_list = [](connect_manager* m, tagLIST* out) { return list_push(out, m); };
  o.get_working_server_pipe_list = [](connect_manager*, tagLIST** out) { return *out = &g_manager->working_servers, 0; };
  o.get_connecting_server_pipe_list = [](connect_manager*, tagLIST** out) {
    return *out = &g_manager->connecting_servers, 0;
  };
  o.get_working_peer_pipe_list = [](connect_manager*, tagLIST** out) { return *out = &g_manager->working_peers, 0; };
  o.get_connecting_peer_pipe_list = [](connect_manager*, tagLIST** out) {
    return *out = &g_manager->connecting_peers, 0;
  };
  o.get_cdn_pipe_list = [](connect_manager*, tagLIST** out) { return *out = &g_manager->cdn, 0; };
  // Logged in the same place as the table's change_range, so tests need not care which route an
  // offer to a peer pipe takes.
  o.p2p_change_ranges = [](data_pipe* p, const kx_range* r, int force) {
    g_offers->push_back(Offer{p, *r, force});
    return 0;
  };
  return o;
}

// A pipe whose interface records every range offered to it.
struct Pipe {
  data_pipe pipe{};
  pipe_interface pi{};
  resource res{};
};

class DispatcherTest : public kxtest::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    // Time moves only when a test advances it, which makes the limits of 6000 ms and 15 s testable
    // to the millisecond.
    kx_clock_use_manual(1000000);
    enginetest::start_data_modules();
    ASSERT_EQ(0, init_dispatcher_module());
    g_offers = &offers_;
    g_manager = &manager_;
    // The lists are plain members without a constructor call here, so they need list_init before
    // the first push.
    for (tagLIST* l : {&manager_.working_servers, &manager_.connecting_servers, &manager_.working_peers,
                       &manager_.connecting_peers, &manager_.cdn}) {
      list_init(l);
    }
    init_correct_manager(&file_.corrector);
    pft_clear_func_table(&table_);
    // Only records the offer and leaves the pipe untouched. A pipe that got an offer therefore
    // does not hold that range unless the test stores it itself.
    table_.change_range = [](data_pipe* p, const kx_range* r, int cancel) {
      g_offers->push_back(Offer{p, *r, cancel});
      return 0;
    };
    // Ranges are stored as given, as for the pipes of a task.
    table_.set_dispatcher_range = [](data_pipe*, const kx_range* given, kx_range* out) { return *out = *given, 0; };
    table_.get_dispatcher_range = [](data_pipe*, const kx_range* stored, kx_range* out) { return *out = *stored, 0; };
    const ds_connect_ops ops = fake_ops();
    // These ops sit in the global engine state, not in the dispatcher, so TearDown has to put the
    // real ones back for later tests.
    ev_g().dispatcher.connect_ops = ops;
    const ds_data_info info = fake_info(&file_);
    ds_init_dispatcher(&ds_, &info, reinterpret_cast<connect_manager*>(&manager_));
  }
  void TearDown() override {
    // The dispatcher goes first, while its pipes, lists and file info still exist; the modules
    // they rely on are stopped last.
    ds_unit_dispatcher(&ds_);
    ev_g().dispatcher.connect_ops = ds_real_connect_ops();
    for (auto& p : pipes_) uninit_pipe_info(&p->pipe);
    unit_correct_manager(&file_.corrector);
    for (tagLIST* l : {&manager_.working_servers, &manager_.connecting_servers, &manager_.working_peers,
                       &manager_.connecting_peers, &manager_.cdn}) {
      list_clear(l);
    }
    g_offers = nullptr;
    g_manager = nullptr;
    uninit_dispatcher_module();
    enginetest::stop_data_modules();
    RuntimeTest::TearDown();
  }

  // A working pipe in the list; kind: 's' seekable server, 'n' not seekable,
  // 'x' not range capable, 'p' peer.
  data_pipe* add_pipe(char kind, tagLIST* list = nullptr, resource* shared = nullptr) {
    // Pipes are held by pointer because the lists and the offers keep their addresses, which must
    // not move when the vector grows.
    pipes_.push_back(std::make_unique<Pipe>());
    Pipe& p = *pipes_.back();
    const bool peer = kind == 'p';
    init_resource_info(&p.res, peer ? RESOURCE_TYPE_PEER : RESOURCE_TYPE_HTTP);
    // With shared set, several pipes report the same resource, which lets more than one pipe count
    // as the origin.
    init_pipe_info(&p.pipe, peer ? PIPE_TYPE_PEER : PIPE_TYPE_HTTP, shared ? shared : &p.res, nullptr);
    pi_init_pipe_interface(&p.pi, PIPE_INTERFACE_TYPE_TASK, -1, 0, &table_);
    dp_set_pipe_interface(&p.pipe, &p.pi);
    p.pipe._state = PIPE_STATE_WORKING;
    // An 'n' pipe can take ranges but not seek; an 'x' pipe can do neither.
    p.pipe._range_capable = kind != 'x';
    p.pipe._seekable = kind == 's' || kind == 'p';
    list_push(list ? list : (peer ? &manager_.working_peers : &manager_.working_servers), &p.pipe);
    return &p.pipe;
  }

  // Keeps the order in which offers were made but drops the cancel flag; tests that need the flag
  // read offers_ directly.
  std::vector<kx_range> offered_to(data_pipe* p) {
    std::vector<kx_range> out;
    for (const Offer& o : offers_) {
      if (o.pipe == p) out.push_back(o.range);
    }
    return out;
  }

  FakeFile file_;
  FakeManager manager_;
  pipe_function_table table_{};
  dispatcher ds_{};
  std::vector<Offer> offers_;
  std::vector<std::unique_ptr<Pipe>> pipes_;
};

TEST_F(DispatcherTest, WithoutASizeOnePipeFetchesFromTheStart) {
  data_pipe* a = add_pipe('s');
  data_pipe* b = add_pipe('s');
  // The size is still 0, so there are no units to split: the first pipe gets an open-ended range
  // and the second gets nothing.
  ds_do_dispatch(&ds_);
  EXPECT_EQ(1, manager_.rounds) << "one pipe round first";
  ASSERT_EQ(1u, offers_.size());
  EXPECT_EQ(a, offers_[0].pipe);
  EXPECT_EQ((kx_range{0, 0xFFFFFFFFu}), offers_[0].range);
  offers_.clear();
  // The first offer was only logged, so a still holds no range. Giving b one by hand is what makes
  // the second dispatch stay silent.
  const kx_range some{0, 4};
  dp_add_uncomplete_ranges(b, &some);
  ds_do_dispatch(&ds_);
  EXPECT_TRUE(offers_.empty()) << "a pipe already has ranges";
}

TEST_F(DispatcherTest, OriginWithoutRangesGetsTheWholeFileOnce) {
  file_.size = 100ull * 16384;
  file_.only_origin = 1;
  file_.missing = {{0, 100}};
  data_pipe* origin = add_pipe('x');
  data_pipe* other = add_pipe('s');
  // Makes this pipe's own resource the origin. It cannot take ranges, so the 100 missing units go
  // to it in one piece.
  file_.origin = origin->_resource;
  ds_do_dispatch(&ds_);
  EXPECT_EQ((std::vector<kx_range>{{0, 100}}), offered_to(origin));
  EXPECT_TRUE(offered_to(other).empty()) << "origin only";
}

TEST_F(DispatcherTest, OriginOnlySplitsAmongOriginPipes) {
  file_.size = 100ull * 16384;
  file_.only_origin = 1;
  file_.missing = {{0, 100}};
  // Both pipes point at this one resource and so both count as origin pipes; the 100 units are cut
  // into two halves of 50.
  resource origin{};
  init_resource_info(&origin, RESOURCE_TYPE_HTTP);
  file_.origin = &origin;
  data_pipe* a = add_pipe('s', nullptr, &origin);
  data_pipe* b = add_pipe('s', nullptr, &origin);
  ds_do_dispatch(&ds_);
  EXPECT_EQ((std::vector<kx_range>{{0, 50}}), offered_to(a));
  EXPECT_EQ((std::vector<kx_range>{{50, 50}}), offered_to(b));
}

TEST_F(DispatcherTest, NormalDispatchCutsEqualChunksForIdlePipes) {
  file_.size = 1000ull * 16384;
  file_.missing = {{0, 1000}};
  std::vector<data_pipe*> p;
  for (int i = 0; i < 4; ++i) p.push_back(add_pipe('s'));
  ds_do_dispatch(&ds_);
  // 1000 units over 4 idle pipes gives 250 each, starting at 0, 250, 500 and 750.
  for (int i = 0; i < 4; ++i) EXPECT_EQ((std::vector<kx_range>{{uint32_t(250 * i), 250}}), offered_to(p[i]));
  EXPECT_EQ(4u, offers_.size());
}

TEST_F(DispatcherTest, NextRangeForOnePipe) {
  file_.size = 1000ull * 16384;
  struct Case {
    const char* label;
    char kind;
    kx_range download;
    std::vector<kx_range> missing;
    std::vector<kx_range> expected;
  };
  // The download {100, 50} ends before unit 150. In the first case the missing run starts at 151,
  // and the offer bridges that one-unit gap: {150, 301} ends at 451, just as {151, 300} does. In
  // the second case the run starts right at 150 and is offered as it is.
  const std::vector<Case> cases = {
      {"not seekable continues one unit on", 'n', {100, 50}, {{151, 300}}, {{150, 301}}},
      {"not seekable continues at its end", 'n', {100, 50}, {{150, 10}}, {{150, 10}}},
      {"seekable with a range gets nothing", 's', {100, 50}, {{151, 300}}, {}},
      {"not range capable gets nothing", 'x', {0, 0}, {{0, 10}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    offers_.clear();
    file_.missing = c.missing;
    // Pipes of earlier cases stay in the list, which does no harm because only the pipe passed in
    // is dispatched.
    data_pipe* p = add_pipe(c.kind);
    dp_set_download_range(p, &c.download);
    ds_dispatch_at_pipe(&ds_, p);
    EXPECT_EQ(c.expected, offered_to(p));
  }
}

TEST_F(DispatcherTest, NextRangeTakesTheHeadThenHalvesTheLargestRun) {
  file_.size = 1000ull * 16384;
  file_.missing = {{0, 100}, {500, 300}};
  const kx_range all{0, 1000};
  data_pipe* a = add_pipe('s');
  data_pipe* b = add_pipe('s');
  dp_add_can_download_ranges(a, &all);
  dp_add_can_download_ranges(b, &all);
  ds_dispatch_at_pipe(&ds_, a);
  EXPECT_EQ((std::vector<kx_range>{{0, 100}}), offered_to(a));
  // The index records the head run as handed out. The missing list still contains it, so this
  // record is what steers b elsewhere.
  EXPECT_EQ(0, ds_._head_index);
  ds_dispatch_at_pipe(&ds_, b);
  // The largest run left is {500, 300}; its second half starts at 500 + 150 = 650 and holds 150
  // units.
  EXPECT_EQ((std::vector<kx_range>{{650, 150}}), offered_to(b));
}

TEST_F(DispatcherTest, StreamingCapsByPipeSpeed) {
  file_.size = 1000ull * 16384;
  file_.vod = 1;
  file_.missing = {{0, 1000}};
  const kx_range all{0, 1000};
  data_pipe* fast = add_pipe('s');
  dp_add_can_download_ranges(fast, &all);
  // 16384 B/s is one unit a second, and the expected 10 units are ten seconds' worth. A pipe with
  // speed 0 still gets one unit, not an empty range.
  fast->_speed = 16384;
  ds_dispatch_at_pipe(&ds_, fast);
  ASSERT_EQ(1u, offered_to(fast).size());
  EXPECT_EQ((kx_range{0, 10}), offered_to(fast)[0]);
  data_pipe* still = add_pipe('s');
  dp_add_can_download_ranges(still, &all);
  still->_speed = 0;
  ds_dispatch_at_pipe(&ds_, still);
  ASSERT_EQ(1u, offered_to(still).size());
  EXPECT_EQ(1u, offered_to(still)[0]._num);
}

TEST_F(DispatcherTest, StreamingHeadStaysWithItsPipeForSixSeconds) {
  file_.size = 1000ull * 16384;
  file_.vod = 1;
  file_.missing = {{0, 1000}};
  const kx_range all{0, 1000};
  data_pipe* first = add_pipe('s');
  dp_add_can_download_ranges(first, &all);
  first->_speed = 16384;
  ds_dispatch_at_pipe(&ds_, first);
  ASSERT_EQ((std::vector<kx_range>{{0, 10}}), offered_to(first));
  // One millisecond short of the hold time, so unit 0 still belongs to the first pipe. The later
  // advance of 2 brings the total to 6001 ms and frees it.
  kx_clock_advance(5999);
  data_pipe* second = add_pipe('s');
  dp_add_can_download_ranges(second, &all);
  second->_speed = 16384;
  ds_dispatch_at_pipe(&ds_, second);
  ASSERT_EQ(1u, offered_to(second).size());
  EXPECT_NE(0u, offered_to(second)[0]._index) << "the head is held";
  kx_clock_advance(2);
  data_pipe* third = add_pipe('s');
  dp_add_can_download_ranges(third, &all);
  third->_speed = 16384;
  ds_dispatch_at_pipe(&ds_, third);
  EXPECT_EQ((std::vector<kx_range>{{0, 10}}), offered_to(third)) << "held past 6000 ms: free again";
}

TEST_F(DispatcherTest, StreamingDispatchCapsIdlePipesFromThePlayPosition) {
  file_.size = 1000ull * 16384;
  file_.vod = 1;
  file_.missing = {{0, 1000}};
  data_pipe* a = add_pipe('s');
  data_pipe* b = add_pipe('s');
  a->_speed = 16384;
  // Twice the speed gives twice the share: 20 units, placed right after the 10 units of the first
  // pipe.
  b->_speed = 2 * 16384;
  ds_do_dispatch(&ds_);
  EXPECT_EQ((std::vector<kx_range>{{0, 10}}), offered_to(a));
  EXPECT_EQ((std::vector<kx_range>{{10, 20}}), offered_to(b));
}

TEST_F(DispatcherTest, StreamingLeavesOutAPipeIdleForFifteenSeconds) {
  file_.size = 1000ull * 16384;
  file_.vod = 1;
  file_.missing = {{0, 1000}};
  data_pipe* stale = add_pipe('s');
  const kx_range dl{0, 10};
  dp_set_download_range(stale, &dl);
  dp_add_uncomplete_ranges(stale, &dl);
  // A pending cancel and a stored range make any handling of this pipe visible. Both must be
  // unchanged after the dispatch at 15001 ms.
  stale->_cancel_pending = 1;
  stale->_last_activity_time = kx_clock_ms32();
  kx_clock_advance(15001);
  ds_do_dispatch(&ds_);
  EXPECT_TRUE(offered_to(stale).empty());
  EXPECT_EQ(1u, dp_get_uncomplete_ranges_list_size(stale)) << "no change";
  EXPECT_EQ(1u, stale->_cancel_pending);
}

TEST_F(DispatcherTest, CorrectionsAvoidBlamedResourcesAndOriginBlocksGoToTheOrigin) {
  file_.size = 64ull * 16384;
  file_.missing = {{0, 64}};
  data_pipe* blamed = add_pipe('s');
  data_pipe* other = add_pipe('s');
  // Names the resources blamed for the failed block; here it is only the one of the first pipe.
  tagLIST res;
  list_init(&res);
  list_push(&res, blamed->_resource);
  const kx_range block{0, 16};
  correct_manager_add_error_block(&file_.corrector, &block, &res);
  list_clear(&res);
  ds_do_dispatch(&ds_);
  ASSERT_FALSE(offered_to(other).empty());
  EXPECT_EQ(block, offered_to(other)[0]);
  // The pipe also remembers the block as its correction, next to the offer itself.
  EXPECT_EQ(block, other->_correction_range);
  // The blamed pipe may still fetch other targets, so only offers below unit 16 would break the
  // rule.
  for (const kx_range& r : offered_to(blamed)) EXPECT_GE(r._index, 16u) << "never the blamed block";
}

TEST_F(DispatcherTest, OriginBlocksOnlyToTheOriginElseUncorrectable) {
  file_.size = 64ull * 16384;
  file_.missing = {{0, 64}};
  data_pipe* origin = add_pipe('s');
  data_pipe* other = add_pipe('s');
  file_.origin = origin->_resource;
  correct_manager_set_origin_res(&file_.corrector, origin->_resource);
  tagLIST res;
  list_init(&res);
  list_push(&res, origin->_resource);
  const kx_range block{16, 16};
  correct_manager_add_error_block(&file_.corrector, &block, &res);  // the origin's own bad data
  list_clear(&res);
  ds_do_dispatch(&ds_);
  ASSERT_FALSE(offered_to(origin).empty());
  EXPECT_EQ(block, offered_to(origin)[0]);
  // True only for an overlap with units 16 to 31. An offer of {0, 16} ends at 16 and passes, while
  // {0, 17} would fail.
  for (const kx_range& r : offered_to(other)) EXPECT_FALSE(r._index < 32 && r._index + r._num > 16);

  // Without the origin's pipe nobody may take it: reported as not correctable.
  offers_.clear();
  list_clear(&manager_.working_servers);
  list_push(&manager_.working_servers, other);
  // Forgets the corrections given out by the first dispatch, so that neither pipe still counts as
  // working on the block.
  origin->_correction_range = kx_range{0, 0};
  other->_correction_range = kx_range{0, 0};
  dp_clear_download_range(other);
  ds_do_dispatch(&ds_);
  // The dispatcher works on the corrector's own list, so its mark on the block shows up here.
  error_block* b = static_cast<error_block*>(list_begin(&file_.corrector._error_block_list)->_data);
  EXPECT_GT(b->_error_count, 1u) << "marked as one that cannot be corrected now";
}

// With priority ranges, a manager's only CDN pipe is pointed at the play head
// (cancel 1) unless it is there already or fast and one unit before it.
TEST_F(DispatcherTest, StreamingPointsTheOnlyCdnPipeAtTheHead) {
  struct Case {
    const char* label;
    int cdn_pipes;
    bool priority;
    uint32_t speed;
    kx_range download;
    bool pointed;
  };
  // The priority run {5, 20} puts the play head at unit 5. A download of {4, 2} starts one unit
  // before it and is left alone at 4096 B/s but redirected at 1000 B/s; {5, 3} already starts
  // there and is left alone even at speed 0.
  const std::vector<Case> cases = {
      {"idle", 1, true, 0, {0, 0}, true},
      {"already at the head", 1, true, 0, {5, 3}, false},
      {"fast, one unit before", 1, true, 4096, {4, 2}, false},
      {"slow, one unit before", 1, true, 1000, {4, 2}, true},
      {"elsewhere", 1, true, 4096, {40, 2}, true},
      {"two CDN pipes", 2, true, 16384, {0, 0}, false},
      {"no priority ranges", 1, false, 16384, {0, 0}, false},
  };
  file_.size = 100ull * 16384;
  file_.vod = 1;
  file_.missing = {{0, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    offers_.clear();
    for (auto& p : pipes_) uninit_pipe_info(&p->pipe);
    pipes_.clear();
    // The pipes of the previous case were just destroyed, so their pointers must leave the list
    // before the next dispatch. These pipes are in no other list.
    list_clear(&manager_.cdn);
    file_.priority = c.priority ? std::vector<kx_range>{{5, 20}} : std::vector<kx_range>{};
    std::vector<data_pipe*> cdn;
    for (int i = 0; i < c.cdn_pipes; ++i) {
      data_pipe* p = add_pipe('p', &manager_.cdn);
      set_resource_level(p->_resource, 255);
      p->_speed = c.speed;
      p->_last_activity_time = kx_clock_ms32();
      // A length of 0 stands for an idle pipe, which gets neither a download range nor uncompleted
      // ranges.
      if (c.download._num) {
        dp_set_download_range(p, &c.download);
        dp_add_uncomplete_ranges(p, &c.download);
      }
      cdn.push_back(p);
    }
    ds_do_dispatch(&ds_);
    int at_head = 0;
    for (const Offer& o : offers_) {
      // Pointing at the head means exactly one unit at 5 with cancel 1; other offers are not
      // counted.
      if (o.range == kx_range{5, 1} && o.cancel == 1) ++at_head;
    }
    EXPECT_EQ(c.pointed ? 1 : 0, at_head);
    // For a single CDN pipe under priority, the pointing offer must be the only one, and when it
    // is not pointed there must be no offer at all. The other cases may produce ordinary offers.
    if (c.pointed || (c.cdn_pipes == 1 && c.priority)) {
      EXPECT_EQ(size_t(at_head), offers_.size()) << "that pipe is not classed further";
    }
  }
}

// The next range of a CDN pipe under priority ranges is the first run's half,
// capped by its speed; a slow CDN pipe counts as 4096 B/s.
TEST_F(DispatcherTest, StreamingNextRangeOfACdnPipe) {
  struct Case {
    const char* label;
    bool cdn;
    bool priority;
    uint32_t speed;
    kx_range first_run;
    kx_range expected;
  };
  // Half of 8 units is 4, and half of 3 rounds down to 1. Half of 40 would be 20, but 16384 B/s
  // caps it at 10. At 4096 B/s ten seconds give 2.5 units, cut to 2. The last two cases skip the
  // halving: 40 is capped at 10, and 8 fits under the cap whole.
  const std::vector<Case> cases = {
      {"half of the first run", true, true, 16384, {5, 8}, {5, 4}},
      {"one unit of a short run", true, true, 16384, {5, 3}, {5, 1}},
      {"capped by the speed", true, true, 16384, {5, 40}, {5, 10}},
      {"slow counts as 4096 B/s", true, true, 100, {5, 40}, {5, 2}},
      {"no priority: the head rule", true, false, 16384, {5, 40}, {5, 10}},
      {"not a CDN pipe: the head rule", false, true, 16384, {5, 8}, {5, 8}},
  };
  file_.size = 100ull * 16384;
  file_.vod = 1;
  const kx_range all{0, 100};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    offers_.clear();
    // The clock stands still between cases, so without this reset the head given to the previous
    // pipe would still be held.
    ds_._head_index = -1;
    ds_._head_time = -1;
    file_.priority = c.priority ? std::vector<kx_range>{c.first_run} : std::vector<kx_range>{};
    file_.missing = {c.first_run};
    data_pipe* p = add_pipe('p');
    if (c.cdn) set_resource_level(p->_resource, 255);
    p->_speed = c.speed;
    dp_add_can_download_ranges(p, &all);
    ds_dispatch_at_pipe(&ds_, p);
    EXPECT_EQ((std::vector<kx_range>{c.expected}), offered_to(p));
    // The raised speed is written back to the pipe and not just used for the calculation; among
    // these cases that applies to the one with 100 B/s.
    if (c.cdn && c.speed <= 2048) {
      EXPECT_EQ(4096u, p->_speed);
    }
  }
}

// A slow pipe is kept off the play head and takes the far end of the last run.
TEST_F(DispatcherTest, StreamingNextRangeOfASlowPipeIsTheEndOfTheLastRun) {
  file_.size = 100ull * 16384;
  file_.vod = 1;
  file_.missing = {{0, 10}, {50, 10}};
  const kx_range all{0, 100};
  data_pipe* slow = add_pipe('s');
  dp_add_can_download_ranges(slow, &all);
  slow->_speed = 1000;
  ds_dispatch_at_pipe(&ds_, slow);
  // Ten seconds at 1000 B/s are less than a unit, so the minimum of one applies, taken from the
  // end of {50, 10}: unit 59. The head index stays at -1, so a faster pipe can still take the
  // head.
  EXPECT_EQ((std::vector<kx_range>{{59, 1}}), offered_to(slow));
  EXPECT_EQ(-1, ds_._head_index);
}

// Idle pipes left after every missing unit was placed fetch the first units
// again from one unit in; slow ones are passed over for that.
TEST_F(DispatcherTest, StreamingDuplicatePassesSkipSlowPipes) {
  file_.size = 100ull * 16384;
  file_.vod = 1;
  // Three units for five pipes: three pipes get one unit each, and the remaining two are left for
  // the duplicate passes, which start at unit 1.
  file_.missing = {{0, 3}};
  std::vector<data_pipe*> p;
  for (int i = 0; i < 5; ++i) {
    p.push_back(add_pipe('s'));
    p.back()->_speed = 16384;
  }
  p[3]->_speed = 0;  // moved behind the others, then passed over
  ds_do_dispatch(&ds_);
  EXPECT_EQ((std::vector<kx_range>{{0, 1}}), offered_to(p[0]));
  EXPECT_EQ((std::vector<kx_range>{{1, 1}}), offered_to(p[1]));
  EXPECT_EQ((std::vector<kx_range>{{2, 1}}), offered_to(p[2]));
  EXPECT_EQ((std::vector<kx_range>{{1, 1}}), offered_to(p[4])) << "a duplicate";
  EXPECT_TRUE(offered_to(p[3]).empty()) << "too slow for a duplicate";

  // With all of them fast, both duplicates are placed.
  offers_.clear();
  // Makes all five pipes idle again for the second dispatch. Now p[3] keeps its place in the order
  // and gets the first duplicate, unit 1, and p[4] gets unit 2.
  for (data_pipe* q : p) dp_clear_download_range(q);
  p[3]->_speed = 16384;
  ds_do_dispatch(&ds_);
  EXPECT_EQ((std::vector<kx_range>{{1, 1}}), offered_to(p[3]));
  EXPECT_EQ((std::vector<kx_range>{{2, 1}}), offered_to(p[4]));
}

// Random scenarios: every offer lies inside the file and the targets, and
// idle pipes that run out before the duplicate passes never share a unit.
TEST_F(DispatcherTest, RandomScenariosOfferOnlyTargetsAndNeverTheSameUnitTwice) {
  // Fixed seeds here and for the dispatcher's own random choices make a failing scenario
  // repeatable; the trace gives its number.
  std::mt19937 rng(20261216);
  ds_seed_random(7);
  for (int scenario = 0; scenario < 1000; ++scenario) {
    SCOPED_TRACE(scenario);
    offers_.clear();
    for (auto& p : pipes_) uninit_pipe_info(&p->pipe);
    pipes_.clear();
    list_clear(&manager_.working_servers);
    list_clear(&manager_.working_peers);
    const uint32_t units = 1 + rng() % 2000;
    // Cuts less than one unit off the end, so the last unit may be partial but the count stays the
    // same: 2 units minus 16383 bytes is 16385 bytes, still 2 units.
    file_.size = uint64_t(units) * 16384 - rng() % 16384;
    file_.missing.clear();
    for (uint32_t at = rng() % 50; at < units;) {
      const uint32_t len = std::min<uint32_t>(1 + rng() % 300, units - at);
      file_.missing.push_back(kx_range{at, len});
      // The extra 1 leaves a gap of at least one unit, so neighbouring runs never merge into one.
      at += len + 1 + rng() % 100;
    }
    // In a small file the random start can lie past the end and leave no run; the whole file is
    // then the target.
    if (file_.missing.empty()) file_.missing.push_back(kx_range{0, units});
    // The check for shared units holds only for idle seekable pipes, so about half of the
    // scenarios use nothing else.
    const bool only_idle = rng() % 2;
    const int n = 1 + rng() % 8;
    for (int i = 0; i < n; ++i) {
      const char kinds[] = {'s', 'n', 'p'};
      data_pipe* p = add_pipe(only_idle ? 's' : kinds[rng() % 3]);
      if (!only_idle && rng() % 2) {
        const kx_range& run = file_.missing[rng() % file_.missing.size()];
        const uint32_t off = rng() % run._num;
        // Stays inside the chosen run: off is below its length, and the length drawn is between 1
        // and what remains after off.
        const kx_range dl{run._index + off, 1 + uint32_t(rng() % (run._num - off))};
        dp_set_download_range(p, &dl);
      }
      if (!only_idle && rng() % 3 == 0) {
        const kx_range part{0, 1 + uint32_t(rng() % units)};
        dp_add_can_download_ranges(p, &part);
      }
    }
    // The corrector lives as long as the fixture, so blocks from the previous scenario have to go
    // first.
    clear_error_block_list(&file_.corrector);
    kx_range_list targets;
    range_list_init(&targets);
    fill(&targets, file_.missing);
    kx_range_list allowed;  // targets and failed blocks
    range_list_init(&allowed);
    fill(&allowed, file_.missing);
    for (int b = rng() % 3; b > 0; --b) {
      // Rounds down to a multiple of 16, and the last block may be shorter. With 100 units, a draw
      // of 37 gives {32, 16} and a draw of 97 gives {96, 4}.
      const uint32_t start = rng() % units / 16 * 16;  // blocks of 16 units
      const kx_range block{start, std::min<uint32_t>(16, units - start)};
      tagLIST res;
      list_init(&res);
      list_push(&res, pipes_[rng() % pipes_.size()]->pipe._resource);
      correct_manager_add_error_block(&file_.corrector, &block, &res);
      list_clear(&res);
      // A failed block may lie outside the missing runs and still be offered for correction, so it
      // counts as allowed.
      range_list_add_range(&allowed, &block, nullptr, nullptr);
    }
    ds_do_dispatch(&ds_);
    std::vector<uint8_t> seen(units, 0);
    bool shared = false;
    for (const Offer& o : offers_) {
      if (o.range._num == 0) continue;
      EXPECT_LE(uint64_t(o.range._index) + o.range._num, units) << "inside the file";
      EXPECT_EQ(1, range_list_is_include(&allowed, &o.range)) << o.range;
      // The second bound keeps the index inside seen even when the check above has failed, since
      // EXPECT does not stop the test.
      for (uint32_t u = o.range._index; u < o.range._index + o.range._num && u < units; ++u) {
        shared = shared || seen[u];
        seen[u] = 1;
      }
    }
    // Duplicates come only after the idle pipes got a chunk each, which is
    // certain when the targets outside failed blocks are at least one unit a pipe.
    kx_range_list plain;
    range_list_init(&plain);
    fill(&plain, file_.missing);
    for (t_list_node* b = list_begin(&file_.corrector._error_block_list);
         b != list_end(&file_.corrector._error_block_list); b = b->_nxt_node) {
      range_list_delete_range(&plain, &static_cast<error_block*>(b->_data)->_range, nullptr, nullptr);
    }
    const bool enough = range_list_get_total_num(&plain) >= pipes_.size();
    range_list_clear(&plain);
    if (only_idle && enough) {
      EXPECT_FALSE(shared) << "idle pipes ran out before any duplicate";
    }
    range_list_clear(&targets);
    range_list_clear(&allowed);
  }
}

// The periodic timer on the frame's manual clock, and immediate requests.
class DispatcherTimerTest : public kxtest::FrameTest {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
    ASSERT_TRUE(kxtest::run_on_frame([&] {
      enginetest::start_data_modules();
      ASSERT_EQ(0, init_dispatcher_module());
      g_manager = &manager_;
      for (tagLIST* l : {&manager_.working_servers, &manager_.connecting_servers, &manager_.working_peers,
                         &manager_.connecting_peers, &manager_.cdn}) {
        list_init(l);
      }
      // g_offers is not set in this fixture: the pipe lists stay empty, so no offer is made. A
      // test that adds pipes here would have to set it first.
      init_correct_manager(&file_.corrector);
      const ds_connect_ops ops = fake_ops();
      ev_g().dispatcher.connect_ops = ops;
      const ds_data_info info = fake_info(&file_);
      ds_init_dispatcher(&ds_, &info, reinterpret_cast<connect_manager*>(&manager_));
    }));
  }
  void TearDown() override {
    EXPECT_TRUE(kxtest::run_on_frame([&] {
      ds_unit_dispatcher(&ds_);
      ev_g().dispatcher.connect_ops = ds_real_connect_ops();
      unit_correct_manager(&file_.corrector);
      g_manager = nullptr;
      uninit_dispatcher_module();
      enginetest::stop_data_modules();
    }));
    FrameTest::TearDown();
  }
  int rounds() {
    int r = 0;
    // The counter is read on the frame as well, because that is where the rounds are counted.
    // EXPECT is used since ASSERT cannot appear in a function that returns a value.
    EXPECT_TRUE(kxtest::run_on_frame([&] { r = manager_.rounds; }));
    return r;
  }
  FakeFile file_;
  FakeManager manager_;
  dispatcher ds_{};
};

TEST_F(DispatcherTimerTest, PeriodicEveryTwoSecondsAndImmediateOnceWhilePending) {
  ASSERT_TRUE(kxtest::run_on_frame([&] { ds_start_dispatcher(&ds_); }));
  EXPECT_EQ(1, rounds()) << "one dispatch at once";
  kx_clock_advance(1999);
  // Real time passes while the manual clock stands still at 1999 ms, which gives a timer that
  // fires too early the chance to show up.
  kx_sleep_real_ms(50);
  EXPECT_EQ(1, rounds());
  // Completes the 2000 ms period. The timer then runs on the frame at some later moment, so the
  // test waits for the count instead of reading it once.
  kx_clock_advance(1);
  EXPECT_TRUE(kxtest::wait_until([&] { return rounds() == 2; }));
  // Both requests are made within one call on the frame, so the second arrives before the first
  // can have run, and together they add one round.
  ASSERT_TRUE(kxtest::run_on_frame([&] {
    ds_start_dispatcher_immediate(&ds_);
    ds_start_dispatcher_immediate(&ds_);
  }));
  EXPECT_TRUE(kxtest::wait_until([&] { return rounds() == 3; }));
  kx_sleep_real_ms(50);
  EXPECT_EQ(3, rounds()) << "a pending immediate request is not doubled";
  ASSERT_TRUE(kxtest::run_on_frame([&] { ds_start_dispatcher_immediate(&ds_); }));
  EXPECT_TRUE(kxtest::wait_until([&] { return rounds() == 4; })) << "and may be asked again";
  ASSERT_TRUE(kxtest::run_on_frame([&] { ds_stop_dispatcher(&ds_); }));
  // Five periods' worth of time, so a timer that survived the stop would raise the count.
  kx_clock_advance(10000);
  kx_sleep_real_ms(50);
  EXPECT_EQ(4, rounds()) << "stopped";
}

}  // namespace
