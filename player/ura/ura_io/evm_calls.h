#pragma once
// The task-manager calls the player library makes, through one table so that
// tests can put fakes in. Until the task manager's own functions exist, the
// defaults answer as a task manager that is not running: null paths and -1.
#include <cstdint>

struct ura_evm_calls {
  // The download directory, or null while the task manager has none.
  const char* (*get_download_path)();
  // Appends one user action to the report file; 0, or an error code.
  int (*reporter_mobile_user_action_to_file)(int32_t type, int32_t value, const void* data, uint32_t length);
};

const ura_evm_calls& ura_evm();
// Test only: replaces the table (null restores the defaults).
void ura_set_evm_calls_for_test(const ura_evm_calls* calls);
