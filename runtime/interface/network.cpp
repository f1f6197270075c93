/*
 * Keeps the network status in process-wide atomics. Starting moves status 0 to 1, and the
 * connection check then settles 1 into 2, or back to 0 when a failure result was set, and tells
 * the callback. No lock spans the atomics, so another thread can see a new status beside an older
 * type.
 */
#include "runtime/interface/network.h"

#include <atomic>

namespace {

std::atomic<int> g_status{0};
std::atomic<bool> g_available{false};
std::atomic<uint32_t> g_type{0};
std::atomic<int> g_access_point{-1};
std::atomic<kx_net_callback> g_callback{nullptr};
std::atomic<int> g_next_result{0};

// The exchange succeeds only while the type is 0, so repeated calls leave a type already set
// alone.
void mark_connected() {
  uint32_t none = 0;
  g_type.compare_exchange_strong(none, KX_NET_TYPE_WIFI);
  g_status.store(2);
}

}  // namespace

int kx_init_network(int access_point_id, kx_net_callback callback) {
  g_access_point.store(access_point_id);
  if (g_status.load() == 0) {
    g_status.store(1);
    g_type.store(0);
    g_callback.store(callback);
  }
  return 0;
}

int kx_uninit_network() {
  g_status.store(0);
  g_available.store(false);
  g_type.store(0);
  return 0;
}

int kx_get_network_status() {
  if (!g_available.load()) return g_status.load();
  mark_connected();
  return 2;
}

int kx_is_net_ok() {
  if (!g_available.load()) return 0;
  mark_connected();
  return 1;
}

int kx_check_net_connection_result() {
  int status = g_status.load();
  if (status != 1) return status;
  // Taking the value clears it, so one set result affects one check. A check made while the status
  // is not 1 returns above and leaves it pending.
  if (int result = g_next_result.exchange(0)) {
    g_status.store(0);
    kx_net_callback callback = g_callback.load();
    return callback ? callback(g_access_point.load(), result, 0) : 0;
  }
  g_available.store(true);
  mark_connected();
  kx_net_callback callback = g_callback.load();
  return callback ? callback(g_access_point.load(), 0, g_type.load()) : 0;
}

uint32_t kx_get_net_type() { return g_type.load(); }

void kx_set_next_connection_result(int result) { g_next_result.store(result); }
