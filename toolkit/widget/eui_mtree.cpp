/*
 * Keeps ordered trees whose nodes come from one slab pool shared by all trees. The pool has to be
 * created before the first tree or node, and trees have to be taken down before the pool, since
 * giving a node back needs it. Appending and detaching only relink neighbours, while the tree's
 * count is corrected by walking the subtree that moved.
 */
#include "toolkit/widget/eui_mtree.h"

#include <cstring>

#include "runtime/common/mempool.h"

namespace {

constexpr uint32_t kNodesPerBlock = 4096;
kx_slab* g_nodes = nullptr;

int pool_error(int rc) { return rc == 0x0FFFFFFF ? -1 : rc; }

// Counts the node itself too: a leaf gives 1, a node with two leaves gives 3.
int32_t subtree_count(const EUI_MTREE_NODE* n) {
  int32_t c = 1;
  for (const EUI_MTREE_NODE* k = n->first_child; k; k = k->next) c += subtree_count(k);
  return c;
}

void free_subtree(EUI_MTREE_NODE* n) {
  // Children are released before their parent, from the last to the first. The previous link is
  // read beforehand because the child's memory is back in the pool after the call.
  for (EUI_MTREE_NODE* k = n->last_child; k;) {
    EUI_MTREE_NODE* prev = k->previous;
    free_subtree(k);
    k = prev;
  }
  eui_mtree_destroy_node(n);
}

}  // namespace

int eui_mtree_alloctor_init() {
  if (g_nodes) return 0;
  const int rc = mpool_create_slab(sizeof(EUI_MTREE_NODE), kNodesPerBlock, 0, &g_nodes);
  if (rc != 0) g_nodes = nullptr;
  return pool_error(rc);
}

int eui_mtree_alloctor_uninit() {
  if (!g_nodes) return 0;
  const int rc = mpool_destory_slab(g_nodes);
  g_nodes = nullptr;
  return pool_error(rc);
}

EUI_MTREE_NODE* eui_mtree_create_node(void* data) {
  if (!g_nodes) return nullptr;
  EUI_MTREE_NODE* n = nullptr;
  if (mpool_get_slip(g_nodes, &n) != 0 || !n) return nullptr;
  // Clearing sets all the links to null, which makes the node a detached leaf.
  std::memset(n, 0, sizeof *n);
  n->data = data;
  return n;
}

int eui_mtree_destroy_node(EUI_MTREE_NODE* node) {
  if (!node || !g_nodes) return 1;
  return mpool_free_slip(g_nodes, node);
}

int eui_mtree_init(EUI_MTREE* tree) {
  if (!tree) return 1;
  // The root carries no data and is left out of count: a new tree has 0, and one added leaf makes
  // it 1.
  tree->root = eui_mtree_create_node(nullptr);
  tree->count = 0;
  return tree->root ? 0 : 1;
}

int eui_mtree_uninit(EUI_MTREE* tree) {
  if (!tree) return 1;
  if (tree->root) free_subtree(tree->root);
  tree->root = nullptr;
  tree->count = 0;
  return 0;
}

EUI_MTREE_NODE* eui_mtree_addchild(EUI_MTREE* tree, EUI_MTREE_NODE* parent, EUI_MTREE_NODE* child) {
  if (!tree || !parent || !child) return nullptr;
  // The child must be detached, since its parent and sibling links are overwritten without
  // unlinking it from an old place.
  child->parent = parent;
  child->next = nullptr;
  child->previous = parent->last_child;
  if (parent->last_child)
    parent->last_child->next = child;
  else
    parent->first_child = child;
  parent->last_child = child;
  tree->count += subtree_count(child);
  return child;
}

int eui_mtree_remove(EUI_MTREE* tree, EUI_MTREE_NODE* node) {
  if (!tree || !node || node == tree->root || !node->parent) return 1;
  EUI_MTREE_NODE* p = node->parent;
  if (node->previous)
    node->previous->next = node->next;
  else
    p->first_child = node->next;
  if (node->next)
    node->next->previous = node->previous;
  else
    p->last_child = node->previous;
  // The node's own child links stay, so the whole subtree can be added elsewhere and count rises
  // again by the same number.
  node->parent = node->previous = node->next = nullptr;
  tree->count -= subtree_count(node);
  return 0;
}

void* eui_mtree_set_data(EUI_MTREE_NODE* node, void* data) {
  if (!node) return nullptr;
  void* old = node->data;
  node->data = data;
  return old;
}

void* eui_mtree_get_data(const EUI_MTREE_NODE* node) { return node ? node->data : nullptr; }
EUI_MTREE_NODE* eui_mtree_parent(const EUI_MTREE_NODE* node) { return node ? node->parent : nullptr; }
EUI_MTREE_NODE* eui_mtree_rightsibiling(const EUI_MTREE_NODE* node) { return node ? node->next : nullptr; }
EUI_MTREE_NODE* eui_mtree_firstsub(const EUI_MTREE_NODE* node) { return node ? node->first_child : nullptr; }

EUI_MTREE_NODE* eui_mtree_root(EUI_MTREE_NODE* node) {
  while (node && node->parent) node = node->parent;
  return node;
}
