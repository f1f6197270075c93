/*
 * Keeps observers in a map ordered by token and delivers each post on the calling thread, first
 * collecting the matching tokens under the lock, then looking each one up again just before its
 * call.
 */
#include "platform/notification.h"

#include <vector>

namespace plat {

NotificationCenter& NotificationCenter::default_center() {
  static NotificationCenter center;
  return center;
}

NotificationCenter::Token NotificationCenter::add_observer(const void* owner, std::string name,
                                                           const void* sender, Observer fn) {
  std::lock_guard lock(mu_);
  Token t = next_++;
  entries_.emplace(t, Entry{owner, std::move(name), sender, std::make_shared<Observer>(std::move(fn))});
  return t;
}

void NotificationCenter::remove_observer(Token token) {
  std::lock_guard lock(mu_);
  entries_.erase(token);
}

void NotificationCenter::remove_observers(const void* owner) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [owner](const auto& kv) { return kv.second.owner == owner; });
}

void NotificationCenter::post(const std::string& name, const void* object) {
  std::vector<Token> matching;
  {
    std::lock_guard lock(mu_);
    for (const auto& [token, e] : entries_) {
      if ((e.name.empty() || e.name == name) && (!e.sender || e.sender == object)) matching.push_back(token);
    }
  }
  Notification n{name, object};
  for (Token t : matching) {
    // The shared pointer keeps a callback alive when it removes itself, and calling it with the
    // lock released lets it add, remove or post without deadlocking on the non-recursive mutex.
    std::shared_ptr<Observer> fn;
    {
      std::lock_guard lock(mu_);
      auto it = entries_.find(t);
      if (it == entries_.end()) continue;  // removed by an earlier observer
      fn = it->second.fn;
    }
    (*fn)(n);
  }
}

}  // namespace plat
