#include "evm/tree_manager/tree_manager.h"

#include "evm/em_common/em_errcode.h"

int init_tree_manager_module() { return 0; }
int uninit_tree_manager_module() { return 0; }
void trm_clear() {}
void trm_scheduler() {}
int trm_load_default_tree() { return 0; }

int trm_open_tree(const char*, int32_t, uint32_t*) { return EM_NOT_BUILT; }
int trm_close_tree(uint32_t) { return EM_NOT_BUILT; }
int trm_destroy_tree(const char*) { return EM_NOT_BUILT; }
int trm_tree_exist(const char*) { return 0; }
int trm_create_node(uint32_t, uint32_t, const char*, uint32_t, const void*, uint32_t, uint32_t*) {
  return EM_NOT_BUILT;
}
int trm_delete_node(uint32_t, uint32_t) { return EM_NOT_BUILT; }
int trm_get_name(uint32_t, uint32_t, char*) { return EM_NOT_BUILT; }
int trm_set_data(uint32_t, uint32_t, const void*, uint32_t) { return EM_NOT_BUILT; }
int trm_get_data(uint32_t, uint32_t, void*, uint32_t*) { return EM_NOT_BUILT; }
int trm_get_children(uint32_t, uint32_t, uint32_t*, uint32_t*) { return EM_NOT_BUILT; }
