/*
 * Turns command-line text into numbers, bit rates, durations, value types and bytes, and turns
 * client errors, bytes and frames into text for output. The integer parsers share read_number,
 * which tells text that is no number from a number that doesn't fit; parse_number drops that
 * reason, while parse_number_option and parse_bit_rate put it into a message. The templates are
 * defined here and instantiated for the four unsigned widths, so another type would compile
 * elsewhere but fail to link. The only lasting state is the constant table of value types.
 */
#include "parse.hpp"

#include <charconv>
#include <ctime>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "canopen/message.hpp"
#include "canopen_text/sniffer_text.hpp"
#include "common/overloaded.hpp"
#include "drivers/bit_rate.hpp"

namespace peltagui::cli {

namespace {

// Plain comparisons rather than std::isxdigit, which is undefined for negative char values such as
// the bytes of non-ASCII text.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The character must have passed is_hex_digit; anything else gives a meaningless value. 'b' and
// 'B' both give 11.
std::uint8_t hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  return static_cast<std::uint8_t>(c - 'A' + 10);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Returns a view into the caller's text, which must outlive it; text of blanks only becomes empty.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// Kept apart because the messages differ: Invalid quotes the text as wrong, OutOfRange says that
// the number doesn't fit.
enum class NumberFault { Invalid, OutOfRange };

// The name used in messages; whatever isn't one of the three smaller types is called u64.
template <typename T>
std::string_view type_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  return "u64";
}

// Reads the whole text as decimal or, after 0x, hexadecimal. For u8, "0x1F" gives 31, "010" gives
// 10 (no octal), "256" and "-5" are OutOfRange, "-0" is 0, and "12a", "+5" and "0x" are Invalid.
template <typename T>
tl::expected<T, NumberFault> read_number(std::string_view text) {
  // "-5" has the right digits but no unsigned type holds it.
  const bool negative = text.starts_with("-");
  if (negative) text.remove_prefix(1);
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty()) return tl::unexpected(NumberFault::Invalid);
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // Tested before the range: from_chars consumes all the digits even when the value overflows, so
  // for u8 "256" reaches the end and is OutOfRange, while "256x" stops short and is Invalid.
  if (end != text.data() + text.size()) return tl::unexpected(NumberFault::Invalid);
  if (ec == std::errc::result_out_of_range) return tl::unexpected(NumberFault::OutOfRange);
  if (ec != std::errc{}) return tl::unexpected(NumberFault::Invalid);
  if (negative) return value == 0 ? tl::expected<T, NumberFault>(T{0}) : tl::unexpected(NumberFault::OutOfRange);
  return value;
}

}  // namespace

template <typename T>
std::optional<T> parse_number(std::string_view text) {
  // Refuses every minus sign, including the "-0" that read_number would accept as zero.
  if (text.starts_with("-")) return std::nullopt;
  auto value = read_number<T>(text);
  if (!value) return std::nullopt;
  return *value;
}

template std::optional<std::uint8_t> parse_number(std::string_view);
template std::optional<std::uint16_t> parse_number(std::string_view);
template std::optional<std::uint32_t> parse_number(std::string_view);
template std::optional<std::uint64_t> parse_number(std::string_view);

std::string out_of_range_text(std::string_view text, std::string_view name) {
  return fmt::format("{} is out of range for {}", text, name);
}

// The name in `what` appears only in the message for invalid text. With "node id" and u8, "abc"
// gives: invalid node id "abc", and "300" gives: 300 is out of range for u8.
template <typename T>
tl::expected<T, std::string> parse_number_option(std::string_view what, std::string_view text) {
  return read_number<T>(text).map_error([&](NumberFault fault) {
    if (fault == NumberFault::OutOfRange) return out_of_range_text(text, type_name<T>());
    return fmt::format("invalid {} \"{}\"", what, text);
  });
}

template tl::expected<std::uint8_t, std::string> parse_number_option(std::string_view, std::string_view);
template tl::expected<std::uint16_t, std::string> parse_number_option(std::string_view, std::string_view);
template tl::expected<std::uint32_t, std::string> parse_number_option(std::string_view, std::string_view);
template tl::expected<std::uint64_t, std::string> parse_number_option(std::string_view, std::string_view);

tl::expected<std::uint32_t, std::string> parse_bit_rate(std::string_view text) {
  const auto supported = [] {
    std::vector<std::uint32_t> rates;
    for (const auto& rate : drivers::bit_rates) rates.push_back(rate.bits_per_second);
    return fmt::format("{}", fmt::join(rates, ", "));
  };
  const auto rate = read_number<std::uint32_t>(text);
  if (!rate && rate.error() == NumberFault::Invalid)
    return tl::unexpected(fmt::format("invalid bit rate \"{}\": expected one of {}", text, supported()));
  // A missing value can only mean OutOfRange here, so 5000000000, too large for u32, is reported
  // as unsupported rather than invalid. The order of the test also keeps an empty result from
  // being dereferenced.
  if (!rate || drivers::find_bit_rate(*rate) == nullptr)
    return tl::unexpected(fmt::format("unsupported bit rate {}: expected one of {}", text, supported()));
  return *rate;
}

// Accepts "2", "0.5", ".5" and "5."; refuses ".", "1.2.3" and the empty text. Zero is accepted.
tl::expected<std::chrono::nanoseconds, std::string> parse_seconds(std::string_view text) {
  const auto invalid = [&] { return tl::unexpected(fmt::format("invalid number of seconds \"{}\"", text)); };
  // Digits with an optional fraction only: no sign, exponent, "inf" or "nan".
  std::size_t digits = 0;
  std::size_t points = 0;
  for (const char c : text) {
    if (c == '.') {
      ++points;
    } else if (c >= '0' && c <= '9') {
      ++digits;
    } else {
      return invalid();
    }
  }
  if (digits == 0 || points > 1) return invalid();
  double seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // A run of digits too long for a double also ends here, as invalid.
  if (ec != std::errc{} || end != text.data() + text.size()) return invalid();
  // The limit also keeps the conversion below in range: 4294967295 times 1e9 is about 4.3e18,
  // under the int64 maximum of about 9.2e18.
  constexpr double longest = 4294967295.0;  // as many seconds as a u32 holds
  if (seconds > longest) return tl::unexpected(out_of_range_text(text, "a number of seconds (at most 4294967295)"));
  // "0.5" becomes 500000000; what is left below a nanosecond is cut off.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
}

// Spells out the three SDO errors with hexadecimal index and abort code; the generic lambda takes
// every other alternative and uses the error's own formatter.
std::string error_text(const canopen_client::ClientError& error) {
  using canopen_client::ClientError;
  return std::visit(common::overloaded{
                        [](const ClientError::SdoError& e) {
                          return fmt::format("SdoError {{ index: 0x{:04X}, subindex: {}, reason: {} (0x{:08X}) }}",
                                             e.index, e.subindex, e.reason, e.reason.code());
                        },
                        [](const ClientError::SdoErrorClient& e) {
                          return fmt::format(
                              "SdoErrorClient {{ index: 0x{:04X}, subindex: {}, reason: {} (0x{:08X}) }}", e.index,
                              e.subindex, e.reason, e.reason.code());
                        },
                        [](const ClientError::SdoTimeout& e) {
                          return fmt::format("SdoTimeout {{ index: 0x{:04X}, subindex: {} }}", e.index, e.subindex);
                        },
                        [&](const auto&) { return fmt::format("{}", error); },
                    },
                    error.value);
}


// Built once, on first use. "bytes" has no data type because it stands for raw hexadecimal input.
const std::vector<ValueType>& value_types() {
  using eds::DataType;
  static const std::vector<ValueType> types = {
      {"bool", DataType::Boolean},    {"i8", DataType::Integer8},       {"i16", DataType::Integer16},
      {"i32", DataType::Integer32},   {"i64", DataType::Integer64},     {"u8", DataType::Unsigned8},
      {"u16", DataType::Unsigned16},  {"u32", DataType::Unsigned32},    {"u64", DataType::Unsigned64},
      {"f32", DataType::Real32},      {"f64", DataType::Real64},        {"str", DataType::VisibleString},
      {"bytes", std::nullopt},
  };
  return types;
}

// The match is exact, so "U8" isn't found.
std::optional<ValueType> find_value_type(std::string_view name) {
  for (const auto& type : value_types())
    if (type.name == name) return type;
  return std::nullopt;
}

// Blanks may separate bytes but not split one: "01 02 AB" and "0102AB" both give 1, 2, 171, while
// "1 2" is refused. Empty or blank text gives an empty list, not a failure.
std::optional<std::vector<std::uint8_t>> parse_hex_bytes(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  text = trim(text);
  while (!text.empty()) {
    if (text.size() < 2 || !is_hex_digit(text[0]) || !is_hex_digit(text[1])) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(hex_value(text[0]) * 16 + hex_value(text[1])));
    text.remove_prefix(2);
    if (!text.empty() && is_blank(text.front())) text = trim(text);
  }
  return bytes;
}

// The separator is left out while the output is still empty; parse_hex_bytes can read the result
// back.
std::string hex_bytes_text(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (const std::uint8_t byte : bytes) fmt::format_to(std::back_inserter(out), "{}{:02X}", out.empty() ? "" : " ", byte);
  return out;
}

// The data column is padded to at least 24 characters so that the meanings line up. A frame that
// can't be decoded has no meaning text, and the loop then removes the padding left at the end.
std::string frame_row(const drivers::CanFrame& frame) {
  const auto decoded = canopen::decode(frame);
  std::string row = fmt::format("{}  {:<24}{}", canopen_text::identifier_text(frame.id), canopen_text::data_text(frame),
                                decoded ? canopen_text::meaning_text(*decoded) : std::string{});
  while (!row.empty() && row.back() == ' ') row.pop_back();
  return row;
}

}  // namespace peltagui::cli
