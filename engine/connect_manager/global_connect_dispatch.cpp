/*
 * Shares one process-wide pipe budget among the connect managers. A manager starts outside the
 * scheme with a fixed quota and joins once its test time has passed; from then on its pipes are
 * counted and its working pipes and candidate resources are put on global lists. A periodic
 * dispatch refreshes speeds, ranks the managers, closes slow pipes, divides the free budget among
 * idle, candidate and retry resources, and then opens pipes manager by manager. The global lists
 * hold small wraps instead of the objects themselves, so a pipe or resource can disappear while
 * its wrap waits to be collected. Engine HTTP requests can pause the whole scheme.
 */
#include "engine/connect_manager/global_connect_dispatch.h"

#include <algorithm>
#include <vector>

#include "engine/connect_manager/cm_internal.h"
#include "engine/connect_manager/connect_manager_setting.h"
#include "engine/connect_manager/engine_hooks.h"
#include "engine/connect_manager/pipe_score.h"
#include "engine/task_manager/engine_state.h"
#include "runtime/common/clock.h"
#include "runtime/common/settings.h"
#include "runtime/interface/network.h"

using cm_detail::items;

namespace {

// Selection rounds 0, 6, 12 and so on are refresh rounds, in which gcm_select_pipe_to_create tops
// the budget up after the idle shares are taken, not before.
constexpr uint32_t kRefreshRounds = 6;

ev_gcm_state& S() { return ev_g().gcm; }

// Level 0 is a manager still on its own quota and 1 one that has just joined; 2, 3 and 4 rank a
// joined manager below, near or above the average speed.
bool joined(const connect_manager* m) { return m->_global_level != 0; }

// Returns a copy of the list, so a loop over it is not disturbed when the list changes. The
// pointers are borrowed and keep no manager alive.
std::vector<connect_manager*> managers() {
  std::vector<connect_manager*> out;
  for (void* m : items(&S().record._managers)) out.push_back(static_cast<connect_manager*>(m));
  return out;
}

uint32_t speed_of(const connect_manager* m) { return m->_server_speed + m->_peer_speed; }

// A dead wrap has a null target, so the scoring functions must cope with null and give it 0.
uint32_t pipe_wrap_score(void* w) {
  auto* pipe = static_cast<data_pipe*>(static_cast<gcm_wrap*>(w)->_target);
  return pipe ? pipe->_score : 0;
}
uint32_t res_wrap_score(void* w) {
  auto* res = static_cast<resource*>(static_cast<gcm_wrap*>(w)->_target);
  return res ? res->_max_speed : 0;
}
bool wrap_alive(void* w) { return !static_cast<gcm_wrap*>(w)->_dead; }
void free_pipe_wrap(void* w) { gcm_free_pipe_wrap(static_cast<gcm_wrap*>(w)); }
void free_res_wrap(void* w) { gcm_free_res_wrap(static_cast<gcm_wrap*>(w)); }

// Sorts into a temporary list and swaps the result back, so the caller's list head stays at the
// same address. The invalid function is there to return dead wraps to their pool.
int order_wraps(tagLIST* list, cm_score_fn score, cm_invalid_fn invalid) {
  tagLIST sorted;
  list_init(&sorted);
  cm_get_order_list(list, &sorted, score, wrap_alive, invalid);
  list_swap(list, &sorted);
  return list_clear(&sorted);
}

// Opens pipes from one of a manager's lists; the second kind takes what the first left.
uint32_t open_from(connect_manager* m, bool server, tagLIST* list, uint32_t allowance, bool wait_retry) {
  if (allowance == 0) return 0;
  // Returning 0 leaves the whole allowance to the manager's server list.
  if (!server && !cm_detail::peers_verifiable(m)) return 0;
  uint32_t created = 0;
  cm_create_pipes_from_list(m, list, server, allowance, wait_retry, &created);
  return created;
}

// Opens a pipe for each candidate that gcm_select_candidate_res_to_create_pipe marked. An error
// ends the walk, and marked resources further down keep their mark for a later call.
int open_picked(connect_manager* m, bool server) {
  tagLIST* candidates = server ? &m->_candidate_server_res_list : &m->_candidate_peer_res_list;
  tagLIST* using_list = server ? &m->_using_server_res_list : &m->_using_peer_res_list;
  tagLIST* discard = server ? &m->_discard_server_res_list : &m->_discard_peer_res_list;
  for (void* r : items(candidates)) {
    auto* res = static_cast<resource*>(r);
    if (!res->_global_pick) continue;
    // The mark is cleared before the attempt, so one pick pays for one attempt whether it succeeds
    // or not.
    res->_global_pick = 0;
    const int rc = server ? cm_create_single_server_pipe(m, res) : cm_create_single_active_peer_pipe(m, res);
    if (rc != 0) {
      // Not tried again at every dispatch: it goes where failed opens go.
      cm_detail::move_res(candidates, discard, res);
      return rc;
    }
    cm_detail::move_res(candidates, using_list, res);
  }
  return 0;
}

}  // namespace

// --- pools --------------------------------------------------------------------------------------

int init_pipe_wrap_slabs() {
  S().pipe_wraps.init();
  return 0;
}
int uninit_pipe_wrap_slabs() {
  S().pipe_wraps.clear();
  return 0;
}
// A null from the pool makes the register functions below return -1.
gcm_wrap* gcm_malloc_pipe_wrap() { return S().pipe_wraps.take(); }
void gcm_free_pipe_wrap(gcm_wrap* wrap) { S().pipe_wraps.give(wrap); }
int init_res_wrap_slabs() {
  S().res_wraps.init();
  return 0;
}
int uninit_res_wrap_slabs() {
  S().res_wraps.clear();
  return 0;
}
gcm_wrap* gcm_malloc_res_wrap() { return S().res_wraps.take(); }
void gcm_free_res_wrap(gcm_wrap* wrap) { S().res_wraps.give(wrap); }

// --- record -------------------------------------------------------------------------------------

int gcm_init_struct() {
  // A second start tears the first one down, so no pipe or resource keeps a pointer to an old
  // wrap.
  if (S().inited) gcm_uninit_struct();
  S().record = global_connect_manager{};
  S().paused = false;
  // These values are copied once, so the settings must be loaded before this runs. A later change
  // of the strategy setting is not seen until the next init.
  S().record._max_pipe_num = cm_global_max_pipe_num();
  S().record._test_speed_pipe_num = cm_global_test_speed_pipe_num();
  S().record._max_filter_pipe_num = cm_global_max_filter_pipe_num();
  S().record._strategy = cm_is_use_global_strategy();
  list_init(&S().record._managers);
  list_init(&S().record._working_pipes);
  list_init(&S().record._candidates);
  init_pipe_wrap_slabs();
  init_res_wrap_slabs();
  S().inited = true;
  return 0;
}

// Must run while the wrapped pipes and resources that are not marked dead still exist, since their
// back pointers are written here. Those pointers are cleared before the slabs go; otherwise a
// later gcm_mark_pipe_dead would write into released memory.
int gcm_uninit_struct() {
  if (!S().inited) return 0;
  for (void* w : items(&S().record._working_pipes)) {
    auto* wrap = static_cast<gcm_wrap*>(w);
    if (!wrap->_dead && wrap->_target) static_cast<data_pipe*>(wrap->_target)->_global_wrap = nullptr;
  }
  for (void* w : items(&S().record._candidates)) {
    auto* wrap = static_cast<gcm_wrap*>(w);
    if (!wrap->_dead && wrap->_target) static_cast<resource*>(wrap->_target)->_global_wrap = nullptr;
  }
  list_clear(&S().record._working_pipes);
  list_clear(&S().record._candidates);
  list_clear(&S().record._managers);
  uninit_pipe_wrap_slabs();
  uninit_res_wrap_slabs();
  S().inited = false;
  S().paused = false;
  return 0;
}

global_connect_manager* gcm_get_ptr() { return &S().record; }
// Answers 0 before init and after uninit, which turns the pipe and resource registration below
// into no-ops.
uint32_t gcm_is_global_strategy() { return S().inited ? S().record._strategy : 0; }

int gcm_register_connect_manager(connect_manager* m) {
  if (!S().inited) return 0;
  m->_global_level = 0;
  if (int rc = list_push(&S().record._managers, m); rc != 0) return -1;
  // One more manager makes every quota smaller, so the shares are worked out again at once.
  return gcm_calc_global_connect_level();
}

// Only unlinks the manager. The pipe count and the wraps are settled through gcm_unregister_pipe
// and the two mark functions, and the quotas change at the next calculation.
int gcm_unregister_connect_manager(connect_manager* m) {
  if (!S().inited) return 0;
  cm_list_remove(&S().record._managers, m);
  return 0;
}

// Counts connecting and working pipes alike, but only for joined managers; pipes opened earlier
// are added by gcm_check_cm_level when their manager joins.
int gcm_register_pipe(connect_manager* m, data_pipe*) {
  if (gcm_is_global_strategy() && joined(m)) ++S().record._pipe_num;
  return 0;
}

int gcm_unregister_pipe(connect_manager* m) {
  // The test for zero keeps the unsigned count from wrapping to a huge value, which would look
  // like a budget overrun at every dispatch.
  if (gcm_is_global_strategy() && joined(m) && S().record._pipe_num) --S().record._pipe_num;
  return 0;
}

int gcm_register_working_pipe(connect_manager* m, data_pipe* pipe) {
  // A non-null _global_wrap means the pipe is already listed, so repeated calls add no duplicate.
  if (!gcm_is_global_strategy() || !joined(m) || pipe->_global_wrap) return 0;
  gcm_wrap* w = gcm_malloc_pipe_wrap();
  if (!w) return -1;
  w->_target = pipe;
  pipe->_global_wrap = w;
  return list_push(&S().record._working_pipes, w) == 0 ? 0 : -1;
}

// Follows the same rule as working pipes. Selection clears _global_wrap, so a resource that
// returns to the candidates can be listed again.
int gcm_register_candidate_res(connect_manager* m, resource* res) {
  if (!gcm_is_global_strategy() || !joined(m) || res->_global_wrap) return 0;
  gcm_wrap* w = gcm_malloc_res_wrap();
  if (!w) return -1;
  w->_target = res;
  res->_global_wrap = w;
  return list_push(&S().record._candidates, w) == 0 ? 0 : -1;
}

// Call before the pipe is freed. The wrap stays on the global list, cut off from the pipe, so no
// search or unlinking is needed here; a later ordering pass collects it.
void gcm_mark_pipe_dead(data_pipe* pipe) {
  auto* w = static_cast<gcm_wrap*>(pipe->_global_wrap);
  if (!w) return;
  w->_dead = 1;
  w->_target = nullptr;
  pipe->_global_wrap = nullptr;
}

// The counterpart for resources; a dead wrap met during selection is freed there without using any
// budget.
void gcm_mark_res_dead(resource* res) {
  auto* w = static_cast<gcm_wrap*>(res->_global_wrap);
  if (!w) return;
  w->_dead = 1;
  w->_target = nullptr;
  res->_global_wrap = nullptr;
}

uint32_t gcm_is_need_more_res() { return S().record._res_num < cm_max_res_num() ? 1 : 0; }
int gcm_add_res_num() {
  ++S().record._res_num;
  return 0;
}
int gcm_sub_res_num() {
  if (S().record._res_num) --S().record._res_num;
  return 0;
}

// Keeps the derived limits in step with the new maximum. For 90, a test-speed number of 100 drops
// to 30 while one of 40 stays, and the filter limit becomes 30. Only the maximum itself is written
// to the store.
int gcm_set_max_pipe_num(uint32_t count) {
  S().record._max_pipe_num = count;
  settings_set_int_item("connect_manager.global_max_pipe_num", int(count));
  if (S().record._test_speed_pipe_num >= count) S().record._test_speed_pipe_num = count / 3;
  S().record._max_filter_pipe_num = count / 3;
  return 0;
}

// --- dispatch ----------------------------------------------------------------------------------

int cm_do_global_connect_dispatch() { return gcm_do_connect_dispatch(); }

// Runs once per period, halfway through it: with a period of 10 it acts on ticks 5, 15 and 25.
// Ticks do not advance while paused, and a period of 0 turns dispatch off before the modulo could
// divide by it. The order matters: levels need fresh speeds, filtering frees pipes and adds
// candidates, and selection sets the allowances that creation spends. A non-zero result skips the
// remaining steps.
int gcm_do_connect_dispatch() {
  if (!S().inited || S().paused || !S().record._strategy) return 0;
  ++S().record._tick;
  const uint32_t period = cm_global_dispatch_period();
  if (period == 0 || S().record._tick % period != period / 2) return 0;
  if (int rc = gcm_update_connect_status(); rc != 0) return rc;
  if (int rc = gcm_calc_global_connect_level(); rc != 0) return rc;
  if (int rc = gcm_filter_low_speed_pipe(); rc != 0) return rc;
  if (int rc = gcm_select_pipe_to_create(); rc != 0) return rc;
  return gcm_create_pipes();
}

// Lets a manager join after its test time and brings the global count and lists up to date with
// what it already holds.
int gcm_check_cm_level() {
  const uint32_t now = kx_clock_ms32();
  for (connect_manager* m : managers()) {
    if (m->_global_level != 0) continue;
    // The signed difference survives a wrap of the 32-bit clock: start 0xFFFFFFF0, test time 0x20
    // and now 0x15 give 5, so the manager joins, while now 0x05 gives -11 and it waits.
    const int32_t age = int32_t(now - m->_start_time - cm_global_task_test_time());
    if (age < 0) continue;
    // The level has to be set first, because the register calls ignore a manager at level 0.
    m->_global_level = 1;
    for (void* p : items(&m->_connecting_server_pipe_list)) gcm_register_pipe(m, static_cast<data_pipe*>(p));
    for (void* p : items(&m->_working_server_pipe_list)) {
      gcm_register_pipe(m, static_cast<data_pipe*>(p));
      gcm_register_working_pipe(m, static_cast<data_pipe*>(p));
    }
    // Connecting pipes only count towards the budget; working ones also get a wrap, as the speed
    // filter looks at those alone.
    for (void* p : items(&m->_connecting_peer_pipe_list)) gcm_register_pipe(m, static_cast<data_pipe*>(p));
    for (void* p : items(&m->_working_peer_pipe_list)) {
      gcm_register_pipe(m, static_cast<data_pipe*>(p));
      gcm_register_working_pipe(m, static_cast<data_pipe*>(p));
    }
    for (void* r : items(&m->_candidate_server_res_list)) gcm_register_candidate_res(m, static_cast<resource*>(r));
    for (void* r : items(&m->_candidate_peer_res_list)) gcm_register_candidate_res(m, static_cast<resource*>(r));
  }
  return 0;
}

int gcm_update_connect_status() {
  // New managers join first, so their speed is already part of this round's sum and average.
  gcm_check_cm_level();
  uint32_t sum = 0;
  uint32_t count = 0;
  for (connect_manager* m : managers()) {
    // Last round's allowances are wiped for all managers, because the share functions may stop
    // early and leave some unassigned.
    m->_global_idle_res_num = 0;
    m->_global_retry_res_num = 0;
    if (!joined(m)) continue;
    cm_update_connect_status(m);
    sum += speed_of(m);
    ++count;
  }
  S().record._filter._task_speed = sum;
  S().record._joined_num = count;
  // Counts the updates in a row with no speed at all; any speed sets it back to 0.
  S().record._filter._spare = sum == 0 ? S().record._filter._spare + 1 : 0;
  return 0;
}

// Ranks joined managers by speed and sets aside a quota for each of the others. With a maximum of
// 60 and three managers, one not joined, the quota is 20 and the budget left for the joined two is
// 40.
int gcm_calc_global_connect_level() {
  const uint32_t n = list_size(&S().record._managers);
  if (!S().inited || n == 0 || !S().record._strategy) return 0;
  S().record._budget = S().record._max_pipe_num;
  const uint32_t average = S().record._joined_num ? S().record._filter._task_speed / S().record._joined_num : 0;
  const uint32_t quota = S().record._max_pipe_num / n;
  // Widened to 64 bits so the product cannot overflow. With average 100 and ratio 20 the margin is
  // 20: speed 121 gives level 4, 80 to 120 level 3, and 79 level 2.
  const uint64_t margin = uint64_t(average) * cm_global_normal_speed_ratio() / 100;
  for (connect_manager* m : managers()) {
    if (joined(m)) {
      const uint64_t speed = speed_of(m);
      if (speed > average + margin) {
        m->_global_level = 4;
      } else if (speed + margin >= average) {
        m->_global_level = 3;
      } else {
        m->_global_level = 2;
      }
    } else {
      cm_set_normal_dispatch_pipe(quota);
      S().record._budget = S().record._budget > quota ? S().record._budget - quota : 0;
    }
  }
  return 0;
}

// Closes slow pipes only if some resource is waiting that could use the room. The first pass marks
// pipes over all joined managers, the second lets each manager close its own.
int gcm_filter_low_speed_pipe() {
  bool wanted = list_size(&S().record._candidates) != 0;
  for (connect_manager* m : managers()) {
    if (list_size(&m->_idle_server_res_list) + list_size(&m->_idle_peer_res_list) +
            list_size(&m->_retry_server_res_list) + list_size(&m->_retry_peer_res_list) !=
        0) {
      wanted = true;
    }
  }
  if (!wanted) return 0;
  cm_init_filter_para(&S().record._filter, S().record._filter._task_speed);
  gcm_order_global_using_pipes();
  gcm_do_global_filter_dispatch();
  for (connect_manager* m : managers()) {
    if (joined(m)) gcm_filter_pipes(m);
  }
  return 0;
}

// Closes the marked pipes, servers first, and stops for the whole manager once its working pipes
// are down to the low limit, even if marks remain.
int gcm_filter_pipes(connect_manager* m) {
  uint32_t n = list_size(&m->_working_server_pipe_list) + list_size(&m->_working_peer_pipe_list);
  for (bool server : {true, false}) {
    tagLIST* pipes = server ? &m->_working_server_pipe_list : &m->_working_peer_pipe_list;
    tagLIST* using_list = server ? &m->_using_server_res_list : &m->_using_peer_res_list;
    tagLIST* candidates = server ? &m->_candidate_server_res_list : &m->_candidate_peer_res_list;
    for (void* p : items(pipes)) {
      if (n <= cm_global_pipes_num_low_limit()) return 0;
      auto* pipe = static_cast<data_pipe*>(p);
      if (!pipe->_global_filter_mark) continue;
      // Read before the pipe is destroyed, since the resource is still needed afterwards.
      resource* res = pipe->_resource;
      cm_list_remove(pipes, pipe);
      cm_destroy_single_pipe(m, pipe);
      --n;
      // A resource goes back to the candidates only when its last pipe is gone, and is then listed
      // globally so a later selection can pick it.
      if (res->_pipe_count == 0 && cm_detail::move_res(using_list, candidates, res) == 0) {
        gcm_register_candidate_res(m, res);
      }
    }
  }
  return 0;
}

int gcm_order_global_using_pipes() { return order_wraps(&S().record._working_pipes, pipe_wrap_score, free_pipe_wrap); }
int gcm_order_global_candidate_res() { return order_wraps(&S().record._candidates, res_wrap_score, free_res_wrap); }

// Marks the pipes to close. The quota is the number of pipes above the maximum less the filter
// limit, plus half the idle resources: with maximum 90, filter limit 30, 75 pipes and 8 idle, it
// is 75 - 60 + 4 = 19.
int gcm_do_global_filter_dispatch() {
  uint32_t idle = 0;
  for (connect_manager* m : managers()) {
    if (joined(m)) idle += list_size(&m->_idle_server_res_list) + list_size(&m->_idle_peer_res_list);
  }
  const uint32_t keep = S().record._max_pipe_num > S().record._max_filter_pipe_num
                            ? S().record._max_pipe_num - S().record._max_filter_pipe_num
                            : 0;
  uint32_t quota = S().record._pipe_num > keep ? S().record._pipe_num - keep : 0;
  quota += idle / 2;
  tagLIST* list = &S().record._working_pipes;
  if (list_size(list) == 0) return 0;
  const uint32_t test_time = cm_pipe_speed_test_time();
  t_list_node* head = list_begin(list);
  // Walks from the tail and stops at the node list_begin returns without examining it, so a lone
  // pipe is not marked.
  for (t_list_node* k = list_end(list)->_pre_node; k != head; k = k->_pre_node) {
    auto* w = static_cast<gcm_wrap*>(k->_data);
    auto* pipe = static_cast<data_pipe*>(w->_target);
    if (w->_dead || !pipe) continue;
    pipe->_global_filter_mark = 0;
    // A state change later than the filter time gives a negative difference, which counts as age
    // 0, so the pipe still gets its test time.
    const int32_t diff = int32_t(S().record._filter._filter_time - pipe->_state_time);
    const uint32_t age = diff > 0 ? uint32_t(diff) : 0;
    if ((pipe->_state != PIPE_STATE_CHOKED && pipe->_state != PIPE_STATE_WORKING) || age < test_time) continue;
    // A slow pipe with score 0 is marked even when the quota is used up.
    if (cm_is_lower_speed_pipe(&S().record._filter, pipe) && (quota > 0 || pipe->_score == 0)) {
      pipe->_global_filter_mark = 1;
      uint32_t& speed = S().record._filter._task_speed;
      // The marked pipe's speed is taken off the total, so the next pipe is judged against what
      // would remain.
      speed = speed > pipe->_speed ? speed - pipe->_speed : 0;
      if (quota > 0) --quota;
    }
    // With the quota spent, the walk goes on only as long as it meets pipes with score 0.
    if (pipe->_score != 0 && quota == 0) break;
  }
  return 0;
}

// Turns the budget into allowances and picks. With budget 40, 30 pipes and a test-speed number of
// 15, 10 are left. A normal round raises that to 15 before the idle shares; a refresh round takes
// idle shares from the 10 first, then raises the rest to 15.
int gcm_select_pipe_to_create() {
  // A reference to the record's own field: the helpers called below lower it as they assign.
  uint32_t& b = S().record._budget;
  if (S().record._pipe_num > b) return 1;  // over budget: nothing opens this time
  b -= S().record._pipe_num;
  const bool refresh_round = S().record._round % kRefreshRounds == 0;
  if (b < S().record._test_speed_pipe_num && !refresh_round) b = S().record._test_speed_pipe_num;
  gcm_set_global_idle_res_num();
  if (b < S().record._test_speed_pipe_num && refresh_round) b = S().record._test_speed_pipe_num;
  // Half is held back so candidates cannot use up what retries need. From 15, candidates may take
  // 8; if they take 5, retries share 3 + 7 = 10, and candidates get a second turn at the
  // remainder.
  const uint32_t half = b / 2;
  b -= half;
  gcm_select_candidate_res_to_create_pipe();
  b += half;
  gcm_set_global_retry_res_num();
  gcm_select_candidate_res_to_create_pipe();
  ++S().record._round;
  return 0;
}

// The share is recomputed for each manager, so what one cannot use passes to the next. With 10 for
// three managers, the first may have 3; if it has a single idle resource, the second may have 9 /
// 2 = 4.
int gcm_set_global_idle_res_num() {
  uint32_t& b = S().record._budget;
  uint32_t n = S().record._joined_num;
  if (b == 0 || n == 0) return 0;
  for (connect_manager* m : managers()) {
    if (!joined(m)) continue;
    const uint32_t share = b / n;
    const uint32_t idle = list_size(&m->_idle_server_res_list) + list_size(&m->_idle_peer_res_list);
    m->_global_idle_res_num = std::min(share, idle);
    b -= m->_global_idle_res_num;
    // Stopping at the last manager also keeps n from reaching 0 and being divided by.
    if (b == 0 || n == 1) break;
    --n;
  }
  return 0;
}

// Unlike the idle shares, the share is fixed before the loop: 10 among three managers allows each
// at most 3, and the remainder stays in the budget for lower levels or candidates.
int gcm_set_retry_res_assign_num(uint32_t level) {
  uint32_t& b = S().record._budget;
  std::vector<connect_manager*> at_level;
  for (connect_manager* m : managers()) {
    if (m->_global_level == level) at_level.push_back(m);
  }
  uint32_t n = uint32_t(at_level.size());
  if (b == 0 || n == 0) return 0;
  const uint32_t share = b / n;
  for (connect_manager* m : at_level) {
    const uint32_t retry = list_size(&m->_retry_server_res_list) + list_size(&m->_retry_peer_res_list);
    m->_global_retry_res_num = std::min(share, retry);
    b -= m->_global_retry_res_num;
    if (b == 0 || n == 1) break;
    --n;
  }
  return 0;
}

// Faster managers come first; slower levels share what is left.
int gcm_set_global_retry_res_num() {
  for (uint32_t level : {4u, 3u, 2u}) {
    if (S().record._budget == 0) break;
    gcm_set_retry_res_assign_num(level);
  }
  return 0;
}

// Takes resources from the front of the ordered list until the budget or the list runs out. This
// only marks them; open_picked opens the pipes later.
int gcm_select_candidate_res_to_create_pipe() {
  uint32_t& b = S().record._budget;
  if (b == 0) return 0;
  gcm_order_global_candidate_res();
  while (b > 0 && list_size(&S().record._candidates) != 0) {
    void* w = nullptr;
    list_pop(&S().record._candidates, &w);
    auto* wrap = static_cast<gcm_wrap*>(w);
    auto* res = static_cast<resource*>(wrap->_target);
    if (res && !wrap->_dead) {
      res->_global_pick = 1;
      // Detached before the wrap goes back to the pool, so the resource does not point to a wrap
      // that may be reused.
      res->_global_wrap = nullptr;
      --b;
    }
    gcm_free_res_wrap(wrap);
  }
  return 0;
}

// An error in one manager ends the pass, and the managers after it open nothing at this dispatch.
int gcm_create_pipes() {
  for (connect_manager* m : managers()) {
    if (!joined(m)) continue;
    if (int rc = gcm_create_manager_pipes(m); rc != 0) return rc;
  }
  return 0;
}

int gcm_create_manager_pipes(connect_manager* m) {
  if (m->_pause) return 0;
  // Having more idle servers than idle peers resets the round to 0, which puts servers first;
  // otherwise the two kinds take turns, peers leading on odd rounds.
  if (list_size(&m->_idle_server_res_list) > list_size(&m->_idle_peer_res_list)) m->_round = 0;
  const bool peers_first = (m->_round & 1) != 0;
  gcm_create_pipes_from_idle_res(m, peers_first);
  // Only a candidate failure is passed on; it also skips the retries and leaves the round number
  // unchanged.
  if (int rc = gcm_create_pipes_from_candidate_res(m, peers_first); rc != 0) return rc;
  gcm_create_pipes_from_retry_res(m, peers_first);
  ++m->_round;
  return 0;
}

// Both kinds share one allowance: if it is 5 and the leading list opens 3 pipes, the other may
// open 2.
int gcm_create_pipes_from_idle_res(connect_manager* m, bool peers_first) {
  const uint32_t allowance = m->_global_idle_res_num;
  const uint32_t first = open_from(m, !peers_first, peers_first ? &m->_idle_peer_res_list : &m->_idle_server_res_list,
                                   allowance, false);
  open_from(m, peers_first, peers_first ? &m->_idle_server_res_list : &m->_idle_peer_res_list, allowance - first,
            false);
  return 0;
}

int gcm_create_pipes_from_candidate_res(connect_manager* m, bool peers_first) {
  if (peers_first) {
    if (int rc = gcm_create_pipes_from_candidate_peer_res_list(m); rc != 0) return rc;
    return gcm_create_pipes_from_candidate_server_res_list(m);
  }
  if (int rc = gcm_create_pipes_from_candidate_server_res_list(m); rc != 0) return rc;
  return gcm_create_pipes_from_candidate_peer_res_list(m);
}

int gcm_create_pipes_from_candidate_server_res_list(connect_manager* m) { return open_picked(m, true); }

int gcm_create_pipes_from_candidate_peer_res_list(connect_manager* m) {
  // Picked peers keep their mark while they cannot be verified, and this does not count as an
  // error.
  if (!cm_detail::peers_verifiable(m)) return 0;
  return open_picked(m, false);
}

// Splits its allowance as for idle resources, but passes wait_retry as true.
int gcm_create_pipes_from_retry_res(connect_manager* m, bool peers_first) {
  const uint32_t allowance = m->_global_retry_res_num;
  const uint32_t first = open_from(m, !peers_first, peers_first ? &m->_retry_peer_res_list : &m->_retry_server_res_list,
                                   allowance, true);
  open_from(m, peers_first, peers_first ? &m->_retry_server_res_list : &m->_retry_peer_res_list, allowance - first,
            true);
  return 0;
}

// --- pause for engine HTTP requests ---------------------------------------------------------

int cm_pause_global_pipes() { return pause_global_pipes(); }
int cm_resume_global_pipes() { return resume_global_pipes(); }

int pause_global_pipes() {
  // On a fast network, running streaming tasks keep their pipes: the call returns 0 without
  // pausing.
  if (kx_get_net_type() >= CM_NET_TYPE_FAST && hook_vdm_get_vod_task_num() > 0) return 0;
  // Pauses are not counted, so a single resume ends any number of them.
  if (S().paused) return 0;
  for (connect_manager* m : managers()) {
    cm_detail::close_pipes_except_local(m);
    for (bool server : {true, false}) {
      tagLIST* using_list = server ? &m->_using_server_res_list : &m->_using_peer_res_list;
      tagLIST* candidates = server ? &m->_candidate_server_res_list : &m->_candidate_peer_res_list;
      for (void* r : items(using_list)) {
        auto* res = static_cast<resource*>(r);
        if (res->_pipe_count != 0) continue;  // a local server still downloading
        cm_detail::move_res(using_list, candidates, res);
        // Resources left without a pipe become candidates again, ready to be picked once dispatch
        // runs after the pause.
        gcm_register_candidate_res(m, res);
      }
    }
  }
  S().paused = true;
  return 0;
}

int resume_global_pipes() {
  // Cleared before pipes are created, so code that asks is_pause_global_pipes on the way sees the
  // pause as over.
  S().paused = false;
  for (connect_manager* m : managers()) cm_create_pipes(m);
  return 0;
}

uint32_t is_pause_global_pipes() { return S().paused ? 1 : 0; }
