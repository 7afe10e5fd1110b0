#pragma once

// The text a device sends in pieces (a few bytes per PDO), cut into lines at CR LF.
//
//   TextStream text;
//   text.append(bytes("AB"));        // {}
//   text.append(bytes("C\r\nD"));    // {"ABC"}
//   text.append(bytes("\r\n"));      // {"D"}
//
// The bytes are kept until a line is complete and decoded per line (ill-formed UTF-8 becomes
// U+FFFD), so a character split across two PDOs arrives whole.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace device_common {

class TextStream {
 public:
  // Appends the bytes and gives the lines they complete, in order, without their CR LF.
  [[nodiscard]] std::vector<std::string> append(std::span<const std::uint8_t> bytes);
  // Bytes waiting for their CR LF.
  [[nodiscard]] std::size_t pending() const noexcept { return buffer_.size(); }

 private:
  std::vector<std::uint8_t> buffer_;
};

}  // namespace device_common
