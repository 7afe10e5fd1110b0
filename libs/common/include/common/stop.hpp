#pragma once

// Stop-aware waits of our own: a condition variable whose waits a stop request ends (`StopWait`),
// a sleep that a stop request ends (`sleep_until`, `sleep_for`), and an action run on a stop
// request (`StopCallback`), all woken by `request_stop` below.
//
// Why not `std::condition_variable_any::wait(lock, stop_token, ...)` and `std::stop_callback`:
// where the platform has no futex (MinGW-w64, so every Windows build), libstdc++ 12 makes the
// destructor of a `std::stop_callback` that another thread is running wait for that run through
// its atomic-wait fallback, which can lose the wake-up (the waiter reads the value, the other
// thread posts and notifies without the fallback's mutex, then the waiter sleeps for good). That
// is the end of every stop-aware wait there, so the thread hangs in its shutdown.
//
// Here a wait registers itself, under a mutex of ours, with the token it watches, and
// `common::request_stop` requests the stop and then wakes what is registered with that token.
// So every stop that may end one of our waits is requested through `common::request_stop`; a
// stop requested otherwise (`std::jthread`'s destructor, `std::stop_source::request_stop`) is
// seen by the next check of the token but wakes no wait.
//
//   std::jthread thread_;                 // member; its function waits on `wake_` with its token
//   ~Owner() { common::request_stop(thread_); }
//
//   std::unique_lock lock(mutex_);
//   if (!wake_.wait_until(lock, stop, deadline, [&] { return !queue_.empty(); })) return nullopt;

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace common {

// Requests the stop of the source (or the thread's) and wakes the waits and runs the
// `StopCallback`s registered with its token, on this thread. True when this call made the request.
bool request_stop(std::stop_source& source) noexcept;
bool request_stop(std::jthread& thread) noexcept;

namespace detail {

// One registration with a token: an intrusive list node in a process-wide list.
struct StopEntry {
  std::stop_token token;
  void (*wake)(StopEntry&) = nullptr;
  void* context = nullptr;
  StopEntry* prev = nullptr;
  StopEntry* next = nullptr;
  bool fired = false;    // taken by a request_stop (runs at most once)
  bool running = false;  // `wake` runs now, outside the list's lock
};

// Adds the entry; false (nothing added) when its stop was requested already.
bool add(StopEntry& entry);
// Removes the entry; returns once its `wake` does not run on another thread.
void remove(StopEntry& entry);

}  // namespace detail

// A condition variable whose waits also end when the stop of their token is requested through
// `common::request_stop`. Works with any lock (as `std::condition_variable_any`); notify with or
// without the caller's mutex held.
class StopWait {
 public:
  StopWait() = default;
  StopWait(const StopWait&) = delete;
  StopWait& operator=(const StopWait&) = delete;

  void notify_one() noexcept {
    std::lock_guard guard(mutex_);
    signal_.notify_one();
  }
  void notify_all() noexcept {
    std::lock_guard guard(mutex_);
    signal_.notify_all();
  }

  // Waits until `done()` (checked with `lock` held), a stop of `stop`, or the deadline; gives
  // `done()`. `lock` is held again on return. An empty token never stops.
  template <typename Lock, typename Clock, typename Duration, typename Done>
  bool wait_until(Lock& lock, const std::stop_token& stop, const std::chrono::time_point<Clock, Duration>& deadline,
                  Done done) {
    return wait_impl(lock, stop, &deadline, done);
  }

  template <typename Lock, typename Rep, typename Period, typename Done>
  bool wait_for(Lock& lock, const std::stop_token& stop, const std::chrono::duration<Rep, Period>& timeout,
                Done done) {
    return wait_until(lock, stop, std::chrono::steady_clock::now() + timeout, std::move(done));
  }

  // Without a deadline.
  template <typename Lock, typename Done>
  bool wait(Lock& lock, const std::stop_token& stop, Done done) {
    return wait_impl(lock, stop, static_cast<const std::chrono::steady_clock::time_point*>(nullptr), done);
  }

 private:
  // Registered for the length of one wait.
  class Registration {
   public:
    Registration(const std::stop_token& stop, StopWait& wait) {
      if (!stop.stop_possible()) return;
      entry_.token = stop;
      entry_.wake = [](detail::StopEntry& e) { static_cast<StopWait*>(e.context)->notify_all(); };
      entry_.context = &wait;
      registered_ = detail::add(entry_);
    }
    ~Registration() {
      if (registered_) detail::remove(entry_);
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    detail::StopEntry entry_;
    bool registered_ = false;
  };

  template <typename Lock, typename TimePoint, typename Done>
  bool wait_impl(Lock& lock, const std::stop_token& stop, const TimePoint* deadline, Done& done) {
    if (done()) return true;
    // Lock order: the caller's lock, then the list's, then `mutex_`; never `mutex_` before the
    // caller's.
    const Registration registration(stop, *this);
    while (!done()) {
      if (stop.stop_requested()) return false;
      if (deadline && TimePoint::clock::now() >= *deadline) return false;
      std::unique_lock inner(mutex_);
      // Checked again under `mutex_`: a stop requested since the check above notified under it
      // before this wait began, so it is seen here; a later one notifies the wait below.
      if (stop.stop_requested()) return false;
      lock.unlock();
      if (deadline) {
        signal_.wait_until(inner, *deadline);
      } else {
        signal_.wait(inner);
      }
      inner.unlock();
      lock.lock();
    }
    return true;
  }

  std::mutex mutex_;
  std::condition_variable signal_;
};

// Sleeps until the deadline; false when a stop (requested through `common::request_stop`) ended
// it first, or had been requested before.
template <typename Clock, typename Duration>
bool sleep_until(const std::chrono::time_point<Clock, Duration>& deadline, const std::stop_token& stop) {
  std::mutex mutex;
  StopWait wake;
  std::unique_lock lock(mutex);
  wake.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

template <typename Rep, typename Period>
bool sleep_for(const std::chrono::duration<Rep, Period>& duration, const std::stop_token& stop) {
  return sleep_until(std::chrono::steady_clock::now() + duration, stop);
}

// Runs `action` once when the stop of `stop` is requested through `common::request_stop` (on the
// requesting thread), or at once in the constructor when it was requested before. The destructor
// returns once the action does not run, and it will not run after. The action must not block on
// anything the destroying thread holds, nor destroy its own StopCallback.
class StopCallback {
 public:
  StopCallback(const std::stop_token& stop, std::function<void()> action);
  ~StopCallback();
  StopCallback(const StopCallback&) = delete;
  StopCallback& operator=(const StopCallback&) = delete;

 private:
  detail::StopEntry entry_;
  std::function<void()> action_;
  bool registered_ = false;
};

}  // namespace common
