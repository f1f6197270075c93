/*
 * Keeps a circular list closed by a sentinel inside the list object, so linking and unlinking need
 * no null checks and an empty list is a sentinel that points to itself. Nodes come from one shared
 * slab, which list_alloctor_init must set up before the first insert. Pushes go to the tail and
 * pops come from the head: first in, first out. The links themselves are not locked, so a list
 * shared by threads needs its callers' own lock.
 */
#include "runtime/common/list.h"

#include <cstddef>
#include <type_traits>

#include "runtime/common/errcode.h"
#include "runtime/common/mempool.h"

static_assert(std::is_standard_layout_v<tagLIST> && offsetof(tagLIST, _list_nil) == 0,
              "callers pass a list as its own end node");

kx_slab* gp_listslab = nullptr;

int list_alloctor_init() {
  if (gp_listslab) return 0;
  // The 4096 nodes are a reserve rather than a limit: mpool_get_slip takes further ones from the
  // pool.
  return kx::pass_up(mpool_create_slab(sizeof(t_list_node), 4096, 0, &gp_listslab));
}

int list_alloctor_uninit() {
  int rc = gp_listslab ? mpool_destory_slab(gp_listslab) : 0;
  gp_listslab = nullptr;
  return rc;
}

namespace {
void make_empty(tagLIST* list) {
  list->_list_nil._data = nullptr;
  list->_list_nil._pre_node = &list->_list_nil;
  list->_list_nil._nxt_node = &list->_list_nil;
  list->_list_size = 0;
}
}  // namespace

// For a list that holds no nodes: any still linked would be dropped without going back to the
// slab.
int list_init(tagLIST* list) {
  if (!list) return kx::INVALID_ARGUMENT;
  *list = tagLIST{};
  make_empty(list);
  return 0;
}

uint32_t list_size(const tagLIST* list) { return list ? list->_list_size : 0; }

int list_push(tagLIST* list, void* element) { return list_insert(list, element, &list->_list_nil); }

int list_insert(tagLIST* list, void* element, t_list_node* before) {
  t_list_node* node = nullptr;
  // The node is obtained before any link changes, so a failure leaves the list as it was.
  if (int rc = mpool_get_slip(gp_listslab, &node)) return kx::pass_up(rc);
  node->_data = element;
  node->_nxt_node = before;
  node->_pre_node = before->_pre_node;
  before->_pre_node = node;
  node->_pre_node->_nxt_node = node;
  ++list->_list_size;
  return 0;
}

// An empty list gives null and 0, just as a stored null does; list_size tells the two apart.
int list_pop(tagLIST* list, void** element) {
  *element = nullptr;
  if (list->_list_size == 0) return 0;
  t_list_node* first = list->_list_nil._nxt_node;
  *element = first->_data;
  return list_erase(list, first);
}

int list_erase(tagLIST* list, t_list_node* node) {
  if (node == &list->_list_nil) return kx::ERASE_AT_END;
  node->_pre_node->_nxt_node = node->_nxt_node;
  node->_nxt_node->_pre_node = node->_pre_node;
  --list->_list_size;
  return kx::pass_up(mpool_free_slip(gp_listslab, node));
}

int list_clear(tagLIST* list) {
  t_list_node* nil = &list->_list_nil;
  t_list_node* node = nil->_nxt_node;
  while (node != nil) {
    t_list_node* next = node->_nxt_node;
    // Keep the list well formed if a free fails part way.
    nil->_nxt_node = next;
    next->_pre_node = nil;
    --list->_list_size;
    if (int rc = mpool_free_slip(gp_listslab, node)) return kx::pass_up(rc);
    node = next;
  }
  make_empty(list);
  return 0;
}

namespace {
// Moves the nodes of src (as a chain) behind dst's sentinel; dst must be empty.
void adopt(tagLIST* dst, t_list_node* first, t_list_node* last, uint32_t size) {
  make_empty(dst);
  if (size == 0) return;
  dst->_list_nil._nxt_node = first;
  dst->_list_nil._pre_node = last;
  first->_pre_node = &dst->_list_nil;
  last->_nxt_node = &dst->_list_nil;
  dst->_list_size = size;
}
}  // namespace

int list_swap(tagLIST* a, tagLIST* b) {
  // Both lists' ends are read first, because adopt resets its target. Exchanging the structs whole
  // would leave the outer nodes linked to the wrong sentinel.
  t_list_node* a_first = a->_list_nil._nxt_node;
  t_list_node* a_last = a->_list_nil._pre_node;
  uint32_t a_size = a->_list_size;
  t_list_node* b_first = b->_list_nil._nxt_node;
  t_list_node* b_last = b->_list_nil._pre_node;
  uint32_t b_size = b->_list_size;
  adopt(a, b_first, b_last, b_size);
  adopt(b, a_first, a_last, a_size);
  return 0;
}

// Moves b's nodes in constant time without allocating. If a is empty, a_last is a's own sentinel,
// so the same links also set its head.
int list_cat_and_clear(tagLIST* a, tagLIST* b) {
  if (b->_list_size == 0) return 0;
  t_list_node* first = b->_list_nil._nxt_node;
  t_list_node* last = b->_list_nil._pre_node;
  t_list_node* a_last = a->_list_nil._pre_node;
  a_last->_nxt_node = first;
  first->_pre_node = a_last;
  last->_nxt_node = &a->_list_nil;
  a->_list_nil._pre_node = last;
  a->_list_size += b->_list_size;
  make_empty(b);
  return 0;
}
