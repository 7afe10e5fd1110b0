#pragma once

// The CAN driver of the USB-CAN serial adapter: a thin layer over an open `can_usb::UsbCanAdapter`.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <tl/expected.hpp>

#include "can_usb/adapter.hpp"
#include "drivers/driver.hpp"

namespace drivers {

class UsbCanDriver final : public CanDriver {
 public:
  explicit UsbCanDriver(std::unique_ptr<can_usb::UsbCanAdapter> adapter) noexcept : adapter_(std::move(adapter)) {}

  // Opens the adapter on `port_name` at the bit rate of `setup_digit` (see `usb_can_digit`).
  static tl::expected<std::unique_ptr<UsbCanDriver>, can_usb::CanUsbError> open(
      const std::string& port_name, std::uint8_t setup_digit, can_usb::AdapterSettings settings = {});

  // Sends a standard frame (identifier limited to 0x7FF) and waits for the adapter's acknowledgement.
  tl::expected<void, DriverError> send(const CanFrame& frame) override;
  // Never waits. Fails (CanUsb(Io(..))) once the port has failed and every frame received before
  // has been taken.
  tl::expected<std::optional<CanFrame>, DriverError> receive() override;
  // Woken by the adapter's reader as soon as a frame is queued or the port fails.
  tl::expected<std::optional<CanFrame>, DriverError> receive_until(std::chrono::steady_clock::time_point deadline,
                                                                   std::stop_token stop) override;

  // Leaves the bus (the adapter's close command).
  tl::expected<void, DriverError> close_channel();

  [[nodiscard]] can_usb::UsbCanAdapter& adapter() noexcept { return *adapter_; }

 private:
  std::unique_ptr<can_usb::UsbCanAdapter> adapter_;  // dropping it ends the reader and closes the port
};

}  // namespace drivers
