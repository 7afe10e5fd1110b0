/*
 * Estimates the bits of each frame and adds them to the current window, which `update` turns into
 * rates and load once it is long enough.
 */
#include "can_trace/bus_load.hpp"

namespace can_trace {

unsigned frame_bits(const drivers::CanFrame& frame) noexcept {
  const unsigned data_bits = 8u * static_cast<unsigned>(frame.payload().size());
  const unsigned stuffed = (frame.id > 0x7FF ? 54u : 34u) + data_bits;
  constexpr unsigned unstuffed_tail = 13;
  // For 8 data bytes and an 11-bit identifier: 34 + 64 = 98, plus 97 / 4 = 24 stuff bits, plus 13,
  // gives 135.
  return stuffed + (stuffed - 1) / 4 + unstuffed_tail;
}

void TrafficMeter::add(const drivers::CanFrame& frame, bool sent) noexcept {
  window_bits_ += frame_bits(frame);
  if (sent) {
    ++window_sent_;
    ++total_sent_;
  } else {
    ++window_received_;
    ++total_received_;
  }
}

bool TrafficMeter::update(Clock::time_point now) noexcept {
  if (now - window_start_ < window) return false;
  const double seconds = std::chrono::duration<double>(now - window_start_).count();
  TrafficFigures figures;
  figures.received_per_second = static_cast<double>(window_received_) / seconds;
  figures.sent_per_second = static_cast<double>(window_sent_) / seconds;
  // 125000 bits in 1.25 s at 500000 bit/s give 20 percent; a bit rate of 0 gives 0 instead of a
  // division by zero.
  figures.load_percent =
      bits_per_second_ == 0 ? 0.0 : 100.0 * static_cast<double>(window_bits_) / (seconds * bits_per_second_);
  figures_ = figures;
  // Starting at `now` leaves no backlog of windows after a late call.
  window_start_ = now;
  window_received_ = window_sent_ = window_bits_ = 0;
  return true;
}

}  // namespace can_trace
