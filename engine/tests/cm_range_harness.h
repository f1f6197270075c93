#pragma once
// A task's data side for a connect manager running real pipes: the engine
// hooks take buffers and received data for one file of known size, and
// hand_ranges() gives each connecting or working pipe without work the next
// free run of units, as the range dispatcher would (also at once when a pipe
// reports its ranges done). Engine thread only; no test framework, so the
// benchmark tool uses it too.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/connect_manager/connect_manager.h"
#include "engine/connect_manager/engine_hooks.h"
#include "engine/http_data_pipe/http_data_pipe.h"
#include "runtime/common/range.h"

namespace cmtest {

class RangeHarness {
 public:
  static constexpr uint32_t kUnit = 16384;
  static constexpr uint32_t kMinSplit = 16;  // units

  RangeHarness(uint64_t size, uint32_t chunk_units) : size_(size), chunk_(chunk_units) {
    units_ = uint32_t((size + kUnit - 1) / kUnit);
    done_.assign(units_, 0);
    current() = this;
  }
  ~RangeHarness() {
    if (current() == this) current() = nullptr;
    if (fd_ >= 0) ::close(fd_);
  }
  RangeHarness(const RangeHarness&) = delete;
  RangeHarness& operator=(const RangeHarness&) = delete;

  // Data go to this file (pwrite) rather than into memory.
  bool write_into(const std::string& path) {
    fd_ = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    return fd_ >= 0;
  }
  void keep_in_memory() { data_.assign(size_, '\0'); }
  void attach(connect_manager* manager) { manager_ = manager; }
  // When nothing is free, a pipe without work takes the second half of the
  // largest run another pipe has still to fetch, as the dispatcher splits.
  void split_busy_runs(bool on) { split_ = on; }

  static engine_upcall_hooks hooks() {
    engine_upcall_hooks h{};
    h.dm_get_file_size = [](data_manager*) { return current()->size_; };
    h.dm_set_file_size = [](data_manager*, uint64_t) { return 0; };
    h.dm_get_file_type = [](data_manager*) { return 1; };
    h.dm_get_data_buffer = [](data_manager*, char** buffer, uint32_t* length) {
      const uint32_t units = (*length + kUnit - 1) / kUnit;
      if (units == 0) return 6145;
      *length = units * kUnit;
      *buffer = static_cast<char*>(std::malloc(*length));
      return *buffer ? 0 : 1025;
    };
    h.dm_free_data_buffer = [](char** buffer, uint32_t) {
      std::free(*buffer);
      *buffer = nullptr;
      return 0;
    };
    h.dm_put_data = [](data_manager*, const kx_range* range, char** buffer, uint32_t length, uint32_t,
                       resource*) { return current()->take(range, buffer, length); };
    h.dm_notify_dispatch_data_finish = [](data_manager*, data_pipe* pipe) {
      current()->give_next(pipe);
      return 0;
    };
    return h;
  }

  // Gives every idle connecting or working server pipe its next run.
  void hand_ranges() {
    if (!manager_) return;
    for (data_pipe* p : live_pipes()) {
      if (range_list_size(&p->_uncomplete_ranges) == 0) give_next(p);
      wake_if_stranded(p);
    }
  }
  bool complete() const { return done_units_ == units_; }
  uint32_t done_units() const { return done_units_; }
  uint64_t received() const { return received_; }
  const std::string& data() const { return data_; }
  int put_errors() const { return put_errors_; }

 private:
  static RangeHarness*& current() {
    static RangeHarness* h = nullptr;
    return h;
  }

  std::vector<data_pipe*> live_pipes() {
    std::vector<data_pipe*> out;
    for (tagLIST* list : {&manager_->_connecting_server_pipe_list, &manager_->_working_server_pipe_list,
                          &manager_->_connecting_peer_pipe_list, &manager_->_working_peer_pipe_list}) {
      for (t_list_node* n = list_begin(list); n != list_end(list); n = n->_nxt_node) {
        auto* p = static_cast<data_pipe*>(n->_data);
        if (p->_state != PIPE_STATE_FAILED && p->_resource && p->_resource->_state != RESOURCE_STATE_FAILED) {
          out.push_back(p);
        }
      }
    }
    return out;
  }

  // Units neither received nor held by a live pipe.
  std::vector<uint8_t> taken() {
    std::vector<uint8_t> busy = done_;
    auto mark = [&busy, this](uint32_t from, uint32_t num) {
      for (uint64_t u = from; u < uint64_t(from) + num && u < units_; ++u) busy[u] = 1;
    };
    for (data_pipe* p : live_pipes()) {
      for (kx_range_node* n = p->_uncomplete_ranges._head_node; n; n = n->_next_node) mark(n->_index, n->_num);
      mark(p->_download_range._index, p->_download_range._num);
    }
    return busy;
  }

  void give_next(data_pipe* pipe) {
    if (!manager_ || pipe->_state == PIPE_STATE_FAILED) return;
    // Work beyond the range being fetched: nothing to give yet.
    if (range_list_get_total_num(&pipe->_uncomplete_ranges) > pipe->_download_range._num) return;
    const std::vector<uint8_t> busy = taken();
    uint32_t start = 0;
    while (start < units_ && busy[start]) ++start;
    if (start == units_) {
      if (split_) split_for(pipe);
      return;
    }
    uint32_t end = start;
    while (end < units_ && !busy[end] && end - start < chunk_) ++end;
    kx_range r{start, end - start};
    pi_pipe_change_range(pipe, &r, 0);
    wake_if_stranded(pipe);
  }

  // An HTTP pipe whose connection closed while it had no range stays
  // working but idle, and a range given then is only stored: open it again.
  static void wake_if_stranded(data_pipe* p) {
    if (p->_type != PIPE_TYPE_HTTP || p->_state != PIPE_STATE_WORKING) return;
    auto* h = reinterpret_cast<http_data_pipe*>(p);
    if (h->_http_state == HTTP_STATE_IDLE && !h->_connected && !h->_close_requested &&
        range_list_size(&p->_uncomplete_ranges) != 0) {
      http_pipe_open(p);
    }
  }

  void split_for(data_pipe* pipe) {
    data_pipe* from = nullptr;
    uint32_t best_from = 0;
    uint32_t best_left = 0;
    for (data_pipe* p : live_pipes()) {
      if (p == pipe || p->_state != PIPE_STATE_WORKING || p->_uncomplete_ranges._node_size != 1) continue;
      const kx_range_node* run = p->_uncomplete_ranges._head_node;
      const uint32_t end = run->_index + run->_num;
      uint32_t first = std::max(run->_index, p->_download_range._index + p->_download_range._num);
      while (first < end && done_[first]) ++first;
      if (end > first && end - first > best_left) {
        best_left = end - first;
        best_from = first;
        from = p;
      }
    }
    if (!from || best_left < 2 * kMinSplit) return;
    const uint32_t mid = best_from + best_left / 2;
    const kx_range keep{best_from, mid - best_from};
    const kx_range given{mid, best_from + best_left - mid};
    pi_pipe_change_range(from, &keep, 0);
    pi_pipe_change_range(pipe, &given, 0);
    wake_if_stranded(pipe);
  }

  int take(const kx_range* range, char** buffer, uint32_t length) {
    const uint64_t offset = uint64_t(range->_index) * kUnit;
    if (offset + length > size_) {
      ++put_errors_;
      return 6153;
    }
    if (fd_ >= 0) {
      if (::pwrite(fd_, *buffer, length, off_t(offset)) != ssize_t(length)) ++put_errors_;
    } else if (!data_.empty()) {
      std::memcpy(&data_[offset], *buffer, length);
    }
    const uint32_t units = (length + kUnit - 1) / kUnit;
    for (uint32_t u = range->_index; u < range->_index + units && u < units_; ++u) {
      if (!done_[u]) {
        done_[u] = 1;
        ++done_units_;
      }
    }
    received_ += length;
    std::free(*buffer);
    *buffer = nullptr;
    return 0;
  }

  uint64_t size_;
  uint32_t chunk_;
  uint32_t units_ = 0;
  std::vector<uint8_t> done_;
  uint32_t done_units_ = 0;
  uint64_t received_ = 0;
  std::string data_;
  int fd_ = -1;
  int put_errors_ = 0;
  connect_manager* manager_ = nullptr;
  bool split_ = false;
};

}  // namespace cmtest
