/*
 * Keeps a map from resource address to an owned range list. put_range_record makes a resource's
 * list on its first range and merges later ranges into it; the queries read those lists by overlap
 * or by full cover. The erase calls cut ranges or whole resources out again, and
 * unit_range_manager frees what is left. The map holds bare pointers, so each removal here has to
 * free the list itself.
 */
#include "engine/data_manager/range_manager.h"

#include <cstdint>

#include "runtime/common/mempool.h"

namespace {

// Compares rather than subtracts, because the difference of two addresses may not fit in an int.
int compare_resource(const void* a, const void* b) {
  const auto x = reinterpret_cast<std::uintptr_t>(a);
  const auto y = reinterpret_cast<std::uintptr_t>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

// Null means that the resource has no record; callers test for it.
kx_range_list* ranges_of(range_manager* map, resource* res) {
  void* value = nullptr;
  map_find_node(&map->_res_map, res, &value);
  return static_cast<kx_range_list*>(value);
}

kx_range_list* list_at(t_set_node* node) { return static_cast<kx_range_list*>(map_pair(node)->_value); }

t_set_node* next_of(range_manager* map, t_set_node* node) { return successor(&map->_res_map._set, node); }

}  // namespace

int init_range_manager(range_manager* map) {
  map_init(&map->_res_map, compare_resource);
  return 0;
}

int unit_range_manager(range_manager* map) {
  // The lists go first, while the nodes that lead to them still exist.
  for (t_set_node* n = map_begin(&map->_res_map); n != map_end(&map->_res_map); n = next_of(map, n)) {
    free_range_list(list_at(n));
  }
  map_clear(&map->_res_map);
  return 0;
}

int put_range_record(range_manager* map, resource* res, const kx_range* range) {
  kx_range_list* list = ranges_of(map, res);
  if (!list) {
    if (int rc = alloc_range_list(&list)) return rc;
    range_list_init(list);
    kx_pair pair{res, list};
    if (int rc = map_insert_node(&map->_res_map, &pair)) {
      // The map did not take the list, so it is still owned here.
      free_range_list(list);
      return rc;
    }
  }
  return range_list_add_range(list, range, nullptr, nullptr);
}

int get_res_from_range(range_manager* map, const kx_range* range, tagLIST* out) {
  for (t_set_node* n = map_begin(&map->_res_map); n != map_end(&map->_res_map); n = next_of(map, n)) {
    if (range_list_is_relevant(list_at(n), range)) {
      // A failed push ends the walk; resources appended before it stay in out.
      if (int rc = list_push(out, map_pair(n)->_key)) return rc;
    }
  }
  return 0;
}

int range_is_all_from_res(range_manager* map, resource* res, const kx_range* range) {
  // An empty range counts as not delivered, so nobody is blamed for it.
  if (!res || !range || !range->_num) return 0;
  kx_range_list* list = ranges_of(map, res);
  return list && range_list_is_include(list, range) ? 1 : 0;
}

int get_range_from_res(range_manager* map, resource* res, kx_range_list* out) {
  kx_range_list* list = ranges_of(map, res);
  return list ? range_list_add_range_list(out, list) : 0;
}

int range_manager_erase_resource(range_manager* map, resource* res) {
  kx_range_list* list = ranges_of(map, res);
  if (!list) return 0;
  // The list pointer was fetched beforehand, since the node that held it goes here.
  map_erase_node(&map->_res_map, res);
  return free_range_list(list);
}

int range_manager_erase_range(range_manager* map, const kx_range* range, resource* kept) {
  for (t_set_node* n = map_begin(&map->_res_map); n != map_end(&map->_res_map);) {
    // The successor is taken first, because n may be erased below.
    t_set_node* next = next_of(map, n);
    if (map_pair(n)->_key != kept) {
      kx_range_list* list = list_at(n);
      range_list_delete_range(list, range, nullptr, nullptr);
      // A resource left without ranges loses its record: with {10, 5} stored, erasing {8, 10}
      // empties the list and drops the node.
      if (range_list_size(list) == 0) {
        map_erase_iterator(&map->_res_map, n);
        free_range_list(list);
      }
    }
    n = next;
  }
  return 0;
}
