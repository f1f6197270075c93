#pragma once
// Little-endian cursors and tree helpers for the application's record files:
// records are written and read field by field, never as a struct image.
#include <cstdint>
#include <cstring>
#include <vector>

#include "evm/build_em/ev_task_manager.h"

namespace app_records {

// A size asked without a buffer comes back with this code.
constexpr int32_t kSizeOnly = 102411;

struct Writer {
  uint8_t* at;
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) *at++ = static_cast<uint8_t>(v >> (8 * i));
  }
  void u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) *at++ = static_cast<uint8_t>(v >> (8 * i));
  }
  // A text field of `size` bytes, zero-padded (the text fits by contract).
  void text(const char* s, uint32_t size) {
    const size_t n = strnlen(s, size - 1);
    std::memset(at, 0, size);
    std::memcpy(at, s, n);
    at += size;
  }
};

struct Reader {
  const uint8_t* at;
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(*at++) << (8 * i);
    return v;
  }
  uint64_t u64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(*at++) << (8 * i);
    return v;
  }
  // Always terminated within the field.
  void text(char* out, uint32_t size) {
    std::memcpy(out, at, size);
    out[size - 1] = 0;
    at += size;
  }
};

// An open tree, closed when it goes out of scope.
class Tree {
 public:
  Tree() = default;
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  ~Tree() { close(); }
  int open(const char* path) { return evm_open_tree(path, 1, &id_); }
  void close() {
    if (id_) evm_close_tree(id_);
    id_ = 0;
  }
  uint32_t id() const { return id_; }
  // The root's children, oldest first.
  int children(std::vector<uint32_t>* out) const {
    out->clear();
    uint32_t count = 0;
    int rc = evm_get_node_children(id_, id_, nullptr, &count);
    if (rc != 0 && rc != kSizeOnly) return rc;
    if (count == 0) return 0;
    out->resize(count);
    if ((rc = evm_get_node_children(id_, id_, out->data(), &count)) != 0) return rc;
    out->resize(count);
    return 0;
  }
  // The node's data when it has exactly `size` bytes: 0; -1 for another size.
  int data(uint32_t node, uint8_t* buffer, uint32_t size) const {
    uint32_t have = 0;
    const int rc = evm_get_node_data(id_, node, nullptr, &have);
    if (rc != 0 && rc != kSizeOnly) return rc;
    if (have != size) return -1;
    return evm_get_node_data(id_, node, buffer, &have);
  }
  int append(const uint8_t* data, uint32_t size) const {
    uint32_t node = 0;
    return evm_create_node(id_, id_, nullptr, 0, data, size, &node);
  }

 private:
  uint32_t id_ = 0;
};

}  // namespace app_records
