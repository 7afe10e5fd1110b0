#pragma once

// An unbounded multi-producer single-consumer channel that knows when either end is gone.
// Senders are copyable and counted; the receiver is move-only. When every sender is gone the
// receiver sees `Disconnected` once the queue is drained; when the receiver is gone every send
// fails, which is how owners find and drop dead listeners.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "common/stop.hpp"

namespace common {

enum class RecvError { Empty, Timeout, Disconnected };

namespace detail {

template <typename T>
struct ChannelState {
  std::mutex mutex;
  StopWait ready;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
};

}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      detach();
      state_ = other.state_;
      attach();
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      detach();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { detach(); }

  // Queues the value; gives it back when the receiver is gone.
  tl::expected<void, T> send(T value) const {
    if (!state_) return tl::unexpected(std::move(value));
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return tl::unexpected(std::move(value));
      state_->queue.push_back(std::move(value));
    }
    state_->ready.notify_one();
    return {};
  }

  // False once the receiver has been dropped.
  [[nodiscard]] bool is_connected() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel();

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { attach(); }

  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->ready.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Never waits: a value, `Empty`, or `Disconnected` when empty and every sender is gone.
  tl::expected<T, RecvError> try_recv() {
    std::lock_guard lock(state_->mutex);
    return pop_locked(RecvError::Empty);
  }

  // Waits for a value; `Disconnected` when every sender is gone and nothing is left.
  tl::expected<T, RecvError> recv() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, std::stop_token{}, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return pop_locked(RecvError::Disconnected);
  }

  // As recv, but gives `Timeout` at the deadline.
  template <typename Clock, typename Duration>
  tl::expected<T, RecvError> recv_until(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait_until(lock, std::stop_token{}, deadline, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return pop_locked(RecvError::Timeout);
  }

  // As recv_until, but a stop request (common::request_stop) also ends the wait with `Timeout` (a value or a closed
  // channel still wins over a stop requested meanwhile).
  template <typename Clock, typename Duration>
  tl::expected<T, RecvError> recv_until(std::chrono::time_point<Clock, Duration> deadline, std::stop_token stop) {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait_until(lock, stop, deadline, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return pop_locked(RecvError::Timeout);
  }

  template <typename Rep, typename Period>
  tl::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout) {
    return recv_until(std::chrono::steady_clock::now() + timeout);
  }

  // As recv, but a stop request (common::request_stop) ends the wait with `Timeout`.
  tl::expected<T, RecvError> recv(std::stop_token stop) {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, stop, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return pop_locked(RecvError::Timeout);
  }

  // Number of values waiting (a snapshot).
  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel();

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  tl::expected<T, RecvError> pop_locked(RecvError when_empty) {
    if (!state_->queue.empty()) {
      T value = std::move(state_->queue.front());
      state_->queue.pop_front();
      return value;
    }
    if (state_->senders == 0) return tl::unexpected(RecvError::Disconnected);
    return tl::unexpected(when_empty);
  }

  void close() {
    if (!state_) return;
    std::deque<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace common

template <>
struct fmt::formatter<common::RecvError> : fmt::formatter<std::string_view> {
  auto format(common::RecvError e, fmt::format_context& ctx) const {
    std::string_view name = e == common::RecvError::Empty     ? "Empty"
                            : e == common::RecvError::Timeout ? "Timeout"
                                                              : "Disconnected";
    return fmt::formatter<std::string_view>::format(name, ctx);
  }
};
