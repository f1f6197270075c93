/*
 * Keeps sets of file units as sorted linked runs, combines and queries them, and converts between
 * bytes and units. Adding and deleting walk from a hint to the first run that matters, then trim,
 * merge, split or erase nodes; the whole-list add, delete and copy feed runs through them in
 * order, while intersection walks two lists side by side. The module shares a unit size and two
 * block pools, set up by init_range_module. A list must be initialised before use and cleared
 * before its own block is freed, and nothing here locks.
 */
#include "runtime/common/range.h"

#include <algorithm>

#include "runtime/common/errcode.h"
#include "runtime/common/mempool.h"
#include "runtime/common/settings.h"
#include "runtime/common/utility.h"

namespace {

constexpr uint32_t kDefaultUnitSize = 16384;
constexpr uint32_t kDefaultNodeBlocks = 4096;
constexpr uint32_t kDefaultListBlocks = 256;
// Highest exclusive end a node may have, so that an end can itself be stored as the _index of
// another run.
constexpr uint64_t kMaxEnd = UINT32_MAX;

uint32_t g_unit_size = kDefaultUnitSize;
kx_slab* g_node_slab = nullptr;
kx_slab* g_list_slab = nullptr;

// The end is exclusive and computed in 64 bits: index 0xFFFFFFF0 with 0x20 units ends at
// 0x100000010 instead of wrapping to 0x10.
uint64_t end_of(const kx_range* r) { return uint64_t(r->_index) + r->_num; }

// Needs start <= end. Only the range fields change, so a linked node keeps its place in the list.
void set_span(kx_range* r, uint64_t start, uint64_t end) {
  r->_index = static_cast<uint32_t>(start);
  r->_num = static_cast<uint32_t>(end - start);
}

// Blocks come from the module's pool once it exists, else from the general
// pool, so a list used before init still works.
int take_block(kx_slab* slab, uint32_t size, void** block) {
  int rc = slab ? mpool_get_slip(slab, block) : kx_malloc(size, block);
  return rc ? kx::OUT_OF_MEMORY : 0;
}

// Picks the pool by the same pointer as take_block, so a block must go back under the same module
// state, before or after init, in which it was taken.
void give_block(kx_slab* slab, void* block) {
  if (slab) {
    mpool_free_slip(slab, block);
  } else {
    kx_free(block);
  }
}

// The node comes back unlinked; the caller puts it in a list with link_before.
int new_node(uint64_t start, uint64_t end, kx_range_node** node) {
  void* block = nullptr;
  if (int rc = take_block(g_node_slab, sizeof(kx_range_node), &block)) return rc;
  auto* n = static_cast<kx_range_node*>(block);
  set_span(n, start, end);
  n->_next_node = n->_prev_node = nullptr;
  *node = n;
  return 0;
}

// Links n before `before`; a null `before` appends at the tail.
void link_before(kx_range_list* list, kx_range_node* n, kx_range_node* before) {
  n->_next_node = before;
  n->_prev_node = before ? before->_prev_node : list->_tail_node;
  if (n->_prev_node) {
    n->_prev_node->_next_node = n;
  } else {
    list->_head_node = n;
  }
  if (before) {
    before->_prev_node = n;
  } else {
    list->_tail_node = n;
  }
  ++list->_node_size;
}

// Grows n to end at `end`, swallowing the nodes it now reaches.
void extend_to(kx_range_list* list, kx_range_node* n, uint64_t end) {
  // The <= also takes in a run that only touches. Extending [0,4) to 6 with [6,9) next swallows
  // that node and gives [0,9); the end may grow with each node, so the test is repeated.
  while (n->_next_node && n->_next_node->_index <= end) {
    end = std::max(end, end_of(n->_next_node));
    range_list_erase(list, n->_next_node);
  }
  set_span(n, n->_index, end);
}

// Where a search for unit a may start. Every node before one that starts at
// or before a ends before a, so a hint past a steps back until that holds.
kx_range_node* search_start(const kx_range_list* list, kx_range_node* hint, uint32_t a) {
  while (hint && hint->_index > a) hint = hint->_prev_node;
  return hint ? hint : list->_head_node;
}

// Null counts as empty, which lets the public functions take a null range without a separate test.
bool is_empty(const kx_range* r) { return !r || r->_num == 0; }

}  // namespace

int init_range_module() {
  // Settings are read before any pool is made, so pool sizes follow them.
  int unit = int(kDefaultUnitSize), nodes = int(kDefaultNodeBlocks), lists = int(kDefaultListBlocks);
  if (int rc = settings_get_int_item("range.data_unit_size", &unit)) return rc;
  if (int rc = settings_get_int_item("range.min_range_node_num", &nodes)) return rc;
  if (int rc = settings_get_int_item("range.min_range_list_num", &lists)) return rc;
  // A unit of 0 bytes would divide by zero in every conversion.
  if (unit <= 0 || nodes <= 0 || lists <= 0) return kx::INVALID_ARGUMENT;
  // A pool made by an earlier call is kept, so a retry after a failure creates only the other one.
  // The unit size is stored last and changes only if everything succeeded.
  if (!g_node_slab) {
    if (int rc = mpool_create_slab(sizeof(kx_range_node), uint32_t(nodes), 0, &g_node_slab)) return kx::pass_up(rc);
  }
  if (!g_list_slab) {
    if (int rc = mpool_create_slab(sizeof(kx_range_list), uint32_t(lists), 0, &g_list_slab)) return kx::pass_up(rc);
  }
  g_unit_size = uint32_t(unit);
  return 0;
}

// Nodes and lists taken from the pools must no longer be in use. The configured unit size stays in
// force.
int uninit_range_module() {
  if (g_node_slab) mpool_destory_slab(g_node_slab);
  g_node_slab = nullptr;
  if (g_list_slab) mpool_destory_slab(g_list_slab);
  g_list_slab = nullptr;
  return 0;
}

// The fields of the new list are not set here; call range_list_init before anything else.
int alloc_range_list(kx_range_list** list) {
  if (!list) return kx::INVALID_ARGUMENT;
  void* block = nullptr;
  if (int rc = take_block(g_list_slab, sizeof(kx_range_list), &block)) return rc;
  *list = static_cast<kx_range_list*>(block);
  return 0;
}

// Gives back only the list's own block. Its nodes must be released first with range_list_clear, or
// they stay taken.
int free_range_list(kx_range_list* list) {
  if (list) give_block(g_list_slab, list);
  return 0;
}

// Drops the old links without freeing nodes, so use it on a new list, and range_list_clear on one
// that has been filled.
int range_list_init(kx_range_list* list) {
  if (!list) return kx::INVALID_ARGUMENT;
  *list = kx_range_list{};
  return 0;
}

int range_list_clear(kx_range_list* list) {
  if (!list) return kx::INVALID_ARGUMENT;
  for (kx_range_node* n = list->_head_node; n;) {
    // The link is read before the node goes back to the pool, since its memory must not be touched
    // afterwards.
    kx_range_node* next = n->_next_node;
    give_block(g_node_slab, n);
    n = next;
  }
  *list = kx_range_list{};
  return 0;
}

uint32_t range_list_size(const kx_range_list* list) { return list ? list->_node_size : 0; }

// The node must belong to this list. It is freed here, so saved pointers and hints to it become
// invalid.
int range_list_erase(kx_range_list* list, kx_range_node* node) {
  if (!list || !node) return kx::INVALID_ARGUMENT;
  if (node->_prev_node) {
    node->_prev_node->_next_node = node->_next_node;
  } else {
    list->_head_node = node->_next_node;
  }
  if (node->_next_node) {
    node->_next_node->_prev_node = node->_prev_node;
  } else {
    list->_tail_node = node->_prev_node;
  }
  if (list->_node_size) --list->_node_size;
  give_block(g_node_slab, node);
  return 0;
}

int range_list_get_head_node(const kx_range_list* list, kx_range_node** node) {
  if (!node) return kx::INVALID_ARGUMENT;
  *node = list ? list->_head_node : nullptr;
  return 0;
}

int range_list_get_tail_node(const kx_range_list* list, kx_range_node** node) {
  if (!node) return kx::INVALID_ARGUMENT;
  *node = list ? list->_tail_node : nullptr;
  return 0;
}

int range_list_get_next_node(const kx_range_list*, const kx_range_node* node, kx_range_node** next) {
  if (!next) return kx::INVALID_ARGUMENT;
  *next = node ? node->_next_node : nullptr;
  return 0;
}

// The sum fits 32 bits because the runs are disjoint and end at or below 0xFFFFFFFF.
uint32_t range_list_get_total_num(const kx_range_list* list) {
  uint32_t total = 0;
  for (const kx_range_node* n = list ? list->_head_node : nullptr; n; n = n->_next_node) total += n->_num;
  return total;
}

int out_put_range_list(const kx_range_list*) { return 0; }
int force_out_put_range_list(const kx_range_list*) { return 0; }

// Adding [5,8) to [0,5),[8,12) meets [0,5) first, extends it to 8, swallows the touching [8,12)
// and leaves one run [0,12). The hint must be a live node of this list or null; it may be merged
// away here, so continue with the result. If no node can be had, the list is unchanged.
int range_list_add_range(kx_range_list* list, const kx_range* range, kx_range_node* hint,
                         kx_range_node** result) {
  if (!list) return kx::INVALID_ARGUMENT;
  if (result) *result = hint;
  if (is_empty(range)) return 0;
  const uint32_t a = range->_index;
  const uint64_t e = std::min(end_of(range), kMaxEnd);
  if (e <= a) return 0;  // only the unrepresentable unit 0xFFFFFFFF

  kx_range_node* tail = list->_tail_node;
  // Shortcut for runs arriving in ascending order. A tail ending exactly at a is not taken here,
  // because it has to merge.
  if (!tail || end_of(tail) < a) {
    kx_range_node* n = nullptr;
    if (int rc = new_node(a, e, &n)) return rc;
    link_before(list, n, nullptr);
    if (result) *result = n;
    return 0;
  }
  for (kx_range_node* node = search_start(list, hint, a); node; node = node->_next_node) {
    const uint64_t s = node->_index, t = end_of(node);
    // The new run ends before this node with a gap, and the nodes before it ended below a, so it
    // stands alone.
    if (s > e) {
      kx_range_node* n = nullptr;
      if (int rc = new_node(a, e, &n)) return rc;
      link_before(list, n, node);
      if (result) *result = n;
      return 0;
    }
    if (t < a) continue;
    // Pulling the start back cannot collide with the previous node, which ended before a.
    if (s > a) set_span(node, a, t);
    if (t < e) extend_to(list, node, e);
    if (result) *result = node;
    return 0;
  }
  return 0;  // not reached: the tail ends at or after a
}

// Walks the nodes that meet [a, e): covered ones are erased and those partly covered are trimmed.
// Only a node reaching past both sides needs a new node: deleting [4,6) from [0,10) leaves [0,4)
// and [6,10). The result may be null, which makes the next search start at the head.
int range_list_delete_range(kx_range_list* list, const kx_range* range, kx_range_node* hint,
                            kx_range_node** result) {
  if (!list) return kx::INVALID_ARGUMENT;
  if (result) *result = hint;
  if (is_empty(range) || !list->_tail_node) return 0;
  const uint32_t a = range->_index;
  const uint64_t e = end_of(range);
  if (end_of(list->_tail_node) <= a) {
    if (result) *result = list->_tail_node;
    return 0;
  }
  kx_range_node* res = nullptr;
  kx_range_node* node = search_start(list, hint, a);
  while (node) {
    const uint64_t s = node->_index, t = end_of(node);
    kx_range_node* next = node->_next_node;
    if (s >= e) {
      res = node->_prev_node;
      break;
    }
    if (t <= a) {
      node = next;
      continue;
    }
    // The node starts inside the range, so it either goes entirely or keeps only its part from e
    // on.
    if (s > a) {
      if (t < e) {
        range_list_erase(list, node);
        node = next;
        continue;
      }
      if (t == e) {
        res = node->_prev_node;
        range_list_erase(list, node);
      } else {
        set_span(node, e, t);
        res = node;
      }
      break;
    }
    // s <= a: the node holds the range's first unit.
    if (t < e) {
      // The range begins in this node and runs past its end: keep the units before a, if there are
      // some, and go on with the next node.
      if (s == a) {
        range_list_erase(list, node);
      } else {
        set_span(node, s, a);
      }
      node = next;
      continue;
    }
    if (t == e) {
      if (s == a) {
        res = next;
        range_list_erase(list, node);
      } else {
        set_span(node, s, a);
        res = node;
      }
      break;
    }
    if (s < a) {
      // Split: take the new node first so a failure changes nothing.
      kx_range_node* left = nullptr;
      if (int rc = new_node(s, a, &left)) return rc;
      link_before(list, left, node);
    }
    // The existing node keeps the part after the range; the new left node, if one was needed,
    // stands before it.
    set_span(node, e, t);
    res = node;
    break;
  }
  // The walk ran off the end, so the last remaining node is the nearest hint, or null if the list
  // is now empty.
  if (!node) res = list->_tail_node;
  if (result) *result = res;
  return 0;
}

int range_list_add_range_list(kx_range_list* list, const kx_range_list* other) {
  if (!list) return kx::INVALID_ARGUMENT;
  if (!other || other == list) return 0;
  // The other list is sorted, so each result is a good start for the next run and the two lists
  // are passed through about once. After a failure the runs already added stay.
  kx_range_node* hint = nullptr;
  for (const kx_range_node* n = other->_head_node; n; n = n->_next_node) {
    if (int rc = range_list_add_range(list, n, hint, &hint)) return rc;
  }
  return 0;
}

int range_list_delete_range_list(kx_range_list* list, const kx_range_list* other) {
  if (!list) return kx::INVALID_ARGUMENT;
  if (!other) return 0;
  // Handled apart because the loop below would read nodes of the list while erasing them.
  if (other == list) return range_list_clear(list);
  kx_range_node* hint = nullptr;
  for (const kx_range_node* n = other->_head_node; n; n = n->_next_node) {
    if (int rc = range_list_delete_range(list, n, hint, &hint)) return rc;
  }
  return 0;
}

// The destination must already be initialised, since its old nodes are freed first. If memory runs
// out it holds only the first part of the source.
int range_list_cp_range_list(const kx_range_list* source, kx_range_list* destination) {
  if (!source || !destination) return kx::INVALID_ARGUMENT;
  if (source == destination) return 0;
  range_list_clear(destination);
  return range_list_add_range_list(destination, source);
}

// Intersects in place by walking both lists together. With [0,10) against [2,4),[6,8), the first
// run becomes [2,4), a new node [6,10) takes the remainder, and the next round cuts that to [6,8).
// If a node cannot be had, the runs already passed stay trimmed and the rest are as before.
int range_list_adjust(kx_range_list* list, const kx_range_list* other) {
  if (!list || !other || !list->_head_node || !other->_head_node) return 0;
  kx_range_node* a = list->_head_node;
  const kx_range_node* b = other->_head_node;
  while (a && b) {
    if (end_of(a) <= b->_index) {
      kx_range_node* next = a->_next_node;
      range_list_erase(list, a);
      a = next;
      continue;
    }
    if (end_of(b) <= a->_index) {
      b = b->_next_node;
      continue;
    }
    const uint64_t old_end = end_of(a);
    // b covers the end of a, so only a's front may need cutting. b is kept because it may reach
    // into the next run of a.
    if (end_of(b) >= old_end) {
      if (a->_index < b->_index) set_span(a, b->_index, old_end);
      a = a->_next_node;
      continue;
    }
    // a reaches past b: the part after b may meet the next runs of b.
    const kx_range_node* nb = b->_next_node;
    kx_range_node* rest = nullptr;
    // The remainder starts where the next run of b does, since the units between the two runs of b
    // are in no result.
    if (nb && nb->_index < old_end) {
      if (int rc = new_node(nb->_index, old_end, &rest)) return rc;
      link_before(list, rest, a->_next_node);
    }
    set_span(a, std::max(a->_index, b->_index), end_of(b));
    a = rest ? rest : a->_next_node;
    b = nb;
  }
  // b has run out, so nothing covers the remaining runs.
  while (a) {
    kx_range_node* next = a->_next_node;
    range_list_erase(list, a);
    a = next;
  }
  return 0;
}

// The result must be an initialised list, because its old nodes are freed at the end; on failure
// it is left as it was.
int get_range_list_overlap_list(const kx_range_list* a, const kx_range_list* b, kx_range_list* result) {
  if (!a || !b || !result) return -1;
  // Built aside, so that the result may also be one of the inputs.
  kx_range_list out{};
  const kx_range_node* x = a->_head_node;
  const kx_range_node* y = b->_head_node;
  while (x && y) {
    kx_range piece{};
    relevant_range(&piece, x, y);
    if (piece._num) {
      if (int rc = range_list_add_range(&out, &piece, out._tail_node, nullptr)) {
        range_list_clear(&out);
        return rc;
      }
    }
    // The run that ends first cannot meet anything further in the other list, so that one is
    // passed.
    if (end_of(x) <= end_of(y)) {
      x = x->_next_node;
    } else {
      y = y->_next_node;
    }
  }
  range_list_clear(result);
  *result = out;
  return 0;
}

int range_list_is_relevant(const kx_range_list* list, const kx_range* range) {
  if (!list || is_empty(range)) return 0;
  const uint64_t e = end_of(range);
  // The list is sorted, so the search can stop at the first node starting at or after the range's
  // end.
  for (const kx_range_node* n = list->_head_node; n && n->_index < e; n = n->_next_node) {
    if (end_of(n) > range->_index) return 1;
  }
  return 0;
}

// One node must hold the whole range. That is enough because touching runs are merged, so a fully
// covered range never spans two nodes.
int range_list_is_include(const kx_range_list* list, const kx_range* range) {
  if (!list || is_empty(range)) return 0;
  for (const kx_range_node* n = list->_head_node; n && n->_index <= range->_index; n = n->_next_node) {
    if (end_of(n) >= end_of(range)) return 1;
  }
  return 0;
}

// With a node [0,10), the range [8,12) gives 1 and [2,5) gives 0.
int range_list_is_head_relevant(const kx_range_list* list, const kx_range* range) {
  if (!list || is_empty(range)) return 0;
  for (const kx_range_node* n = list->_head_node; n && n->_index <= range->_index; n = n->_next_node) {
    if (end_of(n) > range->_index) return end_of(n) <= end_of(range) ? 1 : 0;
  }
  return 2;
}

// The overlap is only the part shared with the returned node; later nodes may meet the range too.
// It is the empty range when null is returned.
kx_range_node* range_list_get_first_overlap_range(kx_range* overlap, const kx_range_list* list,
                                                  const kx_range* range) {
  if (overlap) *overlap = kx_range{};
  if (!list || is_empty(range)) return nullptr;
  for (kx_range_node* n = list->_head_node; n && n->_index < end_of(range); n = n->_next_node) {
    if (end_of(n) > range->_index) {
      if (overlap) relevant_range(overlap, n, range);
      return n;
    }
  }
  return nullptr;
}

// True when every run of b lies within a, so an empty b gives 1. Each run searches a from its
// head.
int range_list_is_contained(const kx_range_list* a, const kx_range_list* b) {
  if (!a || !b) return 0;
  for (const kx_range_node* n = b->_head_node; n; n = n->_next_node) {
    if (!range_list_is_include(a, n)) return 0;
  }
  return 1;
}

// Gives the same answer as range_list_is_contained in one pass: b's runs ascend, so a node of a
// that ends before one of them is of no use to later ones and x never steps back.
int range_list_is_contained2(const kx_range_list* a, const kx_range_list* b) {
  if (!a || !b) return 0;
  const kx_range_node* x = a->_head_node;
  for (const kx_range_node* y = b->_head_node; y; y = y->_next_node) {
    while (x && end_of(x) <= y->_index) x = x->_next_node;
    if (!x || x->_index > y->_index || end_of(x) < end_of(y)) return 0;
  }
  return 1;
}

// The output is cleared before the inputs are read, so it must not be one of them. [2,8) and
// [5,12) give index 5 and 3 units.
int relevant_range(kx_range* overlap, const kx_range* r1, const kx_range* r2) {
  if (!overlap) return kx::INVALID_ARGUMENT;
  *overlap = kx_range{};
  if (is_empty(r1) || is_empty(r2)) return 0;
  const uint64_t s = std::max(r1->_index, r2->_index);
  const uint64_t e = std::min(end_of(r1), end_of(r2));
  if (s < e) set_span(overlap, s, e);
  return 0;
}

uint32_t range_list_get_max_node(const kx_range_list* list, kx_range_node** node) {
  kx_range_node* best = nullptr;
  for (kx_range_node* n = list ? list->_head_node : nullptr; n; n = n->_next_node) {
    // The strict comparison keeps the earliest of several equally long runs.
    if (!best || n->_num > best->_num) best = n;
  }
  if (node) *node = best;
  return best ? best->_num : 0;
}

// Draws a node, not a unit: a run of 1 unit is as likely to be picked as a run of 1000. Returns
// the length of the chosen run, 0 for an empty list.
uint32_t range_list_get_rand_node(const kx_range_list* list, kx_range_node** node) {
  kx_range_node* n = list ? list->_head_node : nullptr;
  if (n) {
    uint32_t k = list->_node_size ? uint32_t(kx_rand()) % list->_node_size : 0;
    for (; k && n->_next_node; --k) n = n->_next_node;
  }
  if (node) *node = n;
  return n ? n->_num : 0;
}

// Finds the first run starting at or after the unit, null if none. A run that holds the unit but
// starts earlier is passed over: with [0,5),[8,12), unit 3 gives [8,12).
int range_list_get_lasted_node(const kx_range_list* list, uint32_t unit_index, kx_range_node** node) {
  if (!node) return kx::INVALID_ARGUMENT;
  kx_range_node* n = list ? list->_head_node : nullptr;
  while (n && n->_index < unit_index) n = n->_next_node;
  *node = n;
  return 0;
}

uint32_t get_data_unit_size() { return g_unit_size; }

// Rounds up: with 16384-byte units, 16385 bytes take 2 units and 0 bytes take none. Dividing first
// avoids the overflow that adding to the length could cause.
uint32_t compute_unit_num(uint64_t length) {
  return static_cast<uint32_t>(length / g_unit_size + (length % g_unit_size ? 1 : 0));
}

// Widened before multiplying, as unit 300000 of 16384 bytes already lies beyond 32 bits.
uint64_t get_data_pos_from_index(uint32_t index) { return uint64_t(index) * g_unit_size; }

uint64_t range_to_length(const kx_range* range, uint64_t file_size) {
  if (!range) return 0;
  const uint64_t start = get_data_pos_from_index(range->_index);
  const uint64_t length = uint64_t(range->_num) * g_unit_size;
  // Both products stay below 2^63, so the sum cannot wrap. In a file of 20000 bytes, unit 1 starts
  // at 16384 and has 3616 bytes.
  if (file_size == 0 || start + length <= file_size) return length;
  return start < file_size ? file_size - start : 0;
}

namespace {
// End of the bytes [position, position + length) cut at the file size, without
// overflowing on an "everything" length.
uint64_t cut_end(uint64_t position, uint64_t length, uint64_t file_size) {
  // Callers have checked that position is below the file size, so the subtraction cannot wrap.
  return length >= file_size - position ? file_size : position + length;
}
}  // namespace

// A file size of 0 gives the empty range here; it does not mean unknown as in range_to_length.
int pos_length_to_range(kx_range* range, uint64_t position, uint64_t length, uint64_t file_size) {
  if (!range) return kx::INVALID_ARGUMENT;
  *range = kx_range{};
  if (length == 0 || position >= file_size) return 0;
  const uint64_t end = cut_end(position, length, file_size);
  const uint64_t first = position / g_unit_size;
  // The last byte, end - 1, decides the last unit. With 16384-byte units, 1000 bytes from 16000
  // end at 17000 and touch units 0 and 1, giving {0, 2}.
  set_span(range, first, (end - 1) / g_unit_size + 1);
  return 0;
}

int pos_length_to_range2(kx_range* range, uint64_t position, uint64_t length, uint64_t file_size) {
  if (!range) return kx::INVALID_ARGUMENT;
  *range = kx_range{};
  if (position >= file_size) return 0;
  const uint64_t end = cut_end(position, length, file_size);
  // The start rounds up and the end rounds down, except at the file's end. 40000 bytes from 16000
  // in a larger file end at 56000 and give first 1 and last 3, so units 1 and 2.
  const uint64_t first = (position + g_unit_size - 1) / g_unit_size;
  const uint64_t last = end == file_size ? (end + g_unit_size - 1) / g_unit_size : end / g_unit_size;
  // Bytes within a single unit can give last below first, as 200 bytes from 100 do with 0 and 1;
  // the maximum makes that an empty range instead of a wrapped count.
  set_span(range, first, std::max(first, last));
  return 0;
}
