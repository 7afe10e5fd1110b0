#pragma once

// A CAN bus in memory. Every frame sent by one attachment (port) reaches every other attachment,
// in one order that all of them see alike, as on a real bus. An optional bit-rate model paces the
// frames as if they took their time on the wire (for benchmarks and timing-sensitive demos).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "common/stop.hpp"
#include "drivers/can_frame.hpp"

namespace sim {

class VirtualBus;

// One attachment to the bus. Thread-safe: any thread may send while another receives.
class BusPort {
 public:
  using Clock = std::chrono::steady_clock;

  ~BusPort();
  BusPort(const BusPort&) = delete;
  BusPort& operator=(const BusPort&) = delete;

  // Puts the frame on the bus; it reaches every other attached port, never this one.
  void send(const drivers::CanFrame& frame);

  // Never waits: the oldest frame not yet taken, or nothing.
  std::optional<drivers::CanFrame> try_receive();
  // Waits for a frame until the deadline.
  std::optional<drivers::CanFrame> receive_until(Clock::time_point deadline);
  // As above; a stop request also ends the wait (with nothing).
  std::optional<drivers::CanFrame> receive_until(Clock::time_point deadline, std::stop_token stop);

  // Push delivery instead of the queue: the callback runs on the sending thread, one frame at a
  // time in bus order. It may send on the bus (that frame is delivered after the current one) but
  // must not block. An empty function returns to queued delivery. Frames already queued stay.
  void set_on_frame(std::function<void(const drivers::CanFrame&)> on_frame);

  // An acceptance filter, as CAN controllers have: frames it refuses never reach this port (not
  // queued, no callback, nobody woken). It runs on the delivering thread and must not block or
  // send. Empty: every frame.
  void set_filter(std::function<bool(const drivers::CanFrame&)> filter);

  // Number of frames waiting in the queue (a snapshot).
  [[nodiscard]] std::size_t pending() const;

 private:
  friend class VirtualBus;
  explicit BusPort(std::shared_ptr<VirtualBus> bus);
  void deliver(const drivers::CanFrame& frame);

  std::shared_ptr<VirtualBus> bus_;
  mutable std::mutex mutex_;
  common::StopWait ready_;
  std::deque<drivers::CanFrame> queue_;
  std::shared_ptr<std::function<void(const drivers::CanFrame&)>> on_frame_;
  std::shared_ptr<std::function<bool(const drivers::CanFrame&)>> filter_;
};

class VirtualBus : public std::enable_shared_from_this<VirtualBus> {
 public:
  // Without a bit rate frames travel at once; with one, each frame occupies the bus for the
  // length of a standard-identifier data frame at that rate and senders queue for the bus.
  explicit VirtualBus(std::optional<std::uint32_t> bits_per_second = std::nullopt);
  VirtualBus(const VirtualBus&) = delete;
  VirtualBus& operator=(const VirtualBus&) = delete;

  // A new attachment; it receives the frames sent after this call. Dropping it detaches it.
  std::shared_ptr<BusPort> attach();

  // Time a frame takes on the wire under the bit-rate model (zero without one). Counts the
  // 47 fixed bits of a standard data frame plus its data bits, without stuff bits.
  [[nodiscard]] std::chrono::nanoseconds frame_time(const drivers::CanFrame& frame) const noexcept;

  // Frames put on the bus so far.
  [[nodiscard]] std::uint64_t frames_sent() const;

 private:
  friend class BusPort;
  void transmit(const BusPort* from, const drivers::CanFrame& frame);

  struct Pending {
    const BusPort* from;
    drivers::CanFrame frame;
  };

  std::optional<std::uint32_t> bits_per_second_;
  mutable std::mutex mutex_;  // ports_, pending_, delivering_, frames_sent_
  std::vector<std::weak_ptr<BusPort>> ports_;
  std::deque<Pending> pending_;
  bool delivering_ = false;
  std::uint64_t frames_sent_ = 0;
  std::mutex wire_;  // held while a frame is "on the wire" under the bit-rate model
  std::chrono::steady_clock::time_point wire_free_{};
};

}  // namespace sim
