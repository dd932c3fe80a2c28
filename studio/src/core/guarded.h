#pragma once

#include <mutex>
#include <utility>

namespace velk {

// A value behind its own mutex. The lock is taken only through `with` (copy out or change
// inside a lambda) or `lock` (a holder object for the two steps that need both states).
template <class T>
class Guarded {
 public:
  template <class F>
  decltype(auto) with(F&& change) {
    std::lock_guard<std::mutex> hold(mutex_);
    return std::forward<F>(change)(value_);
  }

  class Holder {
   public:
    explicit Holder(Guarded& guarded) : hold_(guarded.mutex_), value_(guarded.value_) {}
    T& operator*() { return value_; }
    T* operator->() { return &value_; }

   private:
    std::unique_lock<std::mutex> hold_;
    T& value_;
  };

  [[nodiscard]] Holder lock() { return Holder(*this); }

 private:
  std::mutex mutex_;
  T value_{};
};

}  // namespace velk
