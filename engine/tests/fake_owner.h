#pragma once
// A stand-in owner of pipes: its own pipe_function_table and interface, in
// place of a task's data manager. It lends buffers up to a limit (then
// answers 6146 or 1025, as chosen), answers the file size (or 6160 "busy"
// while told to), logs every put_data call and can write each buffer into a
// file at its range's offset. Engine thread only, like the pipes it serves;
// tests read it after the frame has settled.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/data_pipe/data_pipe.h"
#include "engine/tests/data_fixture.h"

namespace enginetest {

constexpr int kBufferLimitReached = 6146;
constexpr int kOutOfMemory = 1025;
constexpr int kFileSizeBusy = 6160;

struct PutCall {
  kx_range range;
  uint32_t data_length;
  uint32_t buffer_length;
  resource* source;
  std::string data;
};

class FakeOwner {
 public:
  FakeOwner() {
    table_.change_range = [](data_pipe*, const kx_range*, int) { return 0; };
    table_.get_dispatcher_range = common_pipe_get_dispatcher_range;
    table_.set_dispatcher_range = common_pipe_set_dispatcher_range;
    table_.get_file_size = [](data_pipe* p) { return of(p)->file_size; };
    table_.set_file_size = [](data_pipe* p, uint64_t size) {
      FakeOwner* o = of(p);
      ++o->set_size_calls;
      if (o->size_busy) return kFileSizeBusy;
      o->file_size = size;
      return 0;
    };
    table_.get_data_buffer = [](data_pipe* p, char** buffer, uint32_t* length) { return of(p)->lend(buffer, length); };
    table_.free_data_buffer = [](data_pipe* p, char** buffer, uint32_t) {
      of(p)->give_back(buffer);
      return 0;
    };
    table_.put_data = [](data_pipe* p, const kx_range* range, char** buffer, uint32_t data_length,
                         uint32_t buffer_length, resource* source) {
      return of(p)->take(range, buffer, data_length, buffer_length, source);
    };
    table_.notify_dispatch_data_finish = [](data_pipe* p) {
      ++of(p)->finish_calls;
      return 0;
    };
    table_.get_file_type = [](data_pipe* p) { return of(p)->file_type; };
    pi_init_pipe_interface(&interface_, PIPE_INTERFACE_TYPE_TASK, 0, 0, &table_);
    owners().push_back(this);
  }
  ~FakeOwner() {
    for (char* b : lent_) std::free(b);
    if (fd_ >= 0) close(fd_);
    std::vector<FakeOwner*>& all = owners();
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i] == this) all.erase(all.begin() + long(i));
    }
  }
  FakeOwner(const FakeOwner&) = delete;
  FakeOwner& operator=(const FakeOwner&) = delete;

  pipe_interface* interface() { return &interface_; }
  pipe_function_table* table() { return &table_; }

  // Buffers are whole units; at most `buffer_limit` are out at once, then
  // `limit_code` (6146 or 1025).
  uint32_t buffer_limit = 64;
  // Buffers still to lend before each request is refused like the limit.
  uint32_t lend_budget = 0xFFFFFFFFu;
  int limit_code = kBufferLimitReached;
  bool size_busy = false;
  uint64_t file_size = 0;
  int file_type = 0;
  bool keep_data = true;  // copy put data into the log

  // Writes each put buffer at its range's offset (pwrite).
  bool write_into(const std::string& path) {
    fd_ = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    return fd_ >= 0;
  }

  std::vector<PutCall> puts;
  uint32_t set_size_calls = 0;
  uint32_t finish_calls = 0;
  uint32_t get_buffer_refusals = 0;
  size_t buffers_out() const { return lent_.size(); }

 private:
  static std::vector<FakeOwner*>& owners() {
    static std::vector<FakeOwner*> all;
    return all;
  }
  // The owner whose interface the pipe holds.
  static FakeOwner* of(data_pipe* p) {
    for (FakeOwner* o : owners()) {
      if (p->_interface == &o->interface_) return o;
    }
    std::abort();
  }

  int lend(char** buffer, uint32_t* length) {
    if (lent_.size() >= buffer_limit || lend_budget == 0) {
      ++get_buffer_refusals;
      return limit_code;
    }
    if (lend_budget != 0xFFFFFFFFu) --lend_budget;
    const uint32_t units = (*length + kUnit - 1) / kUnit;
    if (units == 0) return 6145;
    *length = units * kUnit;
    *buffer = static_cast<char*>(std::malloc(*length));
    lent_.push_back(*buffer);
    return 0;
  }
  void give_back(char** buffer) {
    for (size_t i = 0; i < lent_.size(); ++i) {
      if (lent_[i] == *buffer) {
        std::free(lent_[i]);
        lent_.erase(lent_.begin() + long(i));
        break;
      }
    }
    *buffer = nullptr;
  }
  int take(const kx_range* range, char** buffer, uint32_t data_length, uint32_t buffer_length, resource* source) {
    PutCall call{*range, data_length, buffer_length, source, {}};
    if (keep_data) call.data.assign(*buffer, data_length);
    if (fd_ >= 0) {
      const off_t offset = off_t(uint64_t(range->_index) * kUnit);
      if (pwrite(fd_, *buffer, data_length, offset) != ssize_t(data_length)) return 6153;
    }
    puts.push_back(std::move(call));
    give_back(buffer);  // accepted: the owner's now, and the caller's pointer is cleared
    return 0;
  }

  pipe_function_table table_{};
  pipe_interface interface_{};
  std::vector<char*> lent_;
  int fd_ = -1;
};

}  // namespace enginetest
