// Frame decoder: input = identifier (2 bytes, little-endian), length byte, data bytes.
// Any decoded message must encode to a frame that decodes to the same message.

#include <cstddef>
#include <cstdint>

#include "canopen/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  drivers::CanFrame frame;
  frame.id = static_cast<std::uint32_t>(data[0] | (data[1] << 8));
  frame.len = data[2];  // deliberately unchecked: lengths above 8 must be refused, not read
  for (std::size_t i = 0; i < 8 && 3 + i < size; ++i) frame.data[i] = data[3 + i];

  const auto decoded = canopen::decode(frame);
  if (!decoded) {
    (void)canopen::debug_string(decoded.error());
    return 0;
  }
  const drivers::CanFrame again = canopen::encode(*decoded);
  if (again.len != frame.len) __builtin_trap();
  const auto redecoded = canopen::decode(again);
  if (!redecoded || !(*redecoded == *decoded)) __builtin_trap();
  (void)canopen::debug_string(*decoded);
  (void)canopen::hex_debug(*decoded);
  return 0;
}
