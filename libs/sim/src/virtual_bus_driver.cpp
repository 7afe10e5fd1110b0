/*
 * Adapts one port of the simulated bus to the CAN driver interface and lets a caller inject
 * failures. Sends and receives first check for an injected error under `mutex_`, then use the port
 * with that lock released, so a blocked receive does not hold up fail_receive. That call stores
 * the error and wakes the blocked receives through the stop sources listed in `waiting_`.
 */
#include "sim/virtual_bus_driver.hpp"

#include <utility>

#include "common/stop.hpp"

namespace sim {

VirtualBusDriver::VirtualBusDriver(const std::shared_ptr<VirtualBus>& bus) : port_(bus->attach()) {}

VirtualBusDriver::VirtualBusDriver(std::shared_ptr<BusPort> port) : port_(std::move(port)) {}

VirtualBusDriver::VirtualBusDriver(const std::shared_ptr<VirtualBus>& bus, std::shared_ptr<void> owned)
    : owned_(std::move(owned)), port_(bus->attach()) {}

tl::expected<void, drivers::DriverError> VirtualBusDriver::send(const drivers::CanFrame& frame) {
  {
    std::lock_guard lock(mutex_);
    if (send_error_) return tl::unexpected(*send_error_);
  }
  port_->send(frame);
  return {};
}

tl::expected<std::optional<drivers::CanFrame>, drivers::DriverError> VirtualBusDriver::receive() {
  receive_calls_.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(mutex_);
    if (receive_error_) return tl::unexpected(*receive_error_);
  }
  return port_->try_receive();
}

tl::expected<std::optional<drivers::CanFrame>, drivers::DriverError> VirtualBusDriver::receive_until(
    std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  receive_calls_.fetch_add(1, std::memory_order_relaxed);
  std::stop_source interrupt;  // requested by the caller's stop or by fail_receive
  {
    std::lock_guard lock(mutex_);
    if (receive_error_) return tl::unexpected(*receive_error_);
    // The list holds a raw pointer to a local, so it has to be erased below before `interrupt`
    // goes out of scope.
    waiting_.push_back(&interrupt);
  }
  std::optional<drivers::CanFrame> frame;
  {
    const common::StopCallback forward(stop, [&interrupt] { common::request_stop(interrupt); });
    frame = port_->receive_until(deadline, interrupt.get_token());
  }
  std::lock_guard lock(mutex_);
  std::erase(waiting_, &interrupt);
  // A frame that arrived in spite of the wake-up is still returned; the error then shows on the
  // next call, unless it has been cleared.
  if (!frame && receive_error_) return tl::unexpected(*receive_error_);
  return frame;
}

void VirtualBusDriver::fail_receive(std::optional<drivers::DriverError> error) {
  std::lock_guard lock(mutex_);
  receive_error_ = std::move(error);
  // Clearing the error wakes no one: a receive already waiting just goes on.
  if (receive_error_)
    for (auto* waiting : waiting_) common::request_stop(*waiting);
}

void VirtualBusDriver::fail_send(std::optional<drivers::DriverError> error) {
  std::lock_guard lock(mutex_);
  send_error_ = std::move(error);
}

}  // namespace sim
