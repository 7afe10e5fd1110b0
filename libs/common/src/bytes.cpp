/*
 * Renders a byte span as a bracketed list for debugging, in decimal or unpadded upper-case hex:
 * bytes 10 and 255 give [10, 255] or [A, FF].
 */
#include "common/bytes.hpp"

#include <iterator>

#include <fmt/format.h>

namespace common {

std::string debug_bytes(std::span<const std::uint8_t> bytes) {
  return fmt::format("[{}]", fmt::join(bytes, ", "));
}

std::string debug_bytes_hex(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ", ";
    fmt::format_to(std::back_inserter(out), "{:X}", bytes[i]);
  }
  out += ']';
  return out;
}

}  // namespace common
