#include "evm/em_torrent_parser/em_torrent_parser.h"

#include <atomic>

namespace {
std::atomic<uint32_t> g_default_mode{1};
}

int em_init_tp_module() {
  g_default_mode.store(1);
  return 0;
}
int em_uninit_tp_module() { return 0; }
int em_tp_set_default_switch_mode(uint32_t mode) {
  if (mode > 5) return 15368;
  g_default_mode.store(mode);
  return 0;
}
