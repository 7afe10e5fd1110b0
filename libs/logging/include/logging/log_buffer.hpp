#pragma once

#include <cstddef>
#include <deque>
#include <shared_mutex>
#include <string>
#include <vector>

namespace logging {

// The in-memory tail of the log: the last `capacity` lines, oldest first. Any thread appends;
// the log view copies the lines out under the shared lock and draws after releasing it.
class LogBuffer {
 public:
  static constexpr std::size_t default_capacity = 200;

  explicit LogBuffer(std::size_t capacity = default_capacity);

  // Appends one finished line, dropping the oldest when full (a buffer of capacity 0 keeps none).
  void push(std::string line);
  // A copy of the current lines, oldest first.
  [[nodiscard]] std::vector<std::string> lines() const;
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable std::shared_mutex mutex_;
  std::deque<std::string> lines_;
};

}  // namespace logging
