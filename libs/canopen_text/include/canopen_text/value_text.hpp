#pragma once

// Value texts of the CANopen tools, both ways, by the entry's data type: what a read's bytes show as,
// and the bytes a typed text writes. Numbers are little-endian.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "canopen_client/error.hpp"
#include "common/debug_formatter.hpp"
#include "eds/types.hpp"

namespace canopen_text {

using Bytes = std::vector<std::uint8_t>;

// Why a typed text gives no bytes, in the debug forms the EDS reader shows:
// "ParseBoolError", "ParseIntError { kind: PosOverflow }", "ParseFloatError { kind: Invalid }",
// and "Type not supported" for data types that cannot be written.
struct ValueParseError {
  enum class Kind : std::uint8_t { Bool, Int, Float, TypeNotSupported };
  enum class Reason : std::uint8_t { None, Empty, InvalidDigit, PosOverflow, NegOverflow, Invalid };
  Kind kind = Kind::TypeNotSupported;
  Reason reason = Reason::None;
  friend bool operator==(const ValueParseError&, const ValueParseError&) = default;
};

[[nodiscard]] std::string debug_string(const ValueParseError& error);

// The text a read shows: numbers in decimal, reals as the shortest text that reads back to the
// same value and never with an exponent (1.0 shows "1"), strings as UTF-8, TimeOfDay as
// "1984-01-02 00:00:00.000", everything else as "[1, 2, AB]". Bytes of the wrong size give
// InvalidConversion with the message of the size check ("Invalid SDO u16 conversion").
[[nodiscard]] tl::expected<std::string, canopen_client::ClientError> bytes_to_text(eds::DataType type,
                                                                                   std::span<const std::uint8_t> bytes);

// The bytes a write sends for a typed text: "true"/"false", decimal integers of the type's width
// (one leading '+', and '-' for signed types), decimal reals (or inf, infinity, nan), any text for
// strings. TimeOfDay, OctetString and the remaining types cannot be written.
[[nodiscard]] tl::expected<Bytes, ValueParseError> text_to_bytes(eds::DataType type, std::string_view text);

// Shortest round-trip decimal text without an exponent ("1", "0.1", "-1.5", "NaN", "inf").
[[nodiscard]] std::string format_real(double value);
[[nodiscard]] std::string format_real(float value);

}  // namespace canopen_text

template <>
struct fmt::formatter<canopen_text::ValueParseError> : common::DebugStringFormatter<canopen_text::ValueParseError> {};
