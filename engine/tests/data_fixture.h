#pragma once
// The runtime and the engine's data modules for a test, and nodes with
// recognisable bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/data_manager/correct_manager.h"
#include "engine/data_manager/data_buffer.h"
#include "engine/data_manager/file_manager.h"
#include "runtime/common/range.h"
#include "runtime/common/settings.h"
#include "testing/support/runtime_fixture.h"

namespace enginetest {

constexpr uint32_t kUnit = 16384;

inline void start_data_modules() {
  ASSERT_EQ(0, settings_initialize());
  ASSERT_EQ(0, init_range_module());
  ASSERT_EQ(0, init_data_buffer_pool());
  ASSERT_EQ(0, init_data_receiver_module());
  ASSERT_EQ(0, init_correct_manager_module());
  ASSERT_EQ(0, init_file_manager_module());
}

inline void stop_data_modules() {
  uninit_file_manager_module();
  uninit_correct_manager_module();
  uninit_data_receiver_module();
  uninit_data_buffer_pool();
  uninit_range_module();
  settings_uninitialize();
}

class DataTest : public kxtest::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    start_data_modules();
  }
  void TearDown() override {
    stop_data_modules();
    RuntimeTest::TearDown();
  }
};

// The byte at file position p.
inline char pattern(uint64_t p) { return char((p * 131 + p / 65521) & 0xFF); }

// A node of units [index, index + count) holding the pattern, data length
// `length` (whole units when 0); its buffer is plain heap memory of the
// pool's classes only when pooled is set.
inline range_data_buffer* make_node(uint32_t index, uint32_t count, uint32_t length = 0) {
  range_data_buffer* node = nullptr;
  EXPECT_EQ(0, alloc_range_data_buffer(&node));
  uint32_t capacity = count * kUnit;
  char* buffer = nullptr;
  EXPECT_EQ(0, dm_get_buffer_from_data_buffer(&capacity, &buffer));
  node->_range = kx_range{index, count};
  node->_data_length = length ? length : count * kUnit;
  node->_buffer_length = capacity;
  node->_data_buffer = buffer;
  for (uint32_t i = 0; buffer && i < node->_data_length; ++i) buffer[i] = pattern(uint64_t(index) * kUnit + i);
  return node;
}

// A file of the source tree, by the path the build was configured with, so
// the tests run from any directory and with the build anywhere.
inline std::string source_file(const std::string& relative) {
  const std::string path = std::string(KX_SOURCE_ROOT) + "/" + relative;
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    std::fclose(f);
    return path;
  }
  ADD_FAILURE() << path << " not found";
  return path;
}

inline std::vector<kx_range> ranges_of(const kx_range_list* list) {
  std::vector<kx_range> out;
  for (kx_range_node* n = list->_head_node; n; n = n->_next_node) out.push_back(kx_range{n->_index, n->_num});
  return out;
}

inline std::vector<kx_range> node_ranges(tagLIST* list) {
  std::vector<kx_range> out;
  for (t_list_node* n = list_begin(list); n != list_end(list); n = n->_nxt_node) {
    out.push_back(static_cast<range_data_buffer*>(n->_data)->_range);
  }
  return out;
}

}  // namespace enginetest

inline bool operator==(const kx_range& a, const kx_range& b) { return a._index == b._index && a._num == b._num; }
inline std::ostream& operator<<(std::ostream& os, const kx_range& r) {
  return os << "{" << r._index << "," << r._num << "}";
}
