#pragma once

// The error of the single-module library and the update state it publishes.

#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "binary_parser/binary_image.hpp"
#include "canopen_client/error.hpp"
#include "common/debug_formatter.hpp"

namespace qdr450_canopen {

struct Qdr450Error {
  // An error of the node client.
  struct CanOpen {
    canopen_client::ClientError error;
  };
  // The node's device name is not a module's.
  struct DeviceIsNotQDR {
    std::string name;
  };
  struct VersionError {
    std::string found;
    std::string expected;
  };
  struct NotAvailable {};
  struct SerdeError {
    std::string message;
  };
  struct NotUpdatable {};
  struct ParseUpdate {
    binary_parser::BinaryParserError error;
  };
  struct UpdateError {
    std::string message;
  };
  struct NotInBoot {};
  // A configuration or factory write the module refused: the names of the refused variables.
  struct InvalidConfig {
    std::vector<std::string> names;
  };

  using Value = std::variant<CanOpen, DeviceIsNotQDR, VersionError, NotAvailable, SerdeError, NotUpdatable,
                             ParseUpdate, UpdateError, NotInBoot, InvalidConfig>;
  Value value;

  template <typename V>
    requires std::is_constructible_v<Value, V&&>
  Qdr450Error(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit from each variant

  template <typename V>
  [[nodiscard]] bool is() const noexcept {
    return std::holds_alternative<V>(value);
  }
  template <typename V>
  [[nodiscard]] const V* get_if() const noexcept {
    return std::get_if<V>(&value);
  }
};

// "CanOpen(SdoTimeout { index: 12292, subindex: 0 })", "UpdateError(\"CRC failed\")",
// "InvalidConfig([\"converter_setpoint_v\", \"Unknown 40\"])", "NotInBoot".
[[nodiscard]] std::string debug_string(const Qdr450Error& error);

// Progress of a firmware update of the module.
struct UpdateState {
  struct NotSupported {};
  struct NotInitiaded {};
  struct Waiting {};
  struct Erasing {};
  struct Sending {  // pages written, 0 to 100 %
    float percent = 0;
  };
  struct Checking {};
  struct End {};
  struct Failed {  // the debug form of the error
    std::string text;
  };
  using Value = std::variant<NotSupported, NotInitiaded, Waiting, Erasing, Sending, Checking, End, Failed>;
  Value value = NotInitiaded{};

  template <typename V>
  [[nodiscard]] bool is() const noexcept {
    return std::holds_alternative<V>(value);
  }
  // Waiting, Erasing, Sending or Checking: an update of the module is under way.
  [[nodiscard]] bool in_progress() const noexcept;
  friend bool operator==(const UpdateState& a, const UpdateState& b) noexcept;
};

// "NotInitiaded", "Sending(50)", "Failed(\"CanOpen(Timeout)\")".
[[nodiscard]] std::string debug_string(const UpdateState& state);

}  // namespace qdr450_canopen

template <>
struct fmt::formatter<qdr450_canopen::Qdr450Error> : common::DebugStringFormatter<qdr450_canopen::Qdr450Error> {};
template <>
struct fmt::formatter<qdr450_canopen::UpdateState> : common::DebugStringFormatter<qdr450_canopen::UpdateState> {};
