/*
 * Refreshes pipe speeds, turns them into scores, sorts pipe lists by score and closes the slowest
 * pipes of a task. The filter relies on values left by earlier calls: _server_speed and
 * _peer_speed give the task speed and each pipe's _score gives the order, so both must be
 * refreshed before cm_filter_pipes runs. It then fixes the thresholds, sorts both working lists in
 * descending order and closes pipes from the tail. Sources waiting for a retry are ranked
 * separately by _retry_score, lowest first.
 */
#include "engine/connect_manager/pipe_score.h"

#include "engine/connect_manager/cm_internal.h"
#include "engine/connect_manager/connect_manager_setting.h"
#include "runtime/common/clock.h"

int cm_init_filter_manager(cm_filter_para* filter) {
  *filter = cm_filter_para{};
  return 0;
}

// Leaves _spare alone, so its count lasts across passes. A task speed of 1000 and a ratio of 80
// give a threshold of 800; the product is taken in 64 bits because a fast task would overflow 32.
int cm_init_filter_para(cm_filter_para* filter, uint32_t task_speed) {
  filter->_task_speed = task_speed;
  filter->_threshold_speed = uint32_t(uint64_t(task_speed) * cm_task_speed_filter_ratio() / 100);
  filter->_filter_time = kx_clock_ms32();
  return 0;
}

uint32_t cm_update_data_pipe_speed(data_pipe* pipe) {
  const cm_pipe_kind* row = cm_kind_of_pipe(pipe);
  if (row && row->pipe_get_speed) row->pipe_get_speed(pipe);
  return pipe->_speed;
}

// An empty list yields all_wait 1. One pipe that is not working, or works without waiting for a
// buffer, clears it.
int cm_update_list_pipe_speed(tagLIST* pipes, uint32_t* sum, uint32_t* all_wait) {
  *sum = 0;
  *all_wait = 1;
  for (t_list_node* n = list_begin(pipes); n != list_end(pipes); n = n->_nxt_node) {
    auto* pipe = static_cast<data_pipe*>(n->_data);
    bool waiting = false;
    if (pipe->_state == PIPE_STATE_WORKING) {
      cm_update_data_pipe_speed(pipe);
      waiting = pipe->_buffer_wait != 0;
    } else {
      pipe->_speed = 0;
    }
    if (!waiting) *all_wait = 0;
    if (pipe->_speed > pipe->_max_speed) pipe->_max_speed = pipe->_speed;
    *sum += pipe->_speed;
  }
  return 0;
}

int cm_update_server_pipe_speed(connect_manager* m, uint32_t* all_wait) {
  uint32_t sum = 0;
  cm_update_list_pipe_speed(&m->_working_server_pipe_list, &sum, all_wait);
  m->_server_speed = sum;
  return 0;
}

int cm_update_peer_pipe_speed(connect_manager* m, uint32_t* all_wait) {
  uint32_t sum = 0;
  cm_update_list_pipe_speed(&m->_working_peer_pipe_list, &sum, all_wait);
  m->_peer_speed = sum;
  m->_upload_speed = 0;
  return 0;
}

// Only choked and working pipes get a new score. A pipe in another state keeps its old score and
// speed, and that speed still counts in the sum.
int cm_update_list_pipe_score(tagLIST* pipes, uint32_t* sum) {
  const uint32_t now = kx_clock_ms32();
  *sum = 0;
  for (t_list_node* n = list_begin(pipes); n != list_end(pipes); n = n->_nxt_node) {
    auto* pipe = static_cast<data_pipe*>(n->_data);
    if (pipe->_state == PIPE_STATE_CHOKED) {
      pipe->_speed = 0;
      pipe->_score = cm_get_choke_pipe_score(pipe, now);
    } else if (pipe->_state == PIPE_STATE_WORKING) {
      pipe->_score = cm_update_data_pipe_speed(pipe);
    }
    if (pipe->_speed > pipe->_max_speed) pipe->_max_speed = pipe->_speed;
    if (pipe->_resource && pipe->_max_speed > pipe->_resource->_max_speed) {
      pipe->_resource->_max_speed = pipe->_max_speed;
    }
    *sum += pipe->_speed;
  }
  return 0;
}

// The score starts at the peak speed, rounded down to a multiple of span, and loses one span per
// elapsed time span. With span 1000, a time span of 10000 ms and a peak of 2500 it starts at 2000,
// is 1000 after 15 s and 0 from 20 s on. A peer that never unchoked starts from a configured speed
// instead.
uint32_t cm_get_choke_pipe_score(data_pipe* pipe, uint32_t now) {
  const uint32_t span = cm_choke_res_speed_span();
  const uint32_t rounded = span ? pipe->_max_speed - pipe->_max_speed % span : pipe->_max_speed;
  uint32_t level = 0;
  uint32_t base = rounded;
  bool proven = true;
  if (pipe->_type == PIPE_TYPE_PEER) {
    level = pipe->_resource ? pipe->_resource->_level : 0;
    const cm_pipe_kind* row = cm_kind_of_pipe(pipe);
    if (!(row && row->pipe_is_ever_unchoke && row->pipe_is_ever_unchoke(pipe))) {
      base = cm_excellent_choke_res_speed();
      proven = false;
    }
  }
  const int32_t diff = int32_t(now - pipe->_state_time);
  const uint32_t age = diff > 0 ? uint32_t(diff) : 0;
  const uint32_t time_span = cm_choke_res_time_span();
  // A low-level peer that never unchoked does not decay in steps: it scores one span at first,
  // then 0.
  if (level < cm_choke_res_level_standard() && !proven) return age < time_span ? span : 0;
  const uint64_t steps = time_span ? age / time_span : 0;
  return uint64_t(span) * steps < base ? uint32_t(base - span * steps) : 0;
}

// A new entry scores one more than the tail, less a bonus for its peak speed. With a tail score of
// 10, a ratio of 100 and a peak of 300 the result is 11 - 3 = 8. A bonus above the base gives 0.
uint32_t cm_calc_res_retry_score(tagLIST* retry_list, resource* res) {
  int64_t base = cm_retry_res_init_score();
  if (list_size(retry_list) != 0) {
    base = int64_t(static_cast<resource*>(list_end(retry_list)->_pre_node->_data)->_retry_score) + 1;
  }
  const uint32_t ratio = cm_retry_res_score_ratio();
  const int64_t score = base - (ratio ? res->_max_speed / ratio : 0);
  res->_retry_score = score > 0 ? uint32_t(score) : 0;
  return res->_retry_score;
}

// Expects _retry_score to be set already; equal scores keep their order of arrival.
int cm_move_res_to_order_list(tagLIST* from, tagLIST* retry_list, resource* res) {
  if (cm_list_remove(from, res) != 0) return 0;
  t_list_node* before = list_end(retry_list);
  for (t_list_node* n = list_begin(retry_list); n != list_end(retry_list); n = n->_nxt_node) {
    if (static_cast<resource*>(n->_data)->_retry_score > res->_retry_score) {
      before = n;
      break;
    }
  }
  return list_insert(retry_list, res, before);
}

// An insertion sort that searches from the tail. With 9, 5 in the target and a new 7, the tail 5
// is smaller and its predecessor 9 is not, so 7 goes before the 5. Equal scores may change their
// order, and score must return the same value throughout the sort.
int cm_get_order_list(tagLIST* source, tagLIST* target, cm_score_fn score, cm_valid_fn valid, cm_invalid_fn invalid) {
  void* e = nullptr;
  while (list_size(source) != 0) {
    list_pop(source, &e);
    if (valid && !valid(e)) {
      if (invalid) invalid(e);
      continue;
    }
    if (list_size(target) == 0) {
      list_push(target, e);
      continue;
    }
    const uint32_t se = score(e);
    t_list_node* head = list_begin(target);
    t_list_node* k = list_end(target)->_pre_node;
    for (;;) {
      const uint32_t sk = score(k->_data);
      if (k == head) {
        list_insert(target, e, se > sk ? k : k->_nxt_node);
        break;
      }
      if (se < sk) {
        list_insert(target, e, k->_nxt_node);
        break;
      }
      if (se == sk || se > score(k->_pre_node->_data)) {
        k = k->_pre_node;
        continue;
      }
      list_insert(target, e, k);
      break;
    }
  }
  return 0;
}

uint32_t cm_get_normal_dispatch_pipe_score(void* pipe) { return static_cast<data_pipe*>(pipe)->_score; }
bool cm_is_normal_iter_valid(void*) { return true; }

namespace {
int order(tagLIST* list) {
  tagLIST sorted;
  list_init(&sorted);
  cm_get_order_list(list, &sorted, cm_get_normal_dispatch_pipe_score, cm_is_normal_iter_valid, nullptr);
  list_swap(list, &sorted);
  return list_clear(&sorted);
}
}  // namespace

int cm_order_using_server_pipes(connect_manager* m) { return order(&m->_working_server_pipe_list); }
int cm_order_using_peer_pipes(connect_manager* m) { return order(&m->_working_peer_pipe_list); }
int cm_order_using_pipes(connect_manager* m) {
  cm_order_using_server_pipes(m);
  return cm_order_using_peer_pipes(m);
}

int cm_filter_pipes(connect_manager* m) {
  cm_init_filter_para(&m->_filter, m->_server_speed + m->_peer_speed);
  cm_order_using_pipes(m);
  return cm_do_filter_dispatch(m);
}

int cm_do_filter_dispatch(connect_manager* m) {
  // Odd rounds start with the peers. The order matters because both lists are held to one low
  // limit on _pipe_num, so the first may use up what can be closed.
  const bool peers_first = (m->_round & 1) != 0;
  for (int step = 0; step < 2; ++step) {
    const bool server = (step == 0) != peers_first;
    if (server) {
      cm_filter_speed_list(m, &m->_working_server_pipe_list, &m->_using_server_res_list,
                           &m->_candidate_server_res_list, true);
    } else {
      cm_filter_speed_list(m, &m->_working_peer_pipe_list, &m->_using_peer_res_list, &m->_candidate_peer_res_list,
                           false);
    }
  }
  return 0;
}

int cm_filter_speed_list(connect_manager* m, tagLIST* pipes, tagLIST* using_list, tagLIST* candidate_list,
                         bool is_server) {
  if (list_size(pipes) == 0) return 0;
  t_list_node* head = list_begin(pipes);
  t_list_node* k = list_end(pipes)->_pre_node;
  while (k != head) {
    t_list_node* prev = k->_pre_node;
    if (m->_pipe_num <= cm_pipes_num_low_limit()) break;
    auto* pipe = static_cast<data_pipe*>(k->_data);
    const int32_t diff = int32_t(m->_filter._filter_time - pipe->_state_time);
    const uint32_t age = diff > 0 ? uint32_t(diff) : 0;
    if (pipe->_state != PIPE_STATE_WORKING || age < cm_pipe_speed_test_time()) {
      k = prev;
      continue;
    }
    // The order by score allows stopping here. It also means that at most one _low_speed_count
    // rises per list and pass.
    if (!cm_is_lower_speed_pipe(&m->_filter, pipe)) break;
    uint32_t& speed = is_server ? m->_server_speed : m->_peer_speed;
    speed = speed > pipe->_speed ? speed - pipe->_speed : 0;
    resource* res = pipe->_resource;
    list_erase(pipes, k);
    cm_destroy_single_pipe(m, pipe);
    if (res->_pipe_count == 0) cm_detail::move_res(using_list, candidate_list, res);
    k = prev;
  }
  return 0;
}

// With a task speed of 1000 and a threshold of 800, a pipe at 150 is 850 behind and slow, unless
// it exceeds cm_filt_speed; one at 300 is not slow.
bool cm_is_lower_speed_pipe(const cm_filter_para* filter, data_pipe* pipe) {
  const uint32_t s = pipe->_speed;
  // A pipe at or above the task speed brings most of it: never slow (the
  // unsigned difference would wrap).
  bool slow = s == 0 || (s < filter->_task_speed && filter->_task_speed - s > filter->_threshold_speed);
  if (s > cm_filt_speed()) slow = false;
  if (!slow) {
    pipe->_low_speed_count = 0;
    return false;
  }
  // A pipe whose peak never passed cm_filt_max_speed is given up at once. A once faster one gets
  // cm_filt_max_speed_time slow passes: with 3, the fourth in a row returns true.
  if (pipe->_max_speed <= cm_filt_max_speed() || pipe->_low_speed_count >= cm_filt_max_speed_time()) return true;
  ++pipe->_low_speed_count;
  return false;
}
