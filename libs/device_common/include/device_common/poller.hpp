#pragma once

// The SDO polling thread of a device: a first pass that reads the identity and every group once,
// then cycles at a fixed rhythm that each read a rotation of groups chosen by the cycle number.
//
//   device_common::Poller poller("mydevice::sdo", {});
//   poller.start({.identity = read_identity,
//                 .first_pass = {read_alarms, read_meas, read_control},
//                 .rotation = {{1, 0, read_meas}, {4, 0, read_control}, {10, 9, read_alarms}}},
//                [] { /* stopped */ });
//
// One cycle: deadline = now + period; under the polling-cycle lock either the first pass (while
// not initialized; then initialized = true, cycle = 0) or, with c = cycle, every rotation slot with
// c mod modulus == remainder in order, then cycle = c + 1; then sleep until the deadline but at
// least `min_sleep`. A stop request (the owner letting go) ends the sleep and skips the reads left
// in the cycle; the thread then calls `on_stop` and ends.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/stop.hpp"

namespace device_common {

class Poller {
 public:
  using Clock = std::chrono::steady_clock;
  // One read of the plan. The token is the thread's: pass it on to the transfer.
  using Read = std::function<void(std::stop_token)>;

  struct Slot {
    unsigned modulus = 1;
    unsigned remainder = 0;
    Read read;
  };
  struct Plan {
    std::function<void()> cycle_start;  // at the start of every cycle, first pass included
    Read identity;                // first pass, before the groups
    std::vector<Read> first_pass;  // every group once, in order
    std::vector<Slot> rotation;    // later cycles
  };
  struct Timing {
    std::chrono::milliseconds period{100};
    std::chrono::milliseconds min_sleep{20};
  };

  Poller(std::string log_target, Timing timing);
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Starts the thread (once).
  void start(Plan plan, std::function<void()> on_stop);
  // Asks the thread to end (the wait and the transfer under way end early) ...
  void request_stop() noexcept { common::request_stop(thread_); }
  // ... and waits for it.
  void stop();

  // True once a first pass has completed (and until `reset`).
  [[nodiscard]] bool initialized() const;
  [[nodiscard]] std::uint64_t cycle() const;
  // Makes the next cycle a first pass again.
  void reset();
  // Waits until initialized; false when the time ran out first.
  [[nodiscard]] bool wait_initialized(Clock::duration within) const;
  // The polling-cycle lock: while it is held no cycle runs.
  [[nodiscard]] std::unique_lock<std::mutex> pause();

 private:
  void run(const std::stop_token& stop, const Plan& plan);
  void sleep_until(Clock::time_point wake, const std::stop_token& stop);

  const std::string target_;
  const Timing timing_;
  std::mutex cycle_lock_;  // held by a cycle from its start to its sleep

  mutable std::mutex state_mutex_;  // initialized_ and cycle_
  mutable std::condition_variable state_changed_;
  bool initialized_ = false;
  std::uint64_t cycle_ = 0;

  std::mutex sleep_mutex_;
  common::StopWait sleep_;
  std::jthread thread_;  // last member: joined before the others go
};

}  // namespace device_common
