#pragma once

// A virtual bus populated with simulated devices, so that every page of the tool can be tried
// without hardware. Opening it gives a CAN driver; the network lives as long as that driver.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <tl/expected.hpp>

#include "can_usb/adapter.hpp"
#include "can_usb/error.hpp"
#include "drivers/driver.hpp"
#include "sim/canopen_node.hpp"
#include "sim/virtual_bus.hpp"

namespace sim {

class DemoNetwork {
 public:
  // Node ids of the generic CANopen nodes on the demo bus.
  static constexpr std::uint8_t generic_node_ids[] = {0x05, 0x10};
  static constexpr std::chrono::milliseconds sync_period{1000};

  // Without a bit rate frames travel at once; with one they take their time on the wire.
  explicit DemoNetwork(std::optional<std::uint32_t> bits_per_second = std::nullopt);
  ~DemoNetwork();
  DemoNetwork(const DemoNetwork&) = delete;
  DemoNetwork& operator=(const DemoNetwork&) = delete;

  [[nodiscard]] const std::shared_ptr<VirtualBus>& bus() const noexcept { return bus_; }
  [[nodiscard]] CanOpenNode& node(std::size_t i) { return *nodes_.at(i); }

 private:
  void run_manager(std::stop_token stop);

  std::shared_ptr<VirtualBus> bus_;
  std::shared_ptr<BusPort> manager_port_;
  std::vector<std::unique_ptr<CanOpenNode>> nodes_;
  std::jthread manager_;  // last member: stopped first
};

// Builds a demo network and gives a driver attached to it that keeps the network alive.
[[nodiscard]] std::shared_ptr<drivers::CanDriver> open_demo_driver(
    std::optional<std::uint32_t> bits_per_second = std::nullopt);

// Builds a demo network reached through a simulated USB-CAN adapter on a pseudo-terminal, opened
// with the real USB-CAN driver at the bit rate of `setup_digit`. The driver keeps both alive.
[[nodiscard]] tl::expected<std::shared_ptr<drivers::CanDriver>, can_usb::CanUsbError> open_demo_usb_can_driver(
    std::uint8_t setup_digit, can_usb::AdapterSettings settings = {});

}  // namespace sim
