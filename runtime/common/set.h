#pragma once
// kx_set: a red-black tree of element pointers ordered by the caller's
// comparator; kx_map: a set of {key, value} pairs ordered by a key comparator.
// Neither owns what it points at. Nodes and pairs come from process-wide pools.
//
// The sentinel is the header and the nil leaf at once: its parent link is the
// root, its left link the first node, its right link the last node. Iterate
// from set_begin() with successor() until set_end().
#include <cstdint>

struct kx_slab;

typedef int (*kx_compare_fn)(const void* a, const void* b);

constexpr int KX_RB_RED = 1;
constexpr int KX_RB_BLACK = 0;

struct t_set_node {
  void* _data;
  t_set_node* _left;
  t_set_node* _parent;
  t_set_node* _right;
  int _color;
};

struct kx_set {
  uint32_t _size;
  kx_compare_fn _comp_fun;
  t_set_node _set_nil;
};

struct kx_pair {
  void* _key;
  void* _value;
};

// A map keeps its own key comparator, so maps owned by different threads
// never see each other's ordering.
struct kx_map {
  kx_set _set;
  kx_compare_fn _key_comp;
};

extern kx_slab* gp_setslab;
extern kx_slab* gp_mapslab;

int set_alloctor_init();
int set_alloctor_uninit();

kx_set* set_init(kx_set* set, kx_compare_fn comparator);
uint32_t set_size(const kx_set* set);
int set_insert_node(kx_set* set, void* element);
// On a map these take the key itself, not a pair.
int set_find_iterator(kx_set* set, const void* key, t_set_node** node);
int set_find_node(kx_set* set, const void* key, void** element);
int set_erase_node(kx_set* set, const void* key);
int set_erase_iterator(kx_set* set, t_set_node* node);
uint32_t set_erase_it_without_free(kx_set* set, t_set_node* node);
int set_clear(kx_set* set);
t_set_node* successor(kx_set* set, t_set_node* node);

inline t_set_node* set_begin(kx_set* set) { return set->_set_nil._left; }
inline t_set_node* set_end(kx_set* set) { return &set->_set_nil; }

int map_alloctor_init();
int map_alloctor_uninit();

kx_map* map_init(kx_map* map, kx_compare_fn key_comparator);
uint32_t map_size(const kx_map* map);
int map_insert_node(kx_map* map, const kx_pair* pair);
int map_find_node(kx_map* map, const void* key, void** value);
int map_find_iterator(kx_map* map, const void* key, t_set_node** node);
int map_erase_node(kx_map* map, const void* key);
int map_erase_iterator(kx_map* map, t_set_node* node);
int map_clear(kx_map* map);
// Compares two pairs by the key comparator of the map this thread is working on.
int map_comparator(const void* a, const void* b);

inline t_set_node* map_begin(kx_map* map) { return map->_set._set_nil._left; }
inline t_set_node* map_end(kx_map* map) { return &map->_set._set_nil; }
inline kx_pair* map_pair(t_set_node* node) { return static_cast<kx_pair*>(node->_data); }
