/*
 * Puts a USB-CAN adapter behind the driver interface: frames go out as adapter commands, and
 * received ones come back converted to CanFrame. After opening, each adapter failure is wrapped as
 * DriverError::CanUsb, while open itself returns the bare CanUsbError. The polling receive is the
 * waiting one with a deadline in the past, so both share one path.
 */
#include "drivers/usb_can_driver.hpp"

#include <utility>

namespace drivers {

namespace {

DriverError wrap(can_usb::CanUsbError error) { return DriverError{DriverError::CanUsb{std::move(error)}}; }

CanFrame to_frame(const can_usb::StandardFrame& received) { return CanFrame::make(received.id, received.bytes()); }

}  // namespace

tl::expected<std::unique_ptr<UsbCanDriver>, can_usb::CanUsbError> UsbCanDriver::open(
    const std::string& port_name, std::uint8_t setup_digit, can_usb::AdapterSettings settings) {
  auto adapter = can_usb::UsbCanAdapter::open(port_name, setup_digit, settings);
  if (!adapter) return tl::unexpected(adapter.error());
  return std::make_unique<UsbCanDriver>(std::move(*adapter));
}

tl::expected<void, DriverError> UsbCanDriver::send(const CanFrame& frame) {
  const auto payload = frame.payload();
  // The low 16 bits of the identifier; the encoder limits them to 0x7FF.
  can_usb::Command command{can_usb::Command::SendStandard{frame.id & 0xFFFFU, {payload.begin(), payload.end()}}};
  auto answer = adapter_->execute(command);
  if (!answer) return tl::unexpected(wrap(answer.error()));
  // An answer of another kind, such as the adapter's Error response, means that the frame was not
  // acknowledged. It is moved into the error so that the caller can see what came instead.
  if (!answer->is<can_usb::Response::TransmitStandard>()) {
    return tl::unexpected(wrap({can_usb::CanUsbError::UnmatchedResponse{std::move(*answer)}}));
  }
  return {};
}

tl::expected<std::optional<CanFrame>, DriverError> UsbCanDriver::receive() {
  // A deadline long past: the queue and the failure are looked at once, under one lock.
  return receive_until(std::chrono::steady_clock::time_point{}, {});
}

tl::expected<std::optional<CanFrame>, DriverError> UsbCanDriver::receive_until(
    std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  auto received = adapter_->take_frame_until(deadline, stop);
  if (!received) return tl::unexpected(wrap(std::move(received.error())));
  // A failed outer value is an error; an empty inner one means that the deadline passed or a stop
  // was requested before a frame came.
  if (!*received) return std::nullopt;
  return to_frame(**received);
}

tl::expected<void, DriverError> UsbCanDriver::close_channel() {
  if (auto closed = adapter_->close_channel(); !closed) return tl::unexpected(wrap(std::move(closed.error())));
  return {};
}

}  // namespace drivers
