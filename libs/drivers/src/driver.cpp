/*
 * Supplies a timed receive, by polling `receive`, to drivers without their own.
 */
#include "drivers/driver.hpp"

#include <algorithm>
#include <thread>

namespace drivers {

tl::expected<std::optional<CanFrame>, DriverError> CanDriver::receive_until(
    std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  while (true) {
    // Polled before the deadline test, so a deadline already past still takes a waiting frame.
    auto received = receive();
    if (!received || *received) return received;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || stop.stop_requested()) return std::nullopt;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(fallback_poll, deadline - now));
  }
}

}  // namespace drivers
