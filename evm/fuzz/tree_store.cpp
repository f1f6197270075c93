// Tree store files damaged or made by hand: opening, walking, changing and
// saving never reads outside a buffer, and a save always passes its check.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "evm/em_asyn_frame/em_asyn_frame.h"
#include "evm/tree_manager/tree_manager.h"
#include "runtime/common/mempool.h"

namespace {

// The static initialiser runs once, so ev_os_init is done before the first tree call and not
// repeated. The process id in the name keeps parallel fuzz processes off each other's files.
std::string path() {
  static std::string p = [] {
    ev_os_init("log.conf");
    std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return base + "/fuzz_evm_tree_" + std::to_string(::getpid()) + ".dat";
  }();
  return p;
}

// The depth cap ends the walk even if a damaged file links a node back to one of its ancestors.
void walk(uint32_t tree, uint32_t node, int depth) {
  if (depth > 64) return;
  uint32_t ids[64];
  uint32_t count = 64;
  if (trm_get_children_impl(tree, node, ids, &count) != 0) return;
  for (uint32_t i = 0; i < count; ++i) {
    char name[256];
    trm_get_name_impl(tree, ids[i], name);
    std::vector<uint8_t> data(4096);
    uint32_t length = static_cast<uint32_t>(data.size());
    trm_get_data_impl(tree, ids[i], data.data(), &length);
    walk(tree, ids[i], depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string p = path();
  // An earlier input's save may have left these behind; without the unlink a result could depend
  // on more than the current bytes.
  for (const char* suffix : {"", ".bak", ".old", ".cur", ".tmp"}) ::unlink((p + suffix).c_str());
  {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  // Cleared here so that a non-zero value after the close belongs to this input.
  em_set_critical_error(0);
  uint32_t tree = 0;
  if (trm_open_tree_impl(p.c_str(), 1, &tree) != 0) return 0;
  walk(tree, tree, 0);
  uint32_t id = 0;
  trm_create_node_impl(tree, tree, "fuzz", 4, "x", 1, &id);
  uint32_t ids[8];
  uint32_t count = 8;
  // The count check keeps count - 1 from wrapping. With one child, the same node is changed and
  // then deleted.
  if (trm_get_children_impl(tree, tree, ids, &count) == 0 && count > 0) {
    trm_set_data_impl(tree, ids[0], "longer data", 11);
    trm_delete_node_impl(tree, ids[count - 1]);
  }
  trm_close_tree_by_id(tree);
  if (em_get_critical_error() != 0) __builtin_trap();
  return 0;
}
