// The USB-CAN adapter's serial line parser: any bytes, cut anywhere, into the line reader; each
// line must parse into a frame within the protocol's bounds or an answer, never crash or hang.
// The first input byte chooses where the stream is cut into reads, as a port delivers it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "can_usb/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = static_cast<std::size_t>(data[0]) + 1;
  std::span<const std::uint8_t> bytes(data + 1, size - 1);

  can_usb::LineReader reader;
  std::size_t lines = 0;
  const auto on_line = [&lines](const can_usb::Line& line) {
    ++lines;
    if (const auto* frame = std::get_if<can_usb::StandardFrame>(&line)) {
      if (frame->len > can_usb::max_data_len || frame->id > can_usb::max_standard_id) __builtin_trap();
    } else if (const auto* extended = std::get_if<can_usb::ExtendedFrame>(&line)) {
      if (extended->data.size() > can_usb::max_data_len || extended->id > can_usb::max_extended_id) __builtin_trap();
    }
  };
  while (!bytes.empty()) {
    const std::size_t n = bytes.size() < step ? bytes.size() : step;
    reader.feed(bytes.first(n), on_line);
    bytes = bytes.subspan(n);
    if (reader.partial_size() > can_usb::LineReader::capacity) __builtin_trap();
  }
  // Each whole line alone, as parse_line sees it, terminator included or not.
  (void)can_usb::parse_line(std::span<const std::uint8_t>(data + 1, size - 1));
  (void)can_usb::parse_response(std::span<const std::uint8_t>(data + 1, size - 1));
  return 0;
}
