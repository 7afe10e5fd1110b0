#include "logging/log_buffer.hpp"

#include <mutex>

namespace logging {

LogBuffer::LogBuffer(std::size_t capacity) : capacity_(capacity) {}

void LogBuffer::push(std::string line) {
  if (capacity_ == 0) return;  // keeps nothing; there is no oldest line to drop
  std::unique_lock lock(mutex_);
  if (lines_.size() >= capacity_) lines_.pop_front();
  lines_.push_back(std::move(line));
}

std::vector<std::string> LogBuffer::lines() const {
  std::shared_lock lock(mutex_);
  return {lines_.begin(), lines_.end()};
}

}  // namespace logging
