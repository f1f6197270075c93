#pragma once
// A small generic tree whose nodes point at data they do not own.
#include <cstdint>

struct EUI_MTREE_NODE {
  void* data;
  EUI_MTREE_NODE* parent;
  EUI_MTREE_NODE* previous;
  EUI_MTREE_NODE* next;
  EUI_MTREE_NODE* first_child;
  EUI_MTREE_NODE* last_child;
};

struct EUI_MTREE {
  EUI_MTREE_NODE* root;
  int32_t count;
};

// The node pool; pool errors 0x0FFFFFFF answer -1.
int eui_mtree_alloctor_init();
int eui_mtree_alloctor_uninit();
int eui_mtree_init(EUI_MTREE* tree);
int eui_mtree_uninit(EUI_MTREE* tree);
EUI_MTREE_NODE* eui_mtree_create_node(void* data);
int eui_mtree_destroy_node(EUI_MTREE_NODE* node);
// Appends child with its subtree as parent's last child.
EUI_MTREE_NODE* eui_mtree_addchild(EUI_MTREE* tree, EUI_MTREE_NODE* parent, EUI_MTREE_NODE* child);
// Detaches the node with its subtree (not freed); the root is refused.
int eui_mtree_remove(EUI_MTREE* tree, EUI_MTREE_NODE* node);
void* eui_mtree_set_data(EUI_MTREE_NODE* node, void* data);
void* eui_mtree_get_data(const EUI_MTREE_NODE* node);
EUI_MTREE_NODE* eui_mtree_parent(const EUI_MTREE_NODE* node);
EUI_MTREE_NODE* eui_mtree_rightsibiling(const EUI_MTREE_NODE* node);
EUI_MTREE_NODE* eui_mtree_firstsub(const EUI_MTREE_NODE* node);
EUI_MTREE_NODE* eui_mtree_root(EUI_MTREE_NODE* node);
