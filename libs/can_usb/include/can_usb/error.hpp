#pragma once

// Answers of the USB-CAN adapter and the errors of the can_usb library, with their debug forms.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/debug_formatter.hpp"

namespace can_usb {

// The adapter's status byte, one flag per bit (bit 4 has no meaning).
struct StatusFlags {
  bool rx_fifo_full = false;      // bit 0
  bool tx_fifo_full = false;      // bit 1
  bool error_warning = false;     // bit 2
  bool data_overrun = false;      // bit 3
  bool error_passive = false;     // bit 5
  bool arbitration_lost = false;  // bit 6
  bool bus_error = false;         // bit 7
  std::uint8_t raw = 0;

  static StatusFlags from_byte(std::uint8_t s) noexcept;
  friend bool operator==(const StatusFlags&, const StatusFlags&) = default;
};

// One answer line of the adapter.
struct Response {
  struct Ok {};
  struct Error {};
  struct TransmitStandard {};
  struct TransmitExtended {};
  struct Status {
    StatusFlags flags;
  };
  struct Version {
    std::string text;
  };
  struct Serial {
    std::string text;
  };
  struct ErrorData {
    std::vector<std::uint8_t> bytes;
  };
  struct Unknown {
    std::vector<std::uint8_t> bytes;
  };
  using Value = std::variant<Ok, Error, TransmitStandard, TransmitExtended, Status, Version, Serial, ErrorData, Unknown>;

  Value value;

  template <typename V>
  [[nodiscard]] bool is() const noexcept {
    return std::holds_alternative<V>(value);
  }
  friend bool operator==(const Response& a, const Response& b);
};

// What the serial-port layer reports when a port cannot be opened.
enum class SerialErrorKind { NoDevice, InvalidInput, Unknown, Io };
struct SerialError {
  SerialErrorKind kind = SerialErrorKind::Unknown;
  std::string description;
  friend bool operator==(const SerialError&, const SerialError&) = default;
};

// An operating-system I/O failure (errno or GetLastError) with its text.
struct IoError {
  int code = 0;
  std::string message;
  friend bool operator==(const IoError&, const IoError&) = default;
};

struct CanUsbError {
  struct Serial {
    SerialError error;
  };
  struct Io {
    IoError error;
  };
  struct Timeout {};
  struct BufferFull {};
  struct InvalidCanId {
    std::uint32_t id;
  };
  struct CanDataTooLong {};
  struct UnmatchedResponse {
    Response response;
  };
  struct ErrorResponse {};
  using Value = std::variant<Serial, Io, Timeout, BufferFull, InvalidCanId, CanDataTooLong, UnmatchedResponse, ErrorResponse>;

  Value value;

  template <typename V>
  [[nodiscard]] bool is() const noexcept {
    return std::holds_alternative<V>(value);
  }
};

[[nodiscard]] std::string debug_string(const StatusFlags& flags);
[[nodiscard]] std::string debug_string(const Response& response);
[[nodiscard]] std::string debug_string(const SerialError& error);
[[nodiscard]] std::string debug_string(const IoError& error);
[[nodiscard]] std::string debug_string(const CanUsbError& error);

}  // namespace can_usb

template <>
struct fmt::formatter<can_usb::StatusFlags> : common::DebugStringFormatter<can_usb::StatusFlags> {};
template <>
struct fmt::formatter<can_usb::Response> : common::DebugStringFormatter<can_usb::Response> {};
template <>
struct fmt::formatter<can_usb::SerialError> : common::DebugStringFormatter<can_usb::SerialError> {};
template <>
struct fmt::formatter<can_usb::IoError> : common::DebugStringFormatter<can_usb::IoError> {};
template <>
struct fmt::formatter<can_usb::CanUsbError> : common::DebugStringFormatter<can_usb::CanUsbError> {};
