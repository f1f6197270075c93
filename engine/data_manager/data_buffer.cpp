/*
 * Hands out receive buffers in multiples of 16384 bytes from per-size free lists, and holds
 * received data in sorted node lists until it goes to a file. A buffer enters a node through
 * data_receiver_add_buffer, leaves the receiver with data_receiver_get_flush_data or
 * data_receiver_cp_buffer, and returns through dm_free_buffer_to_data_buffer. The pool, the node
 * slab and the flush threshold sit in shared engine state that the two init functions must fill
 * first. Each receiver keeps its node list in step with two range lists, one for everything
 * accepted and one for what is still in memory.
 */
#include "engine/data_manager/data_buffer.h"

#include <algorithm>
#include <array>

#include "engine/task_manager/engine_state.h"
#include "runtime/common/mempool.h"
#include "runtime/common/settings.h"

namespace {

constexpr uint32_t kUnit = 16384;

ev_data_buffer_state& S() { return ev_g().data_buffer; }

int read_setting(const char* key, int fallback) {
  int value = fallback;
  settings_get_int_item(key, &value);
  return value;
}

// Rounds up: 16384 bytes give 1 unit, 16385 give 2. A length of 0 gives 0 units, which in_classes
// refuses because min_units is at least 1.
uint32_t units_of(uint64_t length) { return uint32_t((length + kUnit - 1) / kUnit); }

bool in_classes(uint32_t units) {
  return units >= S().data_buffer_pool.min_units && units <= S().data_buffer_pool.max_units;
}

range_data_buffer* node_of(t_list_node* n) { return static_cast<range_data_buffer*>(n->_data); }

// The ends are summed in 64 bits so that a range near the top of the index space does not wrap.
// Ranges that only touch do not overlap: {0,4} and {4,2} fail on 4 < 4.
bool overlaps(const kx_range& a, const kx_range& b) {
  return a._num && b._num && uint64_t(a._index) < uint64_t(b._index) + b._num &&
         uint64_t(b._index) < uint64_t(a._index) + a._num;
}

}  // namespace

// Resets the free lists without returning their blocks, so on a restart uninit_data_buffer_pool
// has to come first. A maximum below the minimum is raised to it: settings 3 and 2 give classes 3
// to 3.
int init_data_buffer_pool() {
  S().data_buffer_pool = dm_data_buffer_pool{};
  const int min_units = read_setting("data_buffer.min_block", 1);
  const int max_units = read_setting("data_buffer.max_block", 5);
  S().data_buffer_pool.min_units = min_units < 1 ? 1 : uint32_t(min_units);
  S().data_buffer_pool.max_units =
      max_units < int(S().data_buffer_pool.min_units) ? S().data_buffer_pool.min_units : uint32_t(max_units);
  // The unit count indexes free_lists directly, so the largest class must stay below kMaxClasses.
  if (S().data_buffer_pool.max_units >= dm_data_buffer_pool::kMaxClasses)
    S().data_buffer_pool.max_units = dm_data_buffer_pool::kMaxClasses - 1;
  const int max_cache = read_setting("data_buffer.max_cache_buffer_size", 1048576);
  const int max_alloc = read_setting("data_buffer.max_alloc_buffer_size", 2097152);
  S().data_buffer_pool.max_cache = max_cache < 0 ? 0 : uint64_t(max_cache);
  S().data_buffer_pool.max_alloc = max_alloc < 0 ? 0 : uint64_t(max_alloc);
  return 0;
}

int uninit_data_buffer_pool() {
  for (uint32_t units = 1; units < dm_data_buffer_pool::kMaxClasses; ++units) {
    void*& head = S().data_buffer_pool.free_lists[units];
    while (head) {
      // A cached block stores the link to the next one in its own first bytes, so the link must be
      // read before the block is freed.
      void* next = *static_cast<void**>(head);
      kx_free_extent_mem_to_os(head, size_t(units) * kUnit);
      head = next;
    }
  }
  S().data_buffer_pool.allocated = 0;
  return 0;
}

uint64_t data_buffer_pool_allocated_bytes() { return S().data_buffer_pool.allocated; }

// length is the wanted size on entry and the real capacity on success: 20000 becomes 32768. The
// caller must keep that capacity, because it selects the free list when the buffer comes back.
int dm_get_buffer_from_data_buffer(uint32_t* length, char** buffer) {
  if (!length || !buffer) return DM_ERR_BUFFER_SIZE;
  const uint32_t units = units_of(*length);
  if (!in_classes(units)) return DM_ERR_BUFFER_SIZE;
  void*& head = S().data_buffer_pool.free_lists[units];
  if (head) {
    void* block = head;
    head = *static_cast<void**>(block);
    *buffer = static_cast<char*>(block);
  } else {
    // The limit covers cached and handed-out bytes and is tested before the new block is counted,
    // so the total may pass it by less than one block. Reusing a cached block is not limited.
    if (S().data_buffer_pool.allocated >= S().data_buffer_pool.max_alloc) return DM_ERR_BUFFER_LIMIT;
    void* block = nullptr;
    if (int rc = kx_get_extent_mem_from_os(size_t(units) * kUnit, &block)) return rc;
    S().data_buffer_pool.allocated += uint64_t(units) * kUnit;
    *buffer = static_cast<char*>(block);
  }
  *length = units * kUnit;
  return 0;
}

int dm_free_buffer_to_data_buffer(uint32_t capacity, char** buffer) {
  if (!buffer || !*buffer) return 0;
  const uint32_t units = units_of(capacity);
  if (!in_classes(units)) return DM_ERR_BUFFER_SIZE;
  // Below max_cache the block stays cached and still counts as allocated; otherwise it goes back
  // to the system and its bytes are subtracted, stopping at 0.
  if (S().data_buffer_pool.allocated < S().data_buffer_pool.max_cache) {
    *reinterpret_cast<void**>(*buffer) = S().data_buffer_pool.free_lists[units];
    S().data_buffer_pool.free_lists[units] = *buffer;
  } else {
    kx_free_extent_mem_to_os(*buffer, size_t(units) * kUnit);
    const uint64_t bytes = uint64_t(units) * kUnit;
    S().data_buffer_pool.allocated =
        S().data_buffer_pool.allocated > bytes ? S().data_buffer_pool.allocated - bytes : 0;
  }
  *buffer = nullptr;
  // Comes last, when the pool is up to date and the caller's pointer is already null.
  if (S().release_notice) S().release_notice();
  return 0;
}

void data_buffer_set_release_notice(void (*notice)()) { S().release_notice = notice; }

int init_data_receiver_module() {
  const int slab_count = read_setting("data_receiver.min_alloc_range_data_buffer_num", 128);
  const int flush_units = read_setting("data_receiver.max_flush_unit_num", 64);
  S().max_flush_units = flush_units < 1 ? 1 : uint32_t(flush_units);
  // A second call refreshes the flush threshold but keeps the existing slab, since live nodes may
  // come from it.
  if (S().node_slab) return 0;
  return mpool_create_slab(sizeof(range_data_buffer), slab_count < 1 ? 1 : uint32_t(slab_count), 0, &S().node_slab);
}

int uninit_data_receiver_module() {
  if (S().node_slab) mpool_destory_slab(S().node_slab);
  S().node_slab = nullptr;
  return 0;
}

int alloc_range_data_buffer(range_data_buffer** node) {
  if (!node) return DM_ERR_NO_MEMORY;
  *node = nullptr;
  range_data_buffer* n = nullptr;
  if (!S().node_slab || mpool_get_slip(S().node_slab, &n) || !n) return DM_ERR_NO_MEMORY;
  *n = range_data_buffer{};
  *node = n;
  return 0;
}

int free_range_data_buffer(range_data_buffer* node, bool with_buffer) {
  if (!node) return 0;
  // The buffer has to go first, because its pointer and capacity are stored in the node that is
  // released next.
  if (with_buffer && node->_data_buffer) dm_free_buffer_to_data_buffer(node->_buffer_length, &node->_data_buffer);
  return mpool_free_slip(S().node_slab, node);
}

// Lists of nodes.

int buffer_list_add(tagLIST* list, range_data_buffer* node) {
  // Stops at the first node with a larger index, so a node with an equal index goes behind those
  // already there.
  t_list_node* at = list_begin(list);
  while (at != list_end(list) && node_of(at)->_range._index <= node->_range._index) at = at->_nxt_node;
  return list_insert(list, node, at);
}

int buffer_list_splice(tagLIST* list, tagLIST* other) {
  t_list_node* at = list_begin(list);
  int rc = 0;
  while (list_size(other)) {
    range_data_buffer* node = nullptr;
    list_pop(other, reinterpret_cast<void**>(&node));
    // Both lists are sorted, so the search goes on from the last place.
    while (at != list_end(list) && node_of(at)->_range._index < node->_range._index) at = at->_nxt_node;
    // A node that cannot be inserted has already left the other list, so it is freed with its
    // data. The loop goes on and the last error is returned.
    if (int r = list_insert(list, node, at)) {
      free_range_data_buffer(node, true);
      rc = r;
    }
  }
  return rc;
}

int buffer_list_delete(tagLIST* list, const kx_range* range, kx_range_list* removed) {
  for (t_list_node* at = list_begin(list); at != list_end(list);) {
    t_list_node* next = at->_nxt_node;
    range_data_buffer* node = node_of(at);
    // A node is removed whole even when only part of it overlaps: deleting {12,1} drops a node
    // {10,4}, and removed then receives all four units.
    if (overlaps(node->_range, *range)) {
      if (removed) range_list_add_range(removed, &node->_range, nullptr, nullptr);
      list_erase(list, at);
      free_range_data_buffer(node, true);
    }
    at = next;
  }
  return 0;
}

static int drop_list(tagLIST* list, bool with_buffer) {
  if (!list) return 0;
  while (list_size(list)) {
    range_data_buffer* node = nullptr;
    list_pop(list, reinterpret_cast<void**>(&node));
    free_range_data_buffer(node, with_buffer);
  }
  return 0;
}

int drop_buffer_list(tagLIST* list) { return drop_list(list, true); }
int drop_buffer_list_without_buffer(tagLIST* list) { return drop_list(list, false); }

int get_range_list_from_buffer_list(tagLIST* list, kx_range_list* out) { return range_list_add_buffer_range_list(out, list); }

int range_list_add_buffer_range_list(kx_range_list* ranges, tagLIST* list) {
  // The nodes come in ascending order, so the place of the last insertion is passed on as the
  // starting point for the next.
  kx_range_node* hint = nullptr;
  for (t_list_node* at = list_begin(list); at != list_end(list); at = at->_nxt_node) {
    if (int rc = range_list_add_range(ranges, &node_of(at)->_range, hint, &hint)) return rc;
  }
  return 0;
}

int range_list_erase_buffer_range_list(kx_range_list* ranges, tagLIST* list) {
  for (t_list_node* at = list_begin(list); at != list_end(list); at = at->_nxt_node) {
    if (int rc = range_list_delete_range(ranges, &node_of(at)->_range, nullptr, nullptr)) return rc;
  }
  return 0;
}

// The receiver.

int data_receiver_init(data_receiver* receiver) {
  range_list_init(&receiver->_total_receive_range);
  range_list_init(&receiver->_buffer_range_list);
  list_init(&receiver->_buffer_list);
  return 0;
}

int data_receiver_unit(data_receiver* receiver) {
  drop_buffer_list(&receiver->_buffer_list);
  range_list_clear(&receiver->_total_receive_range);
  range_list_clear(&receiver->_buffer_range_list);
  return 0;
}

int data_receiver_add_buffer(data_receiver* receiver, const kx_range* range, char* buffer, uint32_t length,
                             uint32_t capacity) {
  range_data_buffer* node = nullptr;
  if (alloc_range_data_buffer(&node)) return DM_ERR_NO_MEMORY;
  node->_range = *range;
  node->_data_length = length;
  node->_buffer_length = capacity;
  node->_data_buffer = buffer;
  if (buffer_list_add(&receiver->_buffer_list, node)) {
    // The node goes without the buffer, which still belongs to the caller on failure. The ranges
    // are recorded only after the node is in the list.
    free_range_data_buffer(node, false);
    return DM_ERR_NO_MEMORY;
  }
  range_list_add_range(&receiver->_total_receive_range, range, nullptr, nullptr);
  range_list_add_range(&receiver->_buffer_range_list, range, nullptr, nullptr);
  return 0;
}

// Takes the full ranges of the deleted nodes out of both range lists, not just the requested
// range. Units of the range that no node holds stay marked as received.
int data_receiver_del_buffer(data_receiver* receiver, const kx_range* range) {
  kx_range_list removed;
  range_list_init(&removed);
  buffer_list_delete(&receiver->_buffer_list, range, &removed);
  range_list_delete_range_list(&receiver->_total_receive_range, &removed);
  range_list_delete_range_list(&receiver->_buffer_range_list, &removed);
  range_list_clear(&removed);
  return 0;
}

// Changes only the accepted ranges; nodes still holding such units stay until
// data_receiver_syn_data_buffer drops every node that is no longer wholly accepted.
int data_receiver_erase_range(data_receiver* receiver, const kx_range* range) {
  if (!range->_num) return 0;
  return range_list_delete_range(&receiver->_total_receive_range, range, nullptr, nullptr);
}

// The total range is left alone, because data on its way to the file still counts as received.
int data_receiver_cp_buffer(data_receiver* receiver, tagLIST* out) {
  range_list_clear(&receiver->_buffer_range_list);
  return buffer_list_splice(out, &receiver->_buffer_list);
}

int data_receiver_syn_data_buffer(data_receiver* receiver) {
  tagLIST& list = receiver->_buffer_list;
  for (t_list_node* at = list_begin(&list); at != list_end(&list);) {
    t_list_node* next = at->_nxt_node;
    range_data_buffer* node = node_of(at);
    if (!range_list_is_include(&receiver->_total_receive_range, &node->_range)) {
      range_list_delete_range(&receiver->_buffer_range_list, &node->_range, nullptr, nullptr);
      list_erase(&list, at);
      free_range_data_buffer(node, true);
    }
    at = next;
  }
  return 0;
}

int data_receiver_range_is_recv(data_receiver* receiver, const kx_range* range) {
  return range_list_is_include(&receiver->_total_receive_range, range) ? 1 : 0;
}

// The nodes put in out still belong to the receiver, so the caller may clear that list but must
// not free what it holds.
int data_receiver_get_releate_data_buffer(data_receiver* receiver, const kx_range* range, tagLIST* out) {
  if (!receiver || !range || !out) return -1;
  tagLIST& list = receiver->_buffer_list;
  for (t_list_node* at = list_begin(&list); at != list_end(&list); at = at->_nxt_node) {
    if (overlaps(node_of(at)->_range, *range) && list_push(out, node_of(at))) return -1;
  }
  return 0;
}

int data_receiver_get_flush_data(data_receiver* receiver, bool force, uint64_t file_size, uint32_t units_per_block,
                                 tagLIST* out) {
  const uint32_t file_units = file_size ? compute_unit_num(file_size) : 0;
  const kx_range whole{0, file_units};
  // Without a known file size or block size no block can be formed, and a fully received file has
  // nothing left to wait for, so everything buffered goes at once.
  if (force || file_size == 0 || units_per_block == 0 ||
      range_list_is_include(&receiver->_total_receive_range, &whole)) {
    return data_receiver_cp_buffer(receiver, out);
  }
  const uint32_t buffered = range_list_get_total_num(&receiver->_buffer_range_list);
  if (buffered < S().max_flush_units) return 0;

  tagLIST taken;
  list_init(&taken);
  tagLIST& list = receiver->_buffer_list;
  for (t_list_node* at = list_begin(&list); at != list_end(&list);) {
    t_list_node* next = at->_nxt_node;
    range_data_buffer* node = node_of(at);
    // Finds the block that holds the node's first unit, cut at the end of the file. With 16 units
    // per block and 100 in the file, index 98 gives first 96, end 100 and block {96,4}.
    const uint64_t first = uint64_t(node->_range._index / units_per_block) * units_per_block;
    const uint64_t end = std::min<uint64_t>(first + units_per_block, file_units);
    const kx_range block{uint32_t(first), uint32_t(end > first ? end - first : 0)};
    if (block._num && range_list_is_include(&receiver->_total_receive_range, &block)) {
      list_erase(&list, at);
      list_push(&taken, node);
      range_list_delete_range(&receiver->_buffer_range_list, &node->_range, nullptr, nullptr);
    }
    at = next;
  }
  // Whole blocks freed too little memory: everything goes.
  const uint32_t left = range_list_get_total_num(&receiver->_buffer_range_list);
  // With 64 units buffered, 33 left over means everything is flushed, while 32 left over stay in
  // memory.
  if (uint64_t(left) * 2 > buffered) data_receiver_cp_buffer(receiver, &taken);
  return buffer_list_splice(out, &taken);
}
