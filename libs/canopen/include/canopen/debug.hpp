#pragma once

// Debug forms of the canopen types. Every type has one definition of its form (`debug_string`);
// the radix only changes how numbers are written, so the decimal text that logs and most pages
// show and the upper-case hexadecimal text of the sniffer's LSS rows come from the same code.
//
//   fmt::format("{}", request)    -> "SwitchModeSelectiveVendor([1, 2, 3, 250])"
//   fmt::format("{:X}", request)  -> "SwitchModeSelectiveVendor([1, 2, 3, FA])"
//   canopen::hex_debug(request)   -> the same as "{:X}"
//
// Hexadecimal numbers are written without prefix or padding; booleans stay "true"/"false".

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace canopen {

enum class Radix : std::uint8_t { Decimal, UpperHex };

// The upper-case hexadecimal flavour of any canopen type's debug form.
template <typename T>
[[nodiscard]] std::string hex_debug(const T& value) {
  return debug_string(value, Radix::UpperHex);
}

}  // namespace canopen

// fmt::formatter printing exactly the debug form; the format specifier "X" selects the hexadecimal flavour.
#define PELTAGUI_CANOPEN_FORMATTER(T)                                              \
  template <>                                                                      \
  struct fmt::formatter<T> {                                                       \
    canopen::Radix radix = canopen::Radix::Decimal;                                \
    constexpr auto parse(fmt::format_parse_context& ctx) {                         \
      auto it = ctx.begin();                                                       \
      if (it != ctx.end() && *it == 'X') {                                         \
        radix = canopen::Radix::UpperHex;                                          \
        ++it;                                                                      \
      }                                                                            \
      if (it != ctx.end() && *it != '}') ctx.on_error("invalid canopen format");   \
      return it;                                                                   \
    }                                                                              \
    auto format(const T& v, fmt::format_context& ctx) const {                      \
      const std::string text = canopen::debug_string(v, radix);                    \
      return std::copy(text.begin(), text.end(), ctx.out());                       \
    }                                                                              \
  };
