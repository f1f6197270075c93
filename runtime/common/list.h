#pragma once
// tagLIST: a circular doubly linked list with a sentinel. Elements are not
// owned; nodes come from the process-wide list-node pool.
#include <cstdint>

struct kx_slab;

struct t_list_node {
  void* _data;
  t_list_node* _pre_node;
  t_list_node* _nxt_node;
};

// The sentinel is the first member, so a list's address is its end node.
struct tagLIST {
  t_list_node _list_nil;
  uint32_t _list_size;
};
typedef tagLIST LIST;

extern kx_slab* gp_listslab;

int list_alloctor_init();
int list_alloctor_uninit();

int list_init(tagLIST* list);
uint32_t list_size(const tagLIST* list);
int list_push(tagLIST* list, void* element);
int list_insert(tagLIST* list, void* element, t_list_node* before);
int list_pop(tagLIST* list, void** element);
int list_erase(tagLIST* list, t_list_node* node);
int list_clear(tagLIST* list);
int list_swap(tagLIST* a, tagLIST* b);
int list_cat_and_clear(tagLIST* a, tagLIST* b);

inline t_list_node* list_begin(tagLIST* list) { return list->_list_nil._nxt_node; }
inline t_list_node* list_end(tagLIST* list) { return &list->_list_nil; }
