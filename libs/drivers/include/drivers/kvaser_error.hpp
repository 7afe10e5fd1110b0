#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "common/debug_formatter.hpp"

namespace drivers {

// A negative CANlib status as a named value; every status also carries its code.
class CanlibStatus {
 public:
  // Only meaningful for negative codes.
  static CanlibStatus from_code(std::int32_t code) noexcept { return CanlibStatus(code); }
  [[nodiscard]] std::int32_t code() const noexcept { return code_; }
  // The name of a code from -1 to -49, or empty for an unknown one.
  [[nodiscard]] std::string_view name() const noexcept;
  friend bool operator==(const CanlibStatus&, const CanlibStatus&) = default;

 private:
  explicit CanlibStatus(std::int32_t code) : code_(code) {}
  std::int32_t code_;
};

// Why the CANlib library could not be used: the loader's message.
struct LibraryError {
  std::string message;
  friend bool operator==(const LibraryError&, const LibraryError&) = default;
};

struct KvaserError {
  struct Library {
    LibraryError error;
  };
  struct StatusError {
    CanlibStatus status;
  };
  struct InvalidData {};
  struct InvalidBitRate {};
  using Value = std::variant<Library, StatusError, InvalidData, InvalidBitRate>;

  Value value;

  template <typename V>
  [[nodiscard]] bool is() const noexcept {
    return std::holds_alternative<V>(value);
  }
};

// c >= 0 is success (nothing); otherwise the StatusError for c.
[[nodiscard]] std::variant<std::monostate, KvaserError> check_status(std::int32_t c) noexcept;

[[nodiscard]] std::string debug_string(const CanlibStatus& status);
[[nodiscard]] std::string debug_string(const LibraryError& error);
[[nodiscard]] std::string debug_string(const KvaserError& error);

}  // namespace drivers

template <>
struct fmt::formatter<drivers::CanlibStatus> : common::DebugStringFormatter<drivers::CanlibStatus> {};
template <>
struct fmt::formatter<drivers::KvaserError> : common::DebugStringFormatter<drivers::KvaserError> {};
