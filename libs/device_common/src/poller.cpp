/*
 * Runs a plan of reads in cycles on a background thread: a first pass until the initialized flag
 * is set, then a rotation chosen by the cycle number. One mutex guards the flag and the number,
 * another is held through each cycle so that pause() can keep cycles from running.
 */
#include "device_common/poller.hpp"

#include <algorithm>

#include "common/stop.hpp"
#include "logging/log.hpp"

namespace device_common {

Poller::Poller(std::string log_target, Timing timing) : target_(std::move(log_target)), timing_(timing) {}

Poller::~Poller() { stop(); }

void Poller::start(Plan plan, std::function<void()> on_stop) {
  if (thread_.joinable()) return;
  thread_ = std::jthread([this, plan = std::move(plan), on_stop = std::move(on_stop)](std::stop_token stop) {
    run(stop, plan);
    // Runs on the polling thread, so stop() returns only after it has finished.
    if (on_stop) on_stop();
  });
}

void Poller::stop() {
  if (!thread_.joinable()) return;
  common::request_stop(thread_);
  thread_.join();
}

bool Poller::initialized() const {
  std::lock_guard lock(state_mutex_);
  return initialized_;
}

std::uint64_t Poller::cycle() const {
  std::lock_guard lock(state_mutex_);
  return cycle_;
}

void Poller::reset() {
  std::lock_guard lock(state_mutex_);
  initialized_ = false;
}

bool Poller::wait_initialized(Clock::duration within) const {
  std::unique_lock lock(state_mutex_);
  return state_changed_.wait_for(lock, within, [&] { return initialized_; });
}

// Waits for a running cycle to end. Release the lock before stop(), whose join would otherwise
// wait for a thread that waits for this lock.
std::unique_lock<std::mutex> Poller::pause() { return std::unique_lock(cycle_lock_); }

void Poller::run(const std::stop_token& stop, const Plan& plan) {
  const auto call = [&](const Read& read) {
    if (read && !stop.stop_requested()) read(stop);
  };
  while (!stop.stop_requested()) {
    const auto deadline = Clock::now() + timing_.period;
    {
      std::lock_guard hold(cycle_lock_);
      if (plan.cycle_start) plan.cycle_start();
      if (!initialized()) {
        LOG_INFO(target_, "Init SDO processing");
        call(plan.identity);
        for (const auto& read : plan.first_pass) call(read);
        // A stop makes call skip reads, so an interrupted pass must not count as initialized.
        if (!stop.stop_requested()) {
          {
            std::lock_guard lock(state_mutex_);
            initialized_ = true;
            cycle_ = 0;
          }
          state_changed_.notify_all();
        }
      } else {
        const std::uint64_t c = cycle();
        // Modulus 4 with remainder 1 runs in cycles 1, 5, 9. Modulus 0 never runs, which also
        // avoids a division by zero.
        for (const auto& slot : plan.rotation)
          if (slot.modulus != 0 && c % slot.modulus == slot.remainder) call(slot.read);
        std::lock_guard lock(state_mutex_);
        cycle_ = c + 1;
      }
    }
    // With a period of 1000 ms and a minimum sleep of 100 ms, a cycle of 950 ms is followed by 100
    // ms of sleep, not 50.
    sleep_until(std::max(deadline, Clock::now() + timing_.min_sleep), stop);
  }
}

void Poller::sleep_until(Clock::time_point wake, const std::stop_token& stop) {
  std::unique_lock lock(sleep_mutex_);
  // The predicate is never true, so only the wake time or a stop ends the wait.
  sleep_.wait_until(lock, stop, wake, [] { return false; });
}

}  // namespace device_common
