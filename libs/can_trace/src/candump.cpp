/*
 * Turns candump text into frames and back. A line is trimmed and taken apart from the left: an
 * optional time stamp in parentheses, which must be followed by an interface name, then one frame
 * word and nothing more. The helpers work on views into the caller's line, and the first thing
 * wrong ends the parse with a text that the callers pass on unchanged.
 */
#include "can_trace/candump.hpp"

#include <array>
#include <cstdint>
#include <iterator>
#include <span>

#include <fmt/format.h>

namespace can_trace {

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Expects a digit already checked with `is_hex_digit`; any other character would give a
// meaningless value.
std::uint8_t hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  return static_cast<std::uint8_t>(c - 'A' + 10);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// The next blank-separated word, removed from `text`.
std::string_view next_word(std::string_view& text) {
  // Trimming first means an empty word comes back only when nothing but blanks is left.
  text = trim(text);
  std::size_t end = 0;
  while (end < text.size() && !is_blank(text[end])) ++end;
  const auto word = text.substr(0, end);
  text.remove_prefix(end);
  return word;
}

// "1436509052.249713": seconds with up to six fraction digits (more are cut, not rounded).
tl::expected<TraceTime, std::string> parse_time(std::string_view text) {
  const auto invalid = [&] { return tl::unexpected(fmt::format("invalid time stamp \"({})\"", text)); };
  const auto point = text.find('.');
  const auto whole = text.substr(0, point);
  const auto fraction = point == std::string_view::npos ? std::string_view{} : text.substr(point + 1);
  // The limit also keeps the arithmetic in range: 999999999999 seconds times 1000000 is just under
  // 10^18, which fits in 64 bits.
  if (whole.empty() || whole.size() > 12) return invalid();  // 12 digits: beyond year 30000
  std::int64_t seconds = 0;
  for (const char c : whole) {
    if (!is_digit(c)) return invalid();
    seconds = seconds * 10 + (c - '0');
  }
  std::int64_t micros = 0;
  std::size_t digits = 0;
  for (const char c : fraction) {
    if (!is_digit(c)) return invalid();
    // Digits past the sixth are still checked and counted, but add nothing to the value.
    if (digits < 6) micros = micros * 10 + (c - '0');
    ++digits;
  }
  // "12" is accepted as whole seconds, "12." is not.
  if (point != std::string_view::npos && digits == 0) return invalid();
  // Scales a short fraction to microseconds: "5" becomes 500000, "25" becomes 250000.
  for (std::size_t i = digits; i < 6; ++i) micros *= 10;
  return TraceTime{std::chrono::microseconds{seconds * 1000000 + micros}};
}

tl::expected<drivers::CanFrame, std::string> parse_frame_word(std::string_view word) {
  const auto hash = word.find('#');
  if (hash == std::string_view::npos) return tl::unexpected(std::string("no '#' between identifier and data"));
  const auto id_text = word.substr(0, hash);
  auto data_text = word.substr(hash + 1);
  if (id_text.empty()) return tl::unexpected(std::string("missing identifier"));
  for (const char c : id_text)
    if (!is_hex_digit(c)) return tl::unexpected(fmt::format("invalid identifier \"{}\"", id_text));
  // Eight digits mark an extended identifier in candump's form, so this comes before the general
  // length check to give the more telling error.
  if (id_text.size() == 8) return tl::unexpected(std::string("extended (29-bit) identifiers are not supported"));
  if (id_text.size() > 3) return tl::unexpected(fmt::format("invalid identifier \"{}\"", id_text));
  std::uint32_t id = 0;
  for (const char c : id_text) id = id * 16 + hex_value(c);
  // Three digits reach up to FFF, so the length check alone does not keep the identifier within 11
  // bits.
  if (id > 0x7FF) return tl::unexpected(fmt::format("identifier {} is above 7FF", id_text));
  // The first '#' is already cut off, so this matches the "##" that candump writes for CAN FD.
  if (data_text.starts_with("#")) return tl::unexpected(std::string("CAN FD frames are not supported"));
  if (data_text.starts_with("R") || data_text.starts_with("r"))
    return tl::unexpected(std::string("remote frames are not supported"));

  std::array<std::uint8_t, 8> bytes{};
  std::size_t len = 0;
  while (!data_text.empty()) {
    // Dots may separate bytes, as in "11.22.33"; one before the first byte falls through to the
    // error below.
    if (data_text.front() == '.' && len > 0) {
      data_text.remove_prefix(1);
      continue;
    }
    if (data_text.size() < 2 || !is_hex_digit(data_text[0]) || !is_hex_digit(data_text[1]))
      return tl::unexpected(std::string("data must be pairs of hexadecimal digits"));
    // Checked before the store, so a ninth byte is refused rather than written past the array.
    if (len == bytes.size()) return tl::unexpected(std::string("more than 8 data bytes"));
    bytes[len++] = static_cast<std::uint8_t>(hex_value(data_text[0]) * 16 + hex_value(data_text[1]));
    data_text.remove_prefix(2);
  }
  // "080#" arrives here with `len` 0 and gives a frame without data.
  return drivers::CanFrame::make(id, std::span<const std::uint8_t>(bytes.data(), len));
}

}  // namespace

tl::expected<CandumpRecord, std::string> parse_candump_record(std::string_view line) {
  std::string_view rest = trim(line);
  if (rest.empty()) return tl::unexpected(std::string("empty line"));
  CandumpRecord record;
  // Only a line with a time stamp has an interface name; otherwise the first word must be the
  // frame itself, so "can0 705#05" is refused.
  if (rest.front() == '(') {
    const auto close = rest.find(')');
    if (close == std::string_view::npos) return tl::unexpected(std::string("time stamp without ')'"));
    // For "(12.5)" `close` is 5 and the four characters from index 1 are the time; "()" gives an
    // empty text, which `parse_time` refuses.
    auto time = parse_time(rest.substr(1, close - 1));
    if (!time) return tl::unexpected(std::move(time.error()));
    record.time = *time;
    rest.remove_prefix(close + 1);
    if (next_word(rest).empty()) return tl::unexpected(std::string("missing interface name"));
  }
  const auto word = next_word(rest);
  if (word.empty()) return tl::unexpected(std::string("missing frame"));
  // The view keeps what follows the word just taken, so anything but blanks here is surplus.
  if (!trim(rest).empty()) return tl::unexpected(fmt::format("unexpected text after the frame: \"{}\"", trim(rest)));
  auto frame = parse_frame_word(word);
  if (!frame) return tl::unexpected(std::move(frame.error()));
  record.frame = *frame;
  return record;
}

tl::expected<drivers::CanFrame, std::string> parse_candump_line(std::string_view line) {
  return parse_candump_record(line).map([](const CandumpRecord& record) { return record.frame; });
}

std::string candump_line(const drivers::CanFrame& frame, std::chrono::system_clock::time_point when,
                         std::string_view interface_name) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  // The zero padding carries meaning: 5 microseconds must be written ".000005", as ".5" would read
  // back as half a second. The identifier gets at least three digits, so 5 becomes "005".
  std::string out = fmt::format("({}.{:06}) {} {:03X}#", micros / 1000000, micros % 1000000, interface_name, frame.id);
  for (const std::uint8_t byte : frame.payload()) fmt::format_to(std::back_inserter(out), "{:02X}", byte);
  return out;
}

}  // namespace can_trace
