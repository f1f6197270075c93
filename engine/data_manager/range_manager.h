#pragma once
// Which resource delivered which ranges, so that a block that fails its
// check can be blamed on its sources. Engine thread only.
#include <cstdint>

#include "runtime/common/list.h"
#include "runtime/common/range.h"
#include "runtime/common/set.h"

struct resource;

// Keys are resource addresses compared as unsigned numbers; each value is an
// owned kx_range_list.
struct range_manager {
  kx_map _res_map;
};

int init_range_manager(range_manager* map);
int unit_range_manager(range_manager* map);
int put_range_record(range_manager* map, resource* res, const kx_range* range);
// Appends (resource*) every resource whose ranges overlap range, in map order.
int get_res_from_range(range_manager* map, const kx_range* range, tagLIST* out);
int range_is_all_from_res(range_manager* map, resource* res, const kx_range* range);
int get_range_from_res(range_manager* map, resource* res, kx_range_list* out);
int range_manager_erase_resource(range_manager* map, resource* res);
int range_manager_erase_range(range_manager* map, const kx_range* range, resource* kept);
