#pragma once
// Reference-counted platform objects. Views, windows and monitors are shared
// the way the toolkit's Parts describe them: a superview retains its subviews,
// a touch retains the view it began on, a creator holds one reference.
#include <atomic>
#include <utility>

namespace plat {

class Object {
 public:
  Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  void retain() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  int ref_count() const { return refs_.load(std::memory_order_relaxed); }

 protected:
  virtual ~Object() = default;

 private:
  std::atomic<int> refs_{1};  // the creator's reference
};

// Holds one reference. adopt() takes over the creator's reference of a new
// object; Ref(p) adds one.
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) : p_(p) {
    if (p_) p_->retain();
  }
  Ref(const Ref& o) : Ref(o.p_) {}
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ~Ref() { reset(); }
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }

  static Ref adopt(T* p) {
    Ref r;
    r.p_ = p;
    return r;
  }
  void reset() {
    if (p_) std::exchange(p_, nullptr)->release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

}  // namespace plat
