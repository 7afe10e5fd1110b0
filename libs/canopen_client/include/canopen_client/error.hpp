#pragma once

// The error of everything that happens on the bus: the client's own failures, wrapped driver
// errors and the failures raised by the device libraries and pages built on the client.

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "can_usb/error.hpp"
#include "canopen/sdo.hpp"
#include "common/channel.hpp"
#include "common/debug_formatter.hpp"
#include "drivers/driver.hpp"
#include "drivers/kvaser_error.hpp"

namespace canopen_client {

struct ClientError {
  struct CanUsb {
    can_usb::CanUsbError error;
  };
  struct Kvaser {
    drivers::KvaserError error;
  };
  // A send or receive of the driver failed.
  struct Driver {
    drivers::DriverError error;
  };
  // SDO data did not convert to the asked type.
  struct InvalidConversion {
    std::string message;
  };
  // Transfer aborted by the server, or by this client on a protocol fault.
  struct SdoError {
    std::uint16_t index = 0;
    std::uint8_t subindex = 0;
    canopen::AbortCode reason;
  };
  // Reserved for aborts that the client raises.
  struct SdoErrorClient {
    std::uint16_t index = 0;
    std::uint8_t subindex = 0;
    canopen::AbortCode reason;
  };
  struct LssNodeConfigInvalid {
    std::uint8_t error_code = 0;
    std::uint8_t specific_error = 0;
  };
  // No SDO response in time.
  struct SdoTimeout {
    std::uint16_t index = 0;
    std::uint8_t subindex = 0;
  };
  // No awaited frame in time.
  struct Timeout {};
  struct InvalidPdo {};
  struct MissingDriver {};
  struct MissingNodeInformation {};
  // LSS reported node id 0xFF.
  struct NodeNotConfigured {};
  struct InvalidBaudRate {
    std::uint32_t bits_per_second = 0;
  };
  struct InvalidStructName {
    std::string name;
  };
  struct LogNotAvailable {};
  struct Other {
    std::string message;
  };
  // A blocking channel receive failed: every sender is gone.
  struct ChannelError {
    common::RecvError error = common::RecvError::Disconnected;
  };
  // A channel receive with a deadline failed: timed out or disconnected.
  struct ChannelTimeoutError {
    common::RecvError error = common::RecvError::Disconnected;
  };
  // The caller stopped the transfer.
  struct Cancelled {};
  // A node id outside 1..127.
  struct InvalidNodeId {
    unsigned node_id = 0;
  };

  using Value = std::variant<CanUsb, Kvaser, Driver, InvalidConversion, SdoError, SdoErrorClient, LssNodeConfigInvalid,
                             SdoTimeout, Timeout, InvalidPdo, MissingDriver, MissingNodeInformation, NodeNotConfigured,
                             InvalidBaudRate, InvalidStructName, LogNotAvailable, Other, ChannelError,
                             ChannelTimeoutError, Cancelled, InvalidNodeId>;

  Value value;

  template <typename V>
    requires std::is_constructible_v<Value, V&&>
  ClientError(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit from each variant

  template <typename V>
  [[nodiscard]] bool is() const noexcept {
    return std::holds_alternative<V>(value);
  }
  template <typename V>
  [[nodiscard]] const V* get_if() const noexcept {
    return std::get_if<V>(&value);
  }
};

// The debug form: "SdoError { index: 4096, subindex: 0, reason: ObjectNotExists }", "Timeout",
// "InvalidConversion(\"Invalid SDO u8 conversion\")", "Driver(CanUsb(Timeout))".
[[nodiscard]] std::string debug_string(const ClientError& error);

// An abort code in words: "object does not exist", "value too high", ...; the code's name for
// the rarer ones.
[[nodiscard]] std::string abort_words(canopen::AbortCode code);

// The error in the words a technician reads beside the control that asked: "Refused: value too
// high (abort code 06090031)", "No answer in time", "CAN adapter lost: Driver(...)", "Cancelled";
// other errors as their debug form. The log keeps the debug forms.
[[nodiscard]] std::string plain_text(const ClientError& error);

}  // namespace canopen_client

template <>
struct fmt::formatter<canopen_client::ClientError> : common::DebugStringFormatter<canopen_client::ClientError> {};
