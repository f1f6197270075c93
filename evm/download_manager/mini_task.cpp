#include "evm/download_manager/mini_task.h"

#include "evm/em_common/em_errcode.h"

int init_mini_task_module() { return 0; }
int uninit_mini_task_module() { return 0; }
int mini_clear() { return 0; }

int em_http_get_file(const evm_http_get_file_param*, uint32_t*) { return EM_NOT_BUILT; }
int em_get_mini_file_from_url(evm_mini_http_param*) { return EM_NOT_BUILT; }
int em_post_mini_file_to_url(evm_mini_http_param*) { return EM_NOT_BUILT; }
int em_http_post(const evm_http_post_param*, uint32_t*) { return EM_NOT_BUILT; }
