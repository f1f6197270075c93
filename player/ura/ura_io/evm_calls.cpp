#include "player/ura/ura_io/evm_calls.h"

#include <atomic>

namespace {

const char* not_running_download_path() { return nullptr; }
int not_running_report(int32_t, int32_t, const void*, uint32_t) { return -1; }

const ura_evm_calls kDefaults{not_running_download_path, not_running_report};
std::atomic<const ura_evm_calls*> g_calls{&kDefaults};

}  // namespace

const ura_evm_calls& ura_evm() { return *g_calls.load(std::memory_order_acquire); }

void ura_set_evm_calls_for_test(const ura_evm_calls* calls) {
  g_calls.store(calls ? calls : &kDefaults, std::memory_order_release);
}
