#pragma once

// The adapter's line protocol: the commands the tool writes, the lines the adapter sends back
// (answers and received frames), and the splitter that cuts the incoming byte stream into lines.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "can_usb/error.hpp"

namespace can_usb {

inline constexpr std::uint8_t carriage_return = 0x0D;
inline constexpr std::uint8_t bell = 0x07;

// One command of the adapter. Every field is limited to its maximum when encoded.
struct Command {
  struct Empty {};
  struct SetBitRate {
    std::uint8_t setup_digit;  // 0..8
  };
  struct SetBtr {
    std::uint8_t btr0;
    std::uint8_t btr1;
  };
  struct Open {};
  struct Close {};
  struct SendStandard {
    std::uint32_t id;  // limited to 0x7FF
    std::vector<std::uint8_t> data;  // at most 8 bytes are sent
  };
  struct SendExtended {
    std::uint32_t id;  // limited to 0x1FFFFFFF
    std::vector<std::uint8_t> data;
  };
  struct SendRemoteStandard {
    std::uint32_t id;
    std::uint8_t len;
  };
  struct SendRemoteExtended {
    std::uint32_t id;
    std::uint8_t len;
  };
  struct ReadStatus {};
  struct SetAcceptanceCode {
    std::array<std::uint8_t, 4> bytes;
  };
  struct SetAcceptanceMask {
    std::array<std::uint8_t, 4> bytes;
  };
  struct ReadVersion {};
  struct ReadSerial {};
  struct SetTimestamp {
    bool on;
  };
  using Value = std::variant<Empty, SetBitRate, SetBtr, Open, Close, SendStandard, SendExtended, SendRemoteStandard,
                             SendRemoteExtended, ReadStatus, SetAcceptanceCode, SetAcceptanceMask, ReadVersion,
                             ReadSerial, SetTimestamp>;

  Value value;
};

inline constexpr std::uint32_t max_standard_id = 0x7FF;
inline constexpr std::uint32_t max_extended_id = 0x1FFFFFFF;
inline constexpr std::uint8_t max_data_len = 8;

// The command's text followed by its carriage return, hexadecimal in upper case and zero-padded.
[[nodiscard]] std::string encode(const Command& command);

// A data frame with an 11-bit identifier as the adapter reported it; bytes past `len` are zero.
struct StandardFrame {
  std::uint16_t id = 0;
  std::uint8_t len = 0;
  std::array<std::uint8_t, 8> data{};

  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return {data.data(), len}; }
  friend bool operator==(const StandardFrame&, const StandardFrame&) = default;
};

// A frame with a 29-bit identifier; the tool has no use for these and drops them.
struct ExtendedFrame {
  std::uint32_t id = 0;
  std::vector<std::uint8_t> data;
  friend bool operator==(const ExtendedFrame&, const ExtendedFrame&) = default;
};

// What one line of input is.
using Line = std::variant<StandardFrame, ExtendedFrame, Response>;

// Decodes one answer line (terminator included) by the exact-length rules.
[[nodiscard]] Response parse_response(std::span<const std::uint8_t> line);
// Decodes one line (terminator included): a frame when every condition of its form holds, else an answer.
[[nodiscard]] Line parse_line(std::span<const std::uint8_t> line);

// Cuts the incoming bytes into lines closed by a carriage return or a bell. The bytes after the
// last terminator wait in a fixed buffer for the rest of their line. When the buffer fills up
// without a terminator, its content is dropped, and so is everything up to and including the next
// terminator: the reader then resumes with the first whole line (one warning per such event).
class LineReader {
 public:
  static constexpr std::size_t capacity = 1024;

  // Where the next read goes: the free space after the waiting bytes (never empty).
  [[nodiscard]] std::span<std::uint8_t> free_space() noexcept { return {buffer_.data() + filled_, capacity - filled_}; }

  // Takes `count` bytes just read into free_space() and calls `on_line(Line)` for every line they complete.
  template <typename OnLine>
  void commit(std::size_t count, OnLine&& on_line) {
    std::size_t scan = filled_;
    filled_ += count;
    std::size_t line_start = 0;
    for (; scan < filled_; ++scan) {
      const std::uint8_t b = buffer_[scan];
      if (b != carriage_return && b != bell) continue;
      if (discarding_) {
        discarding_ = false;  // the terminator of the over-long line: resume after it
      } else {
        on_line(parse_line(std::span<const std::uint8_t>(buffer_.data() + line_start, scan + 1 - line_start)));
      }
      line_start = scan + 1;
    }
    keep_from(line_start);
  }

  // Feeds any number of bytes (in buffer-sized steps); for tests and benchmarks.
  template <typename OnLine>
  void feed(std::span<const std::uint8_t> bytes, OnLine&& on_line) {
    while (!bytes.empty()) {
      auto space = free_space();
      const std::size_t n = bytes.size() < space.size() ? bytes.size() : space.size();
      std::copy_n(bytes.begin(), n, space.begin());
      commit(n, on_line);
      bytes = bytes.subspan(n);
    }
  }

  // Bytes waiting for their terminator.
  [[nodiscard]] std::size_t partial_size() const noexcept { return filled_; }
  // True while the rest of an over-long line is being skipped.
  [[nodiscard]] bool discarding() const noexcept { return discarding_; }

 private:
  void keep_from(std::size_t start);

  std::array<std::uint8_t, capacity> buffer_{};
  std::size_t filled_ = 0;
  bool discarding_ = false;
};

}  // namespace can_usb
