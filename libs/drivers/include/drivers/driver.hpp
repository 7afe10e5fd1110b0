#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "can_usb/error.hpp"
#include "common/debug_formatter.hpp"
#include "drivers/can_frame.hpp"
#include "drivers/kvaser_error.hpp"

namespace drivers {

struct DriverError {
  struct CanUsb {
    can_usb::CanUsbError error;
  };
  struct Kvaser {
    KvaserError error;
  };
  struct Simulated {
    std::string message;
  };
  struct InvalidConversion {
    std::string message;
  };
  using Value = std::variant<CanUsb, Kvaser, Simulated, InvalidConversion>;

  Value value;

  template <typename V>
  [[nodiscard]] bool is() const noexcept {
    return std::holds_alternative<V>(value);
  }
};

[[nodiscard]] std::string debug_string(const DriverError& error);

// Puts frames on a CAN bus and takes them off. Shared between threads: `receive` is polled by one
// thread while others `send`; every implementation does its own locking.
class CanDriver {
 public:
  virtual ~CanDriver() = default;
  // One data frame with a standard identifier; returns when the adapter has taken it or failed.
  virtual tl::expected<void, DriverError> send(const CanFrame& frame) = 0;
  // Never waits: the oldest frame not yet delivered, or nothing.
  virtual tl::expected<std::optional<CanFrame>, DriverError> receive() = 0;
  // Waits until a frame is ready, the deadline passes or a stop is requested: the oldest frame,
  // nothing, or the driver's failure. Drivers that can wait on their source override it; this
  // default polls `receive` every `fallback_poll` (for libraries that offer no wait).
  virtual tl::expected<std::optional<CanFrame>, DriverError> receive_until(
      std::chrono::steady_clock::time_point deadline, std::stop_token stop);

  static constexpr std::chrono::milliseconds fallback_poll{1};
};

// The adapter to open.
struct DriverKind {
  struct CanUsb {
    std::string port_name;
    friend bool operator==(const CanUsb&, const CanUsb&) = default;
  };
  struct Kvaser {
    std::uint32_t channel;
    friend bool operator==(const Kvaser&, const Kvaser&) = default;
  };
  std::variant<CanUsb, Kvaser> value;
  friend bool operator==(const DriverKind&, const DriverKind&) = default;
};

}  // namespace drivers

template <>
struct fmt::formatter<drivers::DriverError> : common::DebugStringFormatter<drivers::DriverError> {};
