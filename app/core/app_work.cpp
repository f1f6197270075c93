#include "app/core/app_work.h"

#include <atomic>

#include "platform/web_view_fetch.h"

namespace {
std::atomic<int> g_outstanding{0};

// The in-app web page's fetches (the page and its pictures) are work too.
struct WebWork {
  WebWork() { plat::PageFetcher::set_work_hooks(app_work_begin, app_work_end); }
} g_web_work;
}  // namespace

void app_work_begin() { g_outstanding.fetch_add(1); }
void app_work_end() {
  int v = g_outstanding.load();
  while (v > 0 && !g_outstanding.compare_exchange_weak(v, v - 1)) {
  }
}
int app_work_outstanding() { return g_outstanding.load(); }
