#pragma once
// The full-information cache: at most `limit` tasks keep their whole record
// in memory; adding one more demotes the oldest task that is not running to
// its 72-byte information part (written to the store first when changed).
// The path and file name caches keep a few texts of tasks without one.
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "evm/download_manager/dt_task_info.h"

class dt_full_info_cache {
 public:
  explicit dt_full_info_cache(uint32_t limit = 8) : limit_(limit) {}
  // `is_running(id)` tells a running task; `demote(id)` saves the task when it
  // has changed bits and drops its full record (an error keeps it cached).
  // 102412 when every cached task runs: the new one stays out.
  int add(uint32_t id, const std::function<bool(uint32_t)>& is_running, const std::function<int(uint32_t)>& demote);
  int remove(uint32_t id);  // 102437 when absent
  bool contains(uint32_t id) const;
  size_t size() const { return ids_.size(); }

 private:
  uint32_t limit_;
  std::deque<uint32_t> ids_;  // oldest first
};

class dt_text_cache {
 public:
  explicit dt_text_cache(uint32_t limit = 8) : limit_(limit) {}
  void add(uint32_t id, const std::string& text);
  // Null when absent.
  const std::string* get(uint32_t id) const;
  void remove(uint32_t id);

 private:
  struct entry {
    uint32_t id;
    std::string text;
  };
  uint32_t limit_;
  std::deque<entry> entries_;
};
