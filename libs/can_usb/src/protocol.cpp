/*
 * Translates between typed commands and responses and the carriage-return-terminated ASCII lines
 * of a serial CAN adapter. Outgoing, encode turns one command into one complete line. Incoming,
 * parse_line tries a line starting with 't' or 'T' as a received frame and hands everything else,
 * including malformed frames, to parse_response, which reports what it can't classify as Unknown
 * instead of failing. The parsers are stateless and expect a whole line with its terminator still
 * attached. LineReader::keep_from carries an unfinished line over in the reader's buffer.
 */
#include "can_usb/protocol.hpp"

#include <cstring>
#include <iterator>
#include <optional>

#include <fmt/format.h>

#include "common/overloaded.hpp"
#include "common/utf8.hpp"
#include "logging/log.hpp"

namespace can_usb {

namespace {

constexpr std::string_view log_target = "can_usb::protocol";

// Out-of-range values are clamped, not rejected, so encode has no failure path: an id above
// max_standard_id goes out as max_standard_id.
template <typename T>
T at_most(T value, T limit) noexcept {
  return value < limit ? value : limit;
}

// Stops at the same limit as the length digit that encode writes, so the digit and the number of
// hex pairs agree even for over-long data.
void append_data(std::string& out, const std::vector<std::uint8_t>& data) {
  const std::size_t n = at_most<std::size_t>(data.size(), max_data_len);
  for (std::size_t i = 0; i < n; ++i) fmt::format_to(std::back_inserter(out), "{:02X}", data[i]);
}

// Returns -1 for a byte that is no hex digit; test for that before using the result in arithmetic.
int hex_value(std::uint8_t b) noexcept {
  if (b >= '0' && b <= '9') return b - '0';
  if (b >= 'A' && b <= 'F') return b - 'A' + 10;
  if (b >= 'a' && b <= 'f') return b - 'a' + 10;
  return -1;
}

// A field of at most 8 hexadecimal digits; a leading '+' is accepted, as by a standard unsigned parse.
std::optional<std::uint32_t> parse_hex(std::span<const std::uint8_t> field) noexcept {
  if (!field.empty() && field[0] == '+') field = field.subspan(1);
  // Also catches a field that was just "+".
  if (field.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const std::uint8_t b : field) {
    const int digit = hex_value(b);
    if (digit < 0) return std::nullopt;
    // Eight digits fill the 32 bits exactly; a longer field would silently lose its high digits.
    // "1F" gives 1, then 1 * 16 + 15 = 31.
    value = value * 16U + static_cast<std::uint32_t>(digit);
  }
  return value;
}

// `count` data bytes written as pairs of hexadecimal digits from `line[first]` on.
template <typename Out>
bool parse_data(std::span<const std::uint8_t> line, std::size_t first, std::size_t count, Out out) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    // The caller must have checked the line length, since subspan does no bounds check. With first
    // = 5, byte 1 is read from positions 7 and 8.
    const auto byte = parse_hex(line.subspan(first + 2 * i, 2));
    if (!byte) return false;
    out(i, static_cast<std::uint8_t>(*byte));
  }
  return true;
}

std::optional<StandardFrame> parse_standard(std::span<const std::uint8_t> line) noexcept {
  const std::size_t n = line.size();
  // The minimum length keeps line[4], the length digit, within bounds.
  if (n < 5 || line[0] != 't' || line[n - 1] != carriage_return) return std::nullopt;
  const auto id = parse_hex(line.subspan(1, 3));
  // Standard ids have 11 bits, so 0x7FF is the highest accepted.
  if (!id || *id >= 0x800) return std::nullopt;
  if (line[4] < '0' || line[4] > '8') return std::nullopt;
  const std::size_t len = static_cast<std::size_t>(line[4] - '0');
  // Six fixed bytes are the 't', three id digits, the length digit and the terminator: "t1232AABB"
  // plus its terminator is 2 * 2 + 6 = 10 bytes. A time stamp adds four, which are skipped
  // unchecked.
  if (n != 2 * len + 6 && n != 2 * len + 10) return std::nullopt;  // the second form carries a time stamp
  StandardFrame frame;
  frame.id = static_cast<std::uint16_t>(*id);
  frame.len = static_cast<std::uint8_t>(len);
  if (!parse_data(line, 5, len, [&](std::size_t i, std::uint8_t b) { frame.data[i] = b; })) return std::nullopt;
  return frame;
}

std::optional<ExtendedFrame> parse_extended(std::span<const std::uint8_t> line) {
  const std::size_t n = line.size();
  if (n < 10 || line[0] != 'T' || line[n - 1] != carriage_return) return std::nullopt;
  const auto id = parse_hex(line.subspan(1, 8));
  // Extended ids have 29 bits, so 0x1FFFFFFF is the highest accepted.
  if (!id || *id >= 0x20000000) return std::nullopt;
  if (line[9] < '0' || line[9] > '9') return std::nullopt;
  const std::size_t len = static_cast<std::size_t>(line[9] - '0');
  // Eight id digits instead of three make the fixed part 11 bytes: "T1ABCDEF02CAFE" plus its
  // terminator is 2 * 2 + 11 = 15.
  if (n != 2 * len + 11 && n != 2 * len + 15) return std::nullopt;
  ExtendedFrame frame;
  frame.id = *id;
  // Sized before parsing because the callback below writes by index.
  frame.data.resize(len);
  if (!parse_data(line, 10, len, [&](std::size_t i, std::uint8_t b) { frame.data[i] = b; })) return std::nullopt;
  return frame;
}

std::string text_of(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace

std::string encode(const Command& command) {
  std::string out = std::visit(
      common::overloaded{
          [](const Command::Empty&) { return std::string(); },
          [](const Command::SetBitRate& c) { return fmt::format("S{}", at_most<std::uint8_t>(c.setup_digit, 8)); },
          [](const Command::SetBtr& c) { return fmt::format("s{:02X}{:02X}", c.btr0, c.btr1); },
          [](const Command::Open&) { return std::string("O"); },
          [](const Command::Close&) { return std::string("C"); },
          [](const Command::SendStandard& c) {
            // Id 0x123 with data AA BB becomes "t1232AABB".
            auto s = fmt::format("t{:03X}{}", at_most(c.id, max_standard_id),
                                 at_most<std::size_t>(c.data.size(), max_data_len));
            append_data(s, c.data);
            return s;
          },
          [](const Command::SendExtended& c) {
            auto s = fmt::format("T{:08X}{}", at_most(c.id, max_extended_id),
                                 at_most<std::size_t>(c.data.size(), max_data_len));
            append_data(s, c.data);
            return s;
          },
          [](const Command::SendRemoteStandard& c) {
            // A remote frame requests data, so a length digit is sent but no data bytes follow.
            return fmt::format("r{:03X}{}", at_most(c.id, max_standard_id), at_most(c.len, max_data_len));
          },
          [](const Command::SendRemoteExtended& c) {
            return fmt::format("R{:08X}{}", at_most(c.id, max_extended_id), at_most(c.len, max_data_len));
          },
          [](const Command::ReadStatus&) { return std::string("F"); },
          [](const Command::SetAcceptanceCode& c) {
            return fmt::format("M{:02X}{:02X}{:02X}{:02X}", c.bytes[0], c.bytes[1], c.bytes[2], c.bytes[3]);
          },
          [](const Command::SetAcceptanceMask& c) {
            return fmt::format("m{:02X}{:02X}{:02X}{:02X}", c.bytes[0], c.bytes[1], c.bytes[2], c.bytes[3]);
          },
          [](const Command::ReadVersion&) { return std::string("V"); },
          [](const Command::ReadSerial&) { return std::string("N"); },
          [](const Command::SetTimestamp& c) { return std::string(c.on ? "Z1" : "Z0"); },
      },
      command.value);
  // Added here for every command, so Empty becomes a lone terminator.
  out.push_back(static_cast<char>(carriage_return));
  return out;
}

// Each form is matched by exact length as well as by its letter, so a truncated or overlong answer
// falls through to ErrorData or Unknown.
Response parse_response(std::span<const std::uint8_t> line) {
  const std::size_t n = line.size();
  if (n == 1 && line[0] == carriage_return) return {Response::Ok{}};
  if (n == 1 && line[0] == bell) return {Response::Error{}};
  if (n >= 1 && line[n - 1] == carriage_return) {
    if (n == 2 && line[0] == 'z') return {Response::TransmitStandard{}};
    if (n == 2 && line[0] == 'Z') return {Response::TransmitExtended{}};
    if (n == 4 && line[0] == 'F' && hex_value(line[1]) >= 0 && hex_value(line[2]) >= 0) {
      // "F81" gives 8 * 16 + 1 = 0x81.
      const auto s = static_cast<std::uint8_t>(hex_value(line[1]) * 16 + hex_value(line[2]));
      return {Response::Status{StatusFlags::from_byte(s)}};
    }
    // The four characters become text, so bytes that aren't valid UTF-8 leave the line Unknown.
    if (n == 6 && (line[0] == 'V' || line[0] == 'N') && common::is_valid_utf8(line.subspan(1, 4))) {
      if (line[0] == 'V') return {Response::Version{text_of(line.subspan(1, 4))}};
      return {Response::Serial{text_of(line.subspan(1, 4))}};
    }
  }
  // Other bytes ended by a bell are kept whole, bell included.
  if (n > 1 && line[n - 1] == bell) return {Response::ErrorData{{line.begin(), line.end()}}};
  return {Response::Unknown{{line.begin(), line.end()}}};
}

Line parse_line(std::span<const std::uint8_t> line) {
  if (!line.empty() && line[0] == 't') {
    // A rejected frame falls through to parse_response: "t80000" has id 0x800, one too high, and
    // ends up as Unknown.
    if (auto frame = parse_standard(line)) return *frame;
  } else if (!line.empty() && line[0] == 'T') {
    if (auto frame = parse_extended(line)) return std::move(*frame);
  }
  return parse_response(line);
}

// Moves the unconsumed bytes from `start` on to the front of the buffer, so the next read can
// append to them. `start` must not exceed filled_, or the unsigned subtraction below wraps.
void LineReader::keep_from(std::size_t start) {
  if (discarding_) {
    filled_ = 0;  // still inside an over-long line
    return;
  }
  const std::size_t rest = filled_ - start;
  // Only possible with start 0 and a full buffer: no line ended in it and there is no room to read
  // more, so keeping the bytes would stall the reader.
  if (rest == capacity) {
    LOG_WARN(log_target, "Dropping {} bytes without a line terminator; resuming after the next terminator",
             capacity);
    filled_ = 0;
    discarding_ = true;
    return;
  }
  // memmove because the ranges can overlap: with start 3 and 10 bytes filled, 7 bytes move down by
  // 3.
  if (start > 0 && rest > 0) std::memmove(buffer_.data(), buffer_.data() + start, rest);
  filled_ = rest;
}

}  // namespace can_usb
