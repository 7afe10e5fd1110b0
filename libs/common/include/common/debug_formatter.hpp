#pragma once

#include <string_view>

#include <fmt/format.h>

namespace common {

// The fmt formatter of a type whose debug form comes from a `debug_string(const T&)` found next to
// the type (by argument-dependent lookup):
//   template <> struct fmt::formatter<ns::Error> : common::DebugStringFormatter<ns::Error> {};
template <typename T>
struct DebugStringFormatter : fmt::formatter<std::string_view> {
  auto format(const T& value, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(debug_string(value), ctx);
  }
};

}  // namespace common
