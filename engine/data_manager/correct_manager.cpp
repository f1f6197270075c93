/*
 * Keeps the blocks whose check failed and decides how each is to be fetched next. A manager's list
 * holds them in ascending order of start, each with its failure count and the sources that
 * delivered it. Repeated failures from single sources move a block from any source to other
 * sources and then to the origin, until the allowance is used up and the block is dropped. The
 * managers share the settings and the block slab, so the module must be initialised before blocks
 * are added and torn down after the managers are cleared.
 */
#include "engine/data_manager/correct_manager.h"

#include "engine/data_pipe/resource.h"
#include "engine/task_manager/engine_state.h"
#include "runtime/common/mempool.h"
#include "runtime/common/settings.h"

namespace {

ev_correct_manager_state& S() { return ev_g().correct_manager; }

// A negative setting becomes 0, as the bare cast would turn -1 into 4294967295.
uint32_t read_setting(const char* key, int fallback) {
  int value = fallback;
  settings_get_int_item(key, &value);
  return value < 0 ? 0 : uint32_t(value);
}

error_block* block_of(t_list_node* n) { return static_cast<error_block*>(n->_data); }

bool contains(tagLIST* list, const void* element) {
  for (t_list_node* n = list_begin(list); n != list_end(list); n = n->_nxt_node) {
    if (n->_data == element) return true;
  }
  return false;
}

void free_block(error_block* block) {
  list_clear(&block->_res_list);
  mpool_free_slip(S().block_slab, block);
}

bool origin_usable(const correct_manager* manager) {
  return manager->_origin_res && manager->_origin_res->_state != RESOURCE_STATE_FAILED;
}

}  // namespace

// A second call refreshes the settings but keeps the slab, in which blocks may still live.
int init_correct_manager_module() {
  S().settings.server_max = read_setting("correct_manager.server_max_correct_num", 5);
  S().settings.peer_max = read_setting("correct_manager.peer_max_correct_num", 4);
  S().settings.max_attempts = read_setting("correct_manager.max_correct_times", 5);
  const uint32_t count = read_setting("correct_manager.min_alloc_error_block_num", 5);
  if (S().block_slab) return 0;
  return mpool_create_slab(sizeof(error_block), count ? count : 1, 0, &S().block_slab);
}

int uninit_correct_manager_module() {
  if (S().block_slab) mpool_destory_slab(S().block_slab);
  S().block_slab = nullptr;
  return 0;
}

int init_correct_manager(correct_manager* manager) {
  list_init(&manager->_error_block_list);
  range_list_init(&manager->_prority_range_list);
  manager->_origin_res = nullptr;
  return 0;
}

int unit_correct_manager(correct_manager* manager) {
  clear_error_block_list(manager);
  range_list_clear(&manager->_prority_range_list);
  manager->_origin_res = nullptr;
  return 0;
}

// The pointer is borrowed, and correct_manager_erase_abandon_res does not reset it, so replace it
// here before the origin is freed.
int correct_manager_set_origin_res(correct_manager* manager, resource* origin) {
  manager->_origin_res = origin;
  return 0;
}

// Records a failed check and answers how to go on. With an allowance of 5, a usable origin and one
// other source failing each time, the first failure creates the entry, the fourth switches its
// type to the origin, the fifth answers CM_ANSWER_USE_ORIGIN and the sixth gives up.
int correct_manager_add_error_block(correct_manager* manager, const kx_range* range, tagLIST* res_list) {
  tagLIST& blocks = manager->_error_block_list;
  t_list_node* at = list_begin(&blocks);
  while (at != list_end(&blocks) && block_of(at)->_range._index < range->_index) at = at->_nxt_node;
  const uint32_t res_count = res_list ? list_size(res_list) : 0;
  resource* only = res_count == 1 ? static_cast<resource*>(list_begin(res_list)->_data) : nullptr;

  if (at != list_end(&blocks) && block_of(at)->_range._index == range->_index &&
      block_of(at)->_range._num == range->_num) {
    error_block* block = block_of(at);
    if (++block->_error_count > S().settings.max_attempts) {
      // The entry is gone after giving up, so a later failure of the same range starts again at
      // count 1.
      list_erase(&blocks, at);
      free_block(block);
      return CM_ANSWER_GIVE_UP;
    }
    int answer = CM_ANSWER_FETCH_AGAIN;
    // With several sources or none, no single one can be blamed, so no source's error count rises.
    if (res_count > 1 || res_count == 0) {
      block->_type = ERROR_BLOCK_OTHER_RES;
    } else {
      if (only != manager->_origin_res) correct_manager_inc_res_error_times(only);
      switch (block->_type) {
        case ERROR_BLOCK_ORIGIN_RES:
          answer = CM_ANSWER_USE_ORIGIN;
          break;
        case ERROR_BLOCK_OTHER_RES:
          // From the attempt past half the allowance the origin takes over.
          if (block->_error_count > S().settings.max_attempts / 2 + 1 && origin_usable(manager)) {
            block->_type = ERROR_BLOCK_ORIGIN_RES;
          }
          break;
        case ERROR_BLOCK_ANY_RES:
          block->_type = ERROR_BLOCK_OTHER_RES;
          break;
        default:
          correct_manager_add_res_list(&block->_res_list, res_list);
          return 0;
      }
    }
    if (res_count) correct_manager_add_res_list(&block->_res_list, res_list);
    return answer;
  }

  error_block* block = nullptr;
  if (int rc = mpool_get_slip(S().block_slab, &block)) return rc;
  block->_range = *range;
  block->_error_count = 1;
  list_init(&block->_res_list);
  int answer = CM_ANSWER_FETCH_AGAIN;
  if (res_count > 1) {
    block->_type = ERROR_BLOCK_ANY_RES;
    answer = CM_ANSWER_NEW_SEVERAL;
  } else if (res_count == 1 && only == manager->_origin_res) {
    block->_type = ERROR_BLOCK_ORIGIN_RES;
    answer = CM_ANSWER_USE_ORIGIN;
  } else {
    if (only) correct_manager_inc_res_error_times(only);
    block->_type = ERROR_BLOCK_OTHER_RES;
  }
  // Inserting before `at` keeps the list ordered. If that fails no list holds the block, so it
  // goes back to the slab here.
  if (int rc = list_insert(&blocks, block, at)) {
    free_block(block);
    return rc;
  }
  if (res_count) correct_manager_add_res_list(&block->_res_list, res_list);
  return answer;
}

// Only an exact match of start and length is removed; finding none also returns 0.
int correct_manager_erase_error_block(correct_manager* manager, const kx_range* range) {
  tagLIST& blocks = manager->_error_block_list;
  for (t_list_node* n = list_begin(&blocks); n != list_end(&blocks); n = n->_nxt_node) {
    error_block* block = block_of(n);
    if (block->_range._index == range->_index && block->_range._num == range->_num) {
      list_erase(&blocks, n);
      free_block(block);
      return 0;
    }
  }
  return 0;
}

int clear_error_block_list(correct_manager* manager) {
  while (list_size(&manager->_error_block_list)) {
    error_block* block = nullptr;
    list_pop(&manager->_error_block_list, reinterpret_cast<void**>(&block));
    free_block(block);
  }
  return 0;
}

// Peers have their own limit and other types share the second one. With a peer limit of 4 the
// fourth bad block marks the peer failed; a limit of 0 does so at the first.
int correct_manager_inc_res_error_times(resource* res) {
  if (!res) return 0;
  ++res->_error_times;
  const uint32_t limit = res->_type == RESOURCE_TYPE_PEER ? S().settings.peer_max : S().settings.server_max;
  if (res->_error_times >= limit) res->_state = RESOURCE_STATE_FAILED;
  return 0;
}

// Sources are compared by pointer, so one that delivered a block twice is listed once. After a
// failed push the ones already added stay.
int correct_manager_add_res_list(tagLIST* list, tagLIST* add) {
  if (!add) return 0;
  for (t_list_node* n = list_begin(add); n != list_end(add); n = n->_nxt_node) {
    if (!contains(list, n->_data)) {
      if (int rc = list_push(list, n->_data)) return rc;
    }
  }
  return 0;
}

int correct_manager_clear_res_list(tagLIST* list) { return list_clear(list); }

// The lists hold bare pointers, so this must run before res is freed.
int correct_manager_erase_abandon_res(correct_manager* manager, resource* res) {
  tagLIST& blocks = manager->_error_block_list;
  for (t_list_node* b = list_begin(&blocks); b != list_end(&blocks); b = b->_nxt_node) {
    tagLIST& list = block_of(b)->_res_list;
    for (t_list_node* n = list_begin(&list); n != list_end(&list);) {
      t_list_node* next = n->_nxt_node;
      if (n->_data == res) list_erase(&list, n);
      n = next;
    }
  }
  return 0;
}

int get_error_block_range_list(correct_manager* manager, kx_range_list* out) {
  tagLIST& blocks = manager->_error_block_list;
  for (t_list_node* b = list_begin(&blocks); b != list_end(&blocks); b = b->_nxt_node) {
    if (int rc = range_list_add_range(out, &block_of(b)->_range, nullptr, nullptr)) return rc;
  }
  return 0;
}

// Sets the count one past the allowance, so the next failure makes correct_manager_add_error_block
// give up. Only blocks wholly inside a range are marked: a range at 10 of length 5 covers a block
// at 12 of length 3, but not one at 13 of length 3.
int set_cannot_correct_error_block_list(correct_manager* manager, const kx_range_list* ranges) {
  tagLIST& blocks = manager->_error_block_list;
  for (kx_range_node* r = ranges->_head_node; r; r = r->_next_node) {
    const uint64_t end = uint64_t(r->_index) + r->_num;
    for (t_list_node* b = list_begin(&blocks); b != list_end(&blocks); b = b->_nxt_node) {
      const kx_range& block = block_of(b)->_range;
      if (block._index >= r->_index && uint64_t(block._index) + block._num <= end) {
        block_of(b)->_error_count = S().settings.max_attempts + 1;
      }
    }
  }
  return 0;
}

// This list is independent of the error blocks: erasing a block leaves its range here until it is
// deleted or cleared.
int correct_manager_add_prority_range_list(correct_manager* manager, const kx_range_list* ranges) {
  return range_list_add_range_list(&manager->_prority_range_list, ranges);
}

int correct_manager_del_prority_range_list(correct_manager* manager, const kx_range_list* ranges) {
  if (range_list_size(&manager->_prority_range_list) == 0) return 0;
  return range_list_delete_range_list(&manager->_prority_range_list, ranges);
}

int correct_manager_clear_prority_range_list(correct_manager* manager) {
  return range_list_clear(&manager->_prority_range_list);
}
