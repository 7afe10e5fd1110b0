#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace drivers {

// One of the nine CAN bit rates the tool knows, with how each adapter is set to it.
struct BitRate {
  std::uint32_t bits_per_second;
  std::uint8_t usb_can_digit;                 // the USB-CAN adapter's setup digit
  std::optional<std::int32_t> canlib_constant;  // CANlib's predefined constant, if it has one
  std::string_view label;                     // as offered in the connection selector
};

inline constexpr std::array<BitRate, 9> bit_rates{{
    {10000, 0, -9, "10Kbit"},
    {20000, 1, std::nullopt, "20Kbit"},
    {50000, 2, -7, "50Kbit"},
    {100000, 3, -5, "100Kbit"},
    {125000, 4, -4, "125Kbit"},
    {250000, 5, -3, "250Kbit"},
    {500000, 6, -2, "500Kbit"},
    {800000, 7, std::nullopt, "800Kbit"},
    {1000000, 8, -1, "1Mbit"},
}};

[[nodiscard]] constexpr const BitRate* find_bit_rate(std::uint32_t bits_per_second) noexcept {
  for (const auto& rate : bit_rates)
    if (rate.bits_per_second == bits_per_second) return &rate;
  return nullptr;
}

[[nodiscard]] constexpr std::optional<std::uint8_t> usb_can_digit(std::uint32_t bits_per_second) noexcept {
  if (const auto* r = find_bit_rate(bits_per_second)) return r->usb_can_digit;
  return std::nullopt;
}

[[nodiscard]] constexpr std::optional<std::int32_t> canlib_bit_rate(std::uint32_t bits_per_second) noexcept {
  if (const auto* r = find_bit_rate(bits_per_second)) return r->canlib_constant;
  return std::nullopt;
}

}  // namespace drivers
