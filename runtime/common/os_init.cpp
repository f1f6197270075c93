// Start and stop of the runtime as a whole.
#include <sys/stat.h>

#include <atomic>

#include "runtime/asyn_frame/notice.h"
#include "runtime/common/crosslink.h"
#include "runtime/common/errcode.h"
#include "runtime/common/list.h"
#include "runtime/common/log.h"
#include "runtime/common/mempool.h"
#include "runtime/common/queue.h"
#include "runtime/common/set.h"

namespace {
std::atomic<bool> g_runtime_started{false};
}

// The log level may come from settings loaded just before the runtime starts.
int kx_log_init(const char*) {
  kx_log_reload_level();
  return 0;
}
int kx_log_uninit() { return 0; }

int ev_os_init(const char* log_conf_path) {
  if (g_runtime_started.load()) return 0;
  umask(002);
  int rc = kx_log_init(log_conf_path);
  if (!rc) rc = default_mpool_init();
  // Each pool is created only when missing, so a retry after a failure
  // makes just what is still absent.
  if (!rc) rc = queue_alloctor_init();
  if (!rc) rc = list_alloctor_init();
  if (!rc) rc = set_alloctor_init();
  if (!rc) rc = map_alloctor_init();
  if (!rc) rc = crosslink_alloctor_init();
  if (!rc) rc = init_event_module();
  if (rc) return kx::pass_up(rc);
  g_runtime_started.store(true);
  return 0;
}

int ev_os_uninit() {
  if (!g_runtime_started.load()) return 0;
  uninit_event_module();
  map_alloctor_uninit();
  set_alloctor_uninit();
  list_alloctor_uninit();
  queue_alloctor_uninit();
  crosslink_alloctor_uninit();
  default_mpool_uninit();
  kx_log_uninit();
  g_runtime_started.store(false);
  return 0;
}

int ev_os_is_initialized() { return g_runtime_started.load() ? 1 : 0; }
