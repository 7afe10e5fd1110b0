// Frame decoder: input = identifier (2 bytes, little-endian), length byte, data bytes.
// Any decoded message must encode to a frame that decodes to the same message (a message of
// node 0 decodes but addresses no node, so it has no frame).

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
  const auto encoded = canopen::encode(*decoded);
  if (!encoded) {
    // Only a message of node 0 decodes without a frame of its own.
    if (decoded->node_id() != 0) __builtin_trap();
    return 0;
  }
  const drivers::CanFrame& again = *encoded;
  if (again.len != frame.len) __builtin_trap();
  const auto redecoded = canopen::decode(again);
  if (!redecoded || !(*redecoded == *decoded)) __builtin_trap();
  (void)canopen::debug_string(*decoded);
  (void)canopen::hex_debug(*decoded);
  return 0;
}
