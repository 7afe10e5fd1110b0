/*
 * Joins bytes that arrive in pieces and returns the lines that a CR LF pair completes, without
 * that pair.
 */
#include "device_common/text_stream.hpp"

#include <algorithm>
#include <string_view>

#include "common/utf8.hpp"

namespace device_common {

// After "ab\r", which yields nothing, "\ncd" yields "ab" and leaves "cd" in the buffer.
std::vector<std::string> TextStream::append(std::span<const std::uint8_t> bytes) {
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  std::vector<std::string> lines;
  constexpr std::uint8_t crlf[] = {'\r', '\n'};
  auto start = buffer_.begin();
  while (true) {
    const auto end = std::search(start, buffer_.end(), std::begin(crlf), std::end(crlf));
    if (end == buffer_.end()) break;
    lines.push_back(common::utf8_lossy(
        std::string_view(reinterpret_cast<const char*>(&*start), static_cast<std::size_t>(end - start))));
    start = end + 2;
  }
  buffer_.erase(buffer_.begin(), start);
  return lines;
}

}  // namespace device_common
