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

// A frame in candump's forms: "(1436509052.249713) can0 705#05", "705#05", "080#". Standard
// identifiers (up to 0x7FF) only; data as hex byte pairs, optionally separated by dots. The error
// says what is wrong ("remote frames are not supported", ...).
[[nodiscard]] tl::expected<drivers::CanFrame, std::string> parse_candump_line(std::string_view line);

// The candump log form that can-utils reads: "(1436509052.249713) can0 705#05".
[[nodiscard]] std::string candump_line(const drivers::CanFrame& frame, std::chrono::system_clock::time_point when,
                                       std::string_view interface_name);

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
