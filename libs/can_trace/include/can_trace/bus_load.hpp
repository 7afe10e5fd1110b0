#pragma once

// Bus load: the bits each frame occupies on the wire, and live figures (frames per second
// received and sent, load in percent of the bit rate) computed over windows of one second.

#include <chrono>
#include <cstdint>
#include <optional>

#include "drivers/can_frame.hpp"

namespace can_trace {

// Bits of one data frame from start of frame to the end of the interframe space. Stuff bits are
// estimated as the most the stuffed part can hold: one after every four bits following the
// first, i.e. (stuffed bits - 1) / 4. The stuffed part is 34 + 8n bits for an 11-bit identifier
// (SOF, identifier, RTR, IDE, r0, DLC, data, CRC), 54 + 8n for a 29-bit one (identifiers above
// 0x7FF); 13 bits follow unstuffed (CRC delimiter, ACK slot and delimiter, EOF, interframe
// space). An 8-byte standard frame is 135 bits, an empty one 55.
[[nodiscard]] unsigned frame_bits(const drivers::CanFrame& frame) noexcept;

struct TrafficFigures {
  double received_per_second = 0;
  double sent_per_second = 0;
  double load_percent = 0;  // of the bit rate; above 100 when the bit rate chosen is not the bus's
};

// Counts frames as they are taken and turns each finished window into figures. The caller gives
// the time, so the figures follow the clock it chooses (tests give their own).
class TrafficMeter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds window{1};

  TrafficMeter(std::uint32_t bits_per_second, Clock::time_point start) noexcept
      : bits_per_second_(bits_per_second), window_start_(start) {}

  void set_bit_rate(std::uint32_t bits_per_second) noexcept { bits_per_second_ = bits_per_second; }
  [[nodiscard]] std::uint32_t bit_rate() const noexcept { return bits_per_second_; }

  void add(const drivers::CanFrame& frame, bool sent) noexcept;
  // Once `now` is a window or more past the window's start, its figures replace the last ones
  // (rates over the time that really passed) and a new window starts at `now`. True then.
  bool update(Clock::time_point now) noexcept;

  // None until the first window has ended.
  [[nodiscard]] const std::optional<TrafficFigures>& figures() const noexcept { return figures_; }
  // Every frame added since the meter was made.
  [[nodiscard]] std::uint64_t total_received() const noexcept { return total_received_; }
  [[nodiscard]] std::uint64_t total_sent() const noexcept { return total_sent_; }

 private:
  std::uint32_t bits_per_second_;
  Clock::time_point window_start_;
  std::uint64_t window_received_ = 0;
  std::uint64_t window_sent_ = 0;
  std::uint64_t window_bits_ = 0;
  std::uint64_t total_received_ = 0;
  std::uint64_t total_sent_ = 0;
  std::optional<TrafficFigures> figures_;
};

}  // namespace can_trace
