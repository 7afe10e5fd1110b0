#pragma once

// A value under its own reader-writer lock: readers copy it out, writers change it in place.
// The lock is held only for the copy or the change, never across a call that might take another.

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace device_common {

template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  [[nodiscard]] T copy() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  // Runs f(T&) under the write lock and gives its result.
  template <typename F>
  decltype(auto) update(F&& f) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  void set(T value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

}  // namespace device_common
