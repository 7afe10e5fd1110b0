#pragma once

// A CAN driver whose adapter is an attachment to a virtual bus: what the tool sends goes to the
// simulated nodes on that bus, and what they send comes back through `receive`. Failures can be
// injected to exercise the error paths of the driver's users.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "drivers/driver.hpp"
#include "sim/virtual_bus.hpp"

namespace sim {

class VirtualBusDriver final : public drivers::CanDriver {
 public:
  // Attaches a new port to the bus.
  explicit VirtualBusDriver(const std::shared_ptr<VirtualBus>& bus);
  // Uses an existing attachment.
  explicit VirtualBusDriver(std::shared_ptr<BusPort> port);
  // Attaches a new port and keeps `owned` (the simulated devices on that bus) alive for as long as
  // the driver lives; they go after the port has been detached.
  VirtualBusDriver(const std::shared_ptr<VirtualBus>& bus, std::shared_ptr<void> owned);

  tl::expected<void, drivers::DriverError> send(const drivers::CanFrame& frame) override;
  tl::expected<std::optional<drivers::CanFrame>, drivers::DriverError> receive() override;
  // Waits on the port; a receive failure set meanwhile ends the wait at once.
  tl::expected<std::optional<drivers::CanFrame>, drivers::DriverError> receive_until(
      std::chrono::steady_clock::time_point deadline, std::stop_token stop) override;

  // Every later receive fails with this error (the adapter is gone), until cleared; a receive
  // waiting now ends with it.
  void fail_receive(std::optional<drivers::DriverError> error);
  // Every later send fails with this error, until cleared.
  void fail_send(std::optional<drivers::DriverError> error);

  // Frames waiting to be received (a snapshot).
  [[nodiscard]] std::size_t pending() const { return port_->pending(); }
  // Calls of `receive` and `receive_until` so far; lets tests see how a reader polls.
  [[nodiscard]] std::uint64_t receive_calls() const noexcept { return receive_calls_.load(); }

  [[nodiscard]] const std::shared_ptr<BusPort>& port() const noexcept { return port_; }

 private:
  std::shared_ptr<void> owned_;  // first: destroyed last
  std::shared_ptr<BusPort> port_;
  mutable std::mutex mutex_;
  std::optional<drivers::DriverError> receive_error_;
  std::optional<drivers::DriverError> send_error_;
  std::vector<std::stop_source*> waiting_;  // one per receive_until under way
  std::atomic<std::uint64_t> receive_calls_{0};
};

}  // namespace sim
