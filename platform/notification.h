#pragma once
// The notification centre: named notifications delivered synchronously, on
// the posting thread, to every observer whose name and sender match.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace plat {

// Posted by the text control that becomes first responder, and by the one
// that resigns; the object is the control.
constexpr const char* kKeyboardDidShowNotification = "KeyboardDidShowNotification";
constexpr const char* kKeyboardDidHideNotification = "KeyboardDidHideNotification";

struct Notification {
  std::string name;
  const void* object = nullptr;  // the sender
};

class NotificationCenter {
 public:
  using Observer = std::function<void(const Notification&)>;
  using Token = uint64_t;

  static NotificationCenter& default_center();

  // An empty name matches every name, a null sender every sender. `owner`
  // lets remove_observers() drop all of an object's observations at once.
  Token add_observer(const void* owner, std::string name, const void* sender, Observer fn);
  void remove_observer(Token token);
  void remove_observers(const void* owner);
  // Observers added or removed by an observer take effect for later posts;
  // one removed during a post is not called after its removal.
  void post(const std::string& name, const void* object);
  void post(const Notification& n) { post(n.name, n.object); }

 private:
  struct Entry {
    const void* owner;
    std::string name;
    const void* sender;
    std::shared_ptr<Observer> fn;
  };
  std::mutex mu_;
  std::map<Token, Entry> entries_;  // ordered by token: observers run in the order they were added
  Token next_ = 1;
};

}  // namespace plat
