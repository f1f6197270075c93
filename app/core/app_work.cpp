#include "app/core/app_work.h"

#include <atomic>

namespace {
std::atomic<int> g_outstanding{0};
}

void app_work_begin() { g_outstanding.fetch_add(1); }
void app_work_end() {
  int v = g_outstanding.load();
  while (v > 0 && !g_outstanding.compare_exchange_weak(v, v - 1)) {
  }
}
int app_work_outstanding() { return g_outstanding.load(); }
