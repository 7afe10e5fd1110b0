#pragma once

// What the command line reads and writes besides options: numbers, candump lines, SDO value
// types and hexadecimal byte strings. Pure functions, shared by the commands and their tests.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "can_trace/candump.hpp"
#include "canopen_client/error.hpp"
#include "drivers/can_frame.hpp"
#include "eds/types.hpp"

namespace peltagui::cli {

// Decimal, or hexadecimal with a "0x" prefix; no sign, no spaces; must fit T.
template <typename T>
[[nodiscard]] std::optional<T> parse_number(std::string_view text);
extern template std::optional<std::uint8_t> parse_number(std::string_view);
extern template std::optional<std::uint16_t> parse_number(std::string_view);
extern template std::optional<std::uint32_t> parse_number(std::string_view);
extern template std::optional<std::uint64_t> parse_number(std::string_view);

// The same for an option's value, with the message a user sees when it is refused:
// "invalid subindex \"x\"" (`what` names the option), or "300 is out of range for u8" when the
// digits are right but the number does not fit.
template <typename T>
[[nodiscard]] tl::expected<T, std::string> parse_number_option(std::string_view what, std::string_view text);
extern template tl::expected<std::uint8_t, std::string> parse_number_option(std::string_view, std::string_view);
extern template tl::expected<std::uint16_t, std::string> parse_number_option(std::string_view, std::string_view);
extern template tl::expected<std::uint32_t, std::string> parse_number_option(std::string_view, std::string_view);
extern template tl::expected<std::uint64_t, std::string> parse_number_option(std::string_view, std::string_view);

// One of the bit rates the adapters support; otherwise a message that lists them.
[[nodiscard]] tl::expected<std::uint32_t, std::string> parse_bit_rate(std::string_view text);

// A non-negative number of seconds, fractions allowed ("0.5", "2").
[[nodiscard]] tl::expected<std::chrono::nanoseconds, std::string> parse_seconds(std::string_view text);

// "300 is out of range for u8": a typed value's number that does not fit its type.
[[nodiscard]] std::string out_of_range_text(std::string_view text, std::string_view type_name);

// A failure as the command line shows it: the debug form, except that SDO errors show the index
// as 0x.... and the abort code in hexadecimal as well:
// "SdoError { index: 0x3000, subindex: 0, reason: ObjectNotExists (0x06020000) }".
[[nodiscard]] std::string error_text(const canopen_client::ClientError& error);

// Frames in candump's forms: "(1436509052.249713) can0 705#05", "705#05", "080#".
using can_trace::candump_line;
using can_trace::parse_candump_line;

// The value types of `sdo read|write --type`: the EDS data type whose conversions apply, or none
// for "bytes" (hexadecimal byte strings).
struct ValueType {
  std::string_view name;
  std::optional<eds::DataType> data_type;
};
[[nodiscard]] const std::vector<ValueType>& value_types();
[[nodiscard]] std::optional<ValueType> find_value_type(std::string_view name);

// "0102AB", "01 02 AB" or "" (no bytes).
[[nodiscard]] std::optional<std::vector<std::uint8_t>> parse_hex_bytes(std::string_view text);
// "01 02 AB"
[[nodiscard]] std::string hex_bytes_text(const std::vector<std::uint8_t>& bytes);

// One sniffer row without the time and direction: identifier, data padded to eight bytes, meaning;
// no trailing blanks. "0x705  05                      Node: 5 Nmt Operational"
[[nodiscard]] std::string frame_row(const drivers::CanFrame& frame);

}  // namespace peltagui::cli
