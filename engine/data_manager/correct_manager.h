#pragma once
// Blocks whose data failed its check, the resources blamed for them, when to
// go back to the origin, and when to give up on a resource; also the task's
// priority ranges. Engine thread only.
#include <cstdint>

#include "runtime/common/list.h"
#include "runtime/common/range.h"

struct resource;

// Answers of correct_manager_add_error_block.
constexpr int CM_ANSWER_NEW_SEVERAL = -1;  // several sources, nobody blamed
constexpr int CM_ANSWER_FETCH_AGAIN = -2;
constexpr int CM_ANSWER_USE_ORIGIN = -3;   // restart from the origin
constexpr int CM_ANSWER_GIVE_UP = -4;

// Blame states.
constexpr uint32_t ERROR_BLOCK_ANY_RES = 0;
constexpr uint32_t ERROR_BLOCK_OTHER_RES = 1;
constexpr uint32_t ERROR_BLOCK_ORIGIN_RES = 2;

struct error_block {
  kx_range _range;
  uint32_t _error_count;  // attempts, 1 when created
  uint32_t _type;         // blame state
  tagLIST _res_list;      // resource*, no duplicates
};

struct correct_manager {
  tagLIST _error_block_list;  // error_block*, ascending index
  kx_range_list _prority_range_list;
  resource* _origin_res;
};

// Slab and settings.
int init_correct_manager_module();
int uninit_correct_manager_module();

int init_correct_manager(correct_manager* manager);
int unit_correct_manager(correct_manager* manager);
int correct_manager_set_origin_res(correct_manager* manager, resource* origin);
// res_list holds the resources that delivered the block (may be empty).
int correct_manager_add_error_block(correct_manager* manager, const kx_range* range, tagLIST* res_list);
int correct_manager_erase_error_block(correct_manager* manager, const kx_range* range);
int clear_error_block_list(correct_manager* manager);
int correct_manager_inc_res_error_times(resource* res);
int correct_manager_add_res_list(tagLIST* list, tagLIST* add);
int correct_manager_clear_res_list(tagLIST* list);
int correct_manager_erase_abandon_res(correct_manager* manager, resource* res);
int get_error_block_range_list(correct_manager* manager, kx_range_list* out);
int set_cannot_correct_error_block_list(correct_manager* manager, const kx_range_list* ranges);
int correct_manager_add_prority_range_list(correct_manager* manager, const kx_range_list* ranges);
int correct_manager_del_prority_range_list(correct_manager* manager, const kx_range_list* ranges);
int correct_manager_clear_prority_range_list(correct_manager* manager);
