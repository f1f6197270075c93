/*
 * Two small caches held in arrival order, where a lookup does not refresh an entry's age. The
 * full-record one lists ids only and leaves saving and dropping to the caller's callbacks, while
 * the text one owns its strings.
 */
#include "evm/download_manager/dt_task_cache.h"

#include <algorithm>

int dt_full_info_cache::add(uint32_t id, const std::function<bool(uint32_t)>& is_running,
                            const std::function<int(uint32_t)>& demote) {
  if (ids_.size() >= limit_) {
    auto victim = std::find_if(ids_.begin(), ids_.end(), [&](uint32_t v) { return !is_running(v); });
    if (victim == ids_.end()) return DT_CACHE_FULL;
    int rc = demote(*victim);
    if (rc != 0) return rc;
    ids_.erase(victim);
  }
  ids_.push_back(id);
  return 0;
}

int dt_full_info_cache::remove(uint32_t id) {
  auto it = std::find(ids_.begin(), ids_.end(), id);
  if (it == ids_.end()) return 102437;
  ids_.erase(it);
  return 0;
}

bool dt_full_info_cache::contains(uint32_t id) const {
  return std::find(ids_.begin(), ids_.end(), id) != ids_.end();
}

void dt_text_cache::add(uint32_t id, const std::string& text) {
  // Copied before the eviction, since `text` may refer to the very entry that pop_front destroys.
  entry e{id, text};
  if (entries_.size() >= limit_ && !entries_.empty()) entries_.pop_front();
  entries_.push_back(std::move(e));
}

// The pointer leads into the cache, so use it before the next add or remove.
const std::string* dt_text_cache::get(uint32_t id) const {
  for (const entry& e : entries_) {
    if (e.id == id) return &e.text;
  }
  return nullptr;
}

void dt_text_cache::remove(uint32_t id) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [id](const entry& e) { return e.id == id; }),
                 entries_.end());
}
