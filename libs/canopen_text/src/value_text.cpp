/*
 * Converts object values between raw little-endian bytes and text, choosing the conversion by the
 * entry's data type. For numbers, reading checks the size, decodes and then formats; writing
 * validates the text, computes the value and only then lays out the bytes. The two directions
 * meet: the text shown for a real other than NaN parses back to the same value. Failures travel as
 * tl::expected results, so a failed step skips the ones after it, and nothing is kept between
 * calls.
 */
#include "canopen_text/value_text.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <type_traits>

#include "canopen/message.hpp"
#include "canopen_client/convert.hpp"
#include "common/bytes.hpp"

namespace canopen_text {

namespace {

using canopen_client::ClientError;
using Kind = eds::DataType::Kind;
using Reason = ValueParseError::Reason;

std::string_view reason_name(Reason reason) {
  switch (reason) {
    case Reason::None: return "None";
    case Reason::Empty: return "Empty";
    case Reason::InvalidDigit: return "InvalidDigit";
    case Reason::PosOverflow: return "PosOverflow";
    case Reason::NegOverflow: return "NegOverflow";
    case Reason::Invalid: return "Invalid";
  }
  return "Invalid";
}

// Handed to map by the write path, so it returns the vector form and not the fixed-size array.
// 4660 as a 16-bit value gives 34 12.
template <typename T>
Bytes le(T value) {
  const auto raw = common::to_le_bytes(value);
  return Bytes(raw.begin(), raw.end());
}

ClientError size_error(std::string_view type) {
  return ClientError::InvalidConversion{fmt::format("Invalid SDO {} conversion", type)};
}

// Exactly sizeof(T) bytes, little-endian.
template <typename T>
tl::expected<T, ClientError> fixed(std::span<const std::uint8_t> bytes, std::string_view type) {
  // first<N>() on a shorter span is undefined behaviour, so the size has to be checked before it.
  if (bytes.size() != sizeof(T)) return tl::unexpected(size_error(type));
  return common::from_le_bytes<T>(bytes.template first<sizeof(T)>());
}

// fmt prints the 8-bit integer types as numbers and not as characters, so the byte 0x80 read as i8
// shows -128.
template <typename T>
tl::expected<std::string, ClientError> integer_text(std::span<const std::uint8_t> bytes, std::string_view type) {
  return fixed<T>(bytes, type).map([](T v) { return fmt::format("{}", v); });
}

template <typename T>
tl::expected<std::string, ClientError> real_text(std::span<const std::uint8_t> bytes, std::string_view type) {
  return fixed<T>(bytes, type).map([](T v) { return format_real(v); });
}

// The 6-byte TIME payload: milliseconds after midnight (28 bits used), then days since 1984-01-01.
tl::expected<std::string, ClientError> time_of_day_text(std::span<const std::uint8_t> bytes) {
  // The two reads below are dereferenced directly and rely on this check: four bytes at offset 0
  // and two at offset 4.
  if (bytes.size() != 6) return tl::unexpected(ClientError::InvalidConversion{"InvalidTimeOfDayLength"});
  const canopen::TimeOfDay time{*common::read_le<std::uint32_t>(bytes, 0), *common::read_le<std::uint16_t>(bytes, 4)};
  // The upper four bits must be zero. The limit is wider than one day: 0x0FFFFFFF ms is 3 days and
  // 02:33:55.455, which carries into the date, so day 0 shows as 1984-01-04.
  if (time.millis > 0x0FFFFFFFu) return tl::unexpected(ClientError::InvalidConversion{"InvalidTimeOfDayLengthMs"});
  const auto instant = time.date_time();
  if (!instant) return tl::unexpected(ClientError::InvalidConversion{"UnrepresentableTime"});
  using namespace std::chrono;
  const auto day = floor<days>(*instant);
  const year_month_day date{day};
  const hh_mm_ss<milliseconds> clock{*instant - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

// Integers as the tools read them: one leading '+', a leading '-' only for signed types,
// decimal digits only; the first fault found left to right decides the error.
template <typename T>
tl::expected<T, Reason> parse_integer(std::string_view text) {
  if (text.empty()) return tl::unexpected(Reason::Empty);
  bool negative = false;
  std::string_view digits = text;
  if ((text[0] == '+' || text[0] == '-') && text.size() == 1) return tl::unexpected(Reason::InvalidDigit);
  if (text[0] == '+') {
    digits.remove_prefix(1);
  } else if (text[0] == '-' && std::is_signed_v<T>) {
    negative = true;
    digits.remove_prefix(1);
  }
  T value = 0;
  constexpr T max = std::numeric_limits<T>::max();
  constexpr T min = std::numeric_limits<T>::min();
  for (const char c : digits) {
    // For an unsigned type a '-' is still in `digits` and fails here as InvalidDigit, so even "-0"
    // is refused.
    if (c < '0' || c > '9') return tl::unexpected(Reason::InvalidDigit);
    const auto d = static_cast<T>(c - '0');
    if (negative) {
      // Negative numbers are built downwards, because the minimum has no positive counterpart in
      // T. The test runs before the multiplication: for int8_t, "-128" reaches -12 with d = 8, the
      // limit is -120 / 10 = -12, and -120 - 8 fits. With d = 9 the limit is -11, so "-129" is
      // NegOverflow.
      if (value < static_cast<T>((min + d) / 10)) return tl::unexpected(Reason::NegOverflow);
      value = static_cast<T>(value * 10 - d);
    } else {
      // The same test upwards: for uint8_t, 25 followed by 5 meets the limit (255 - 5) / 10 = 25
      // and gives 255, while 30 followed by 0 exceeds 25 and is PosOverflow.
      if (value > static_cast<T>((max - d) / 10)) return tl::unexpected(Reason::PosOverflow);
      value = static_cast<T>(value * 10 + d);
    }
  }
  return value;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal reals: optional sign, digits with an optional fraction and exponent, or inf, infinity,
// nan in any letter case. Values beyond the type's range become infinities or zeros.
template <typename T>
tl::expected<T, Reason> parse_real(std::string_view text) {
  if (text.empty()) return tl::unexpected(Reason::Empty);
  bool negative = false;
  std::string_view body = text;
  // The sign is taken off here and put back at the end, since std::from_chars rejects a leading
  // '+'.
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // Negating keeps the sign of zero, so "-0" gives -0.0, which differs from 0.0 in its top bit.
  const auto sign = [negative](T v) { return negative ? -v : v; };
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity"))
    return sign(std::numeric_limits<T>::infinity());
  if (equals_ignoring_case(body, "nan")) return sign(std::numeric_limits<T>::quiet_NaN());

  // Validate the whole form first: from_chars alone would accept a prefix or "nan(...)".
  std::size_t i = 0;
  std::size_t int_digits = 0;
  std::size_t frac_digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough: "2." and ".5" pass, "." and a lone sign do
  // not.
  if (int_digits + frac_digits == 0) return tl::unexpected(Reason::Invalid);
  const std::size_t mantissa_end = i;
  long long exponent = 0;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) exp_negative = body[i++] == '-';
    if (i == body.size()) return tl::unexpected(Reason::Invalid);
    // Digits past the cap are still consumed, so the end-of-text check works, but they are no
    // longer added; the exponent stays below 10^10 and cannot overflow long long.
    for (; i < body.size() && is_digit(body[i]); ++i)
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (body[i] - '0');
    if (exp_negative) exponent = -exponent;
  }
  if (i != body.size()) return tl::unexpected(Reason::Invalid);

  T value{};
  // On result_out_of_range `value` is left untouched, so the text itself has to tell overflow from
  // underflow.
  const auto result = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (result.ec == std::errc::result_out_of_range) {
    // Too large or too small for the type: the decimal magnitude says which.
    const std::string_view mantissa = body.substr(0, mantissa_end);
    // Each leading zero of the mantissa lowers `position`, so it goes negative for small
    // fractions. "10000e305" has 5, and 5 + 305 > 0 gives infinity. "0.001e-321" goes from 1 down
    // to -2, and -2 - 321 gives zero.
    long long position = static_cast<long long>(int_digits);  // digits before the point
    for (const char c : mantissa) {
      if (c == '.') continue;
      if (c != '0') break;
      --position;
    }
    value = position + exponent > 0 ? std::numeric_limits<T>::infinity() : T{0};
  } else if (result.ec != std::errc{} || result.ptr != body.data() + body.size()) {
    return tl::unexpected(Reason::Invalid);
  }
  return sign(value);
}

template <typename T>
tl::expected<Bytes, ValueParseError> integer_bytes(std::string_view text) {
  return parse_integer<T>(text).map(le<T>).map_error(
      [](Reason r) { return ValueParseError{ValueParseError::Kind::Int, r}; });
}

template <typename T>
tl::expected<Bytes, ValueParseError> real_bytes(std::string_view text) {
  return parse_real<T>(text).map(le<T>).map_error(
      [](Reason r) { return ValueParseError{ValueParseError::Kind::Float, r}; });
}

template <typename T>
std::string shortest_fixed(T value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest digits that read back to the same value, then written out without an exponent
  // (1e20 shows as 1 and twenty zeros, not as the exact binary value's digits).
  std::array<char, 64> buffer{};
  // The precision follows T: 0.1 as a float gives 1e-01, while widened to double it would give
  // many more digits. The longest double form takes 24 characters, so 64 are enough.
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
  const std::string_view scientific(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
  const std::size_t e = scientific.find('e');
  std::string_view mantissa = scientific.substr(0, e);
  std::string out;
  if (!mantissa.empty() && mantissa[0] == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa)
    if (c != '.') digits += c;
  int exponent = 0;
  std::string_view exponent_text = scientific.substr(e + 1);
  // std::from_chars accepts '-' but not '+', and to_chars writes e+20.
  if (!exponent_text.empty() && exponent_text[0] == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  const long point = 1L + exponent;  // digits before the decimal point
  const long count = static_cast<long>(digits.size());
  // The point has three possible places. For 0.001 the digits are 1 and `point` is -2, so two
  // zeros stand between "0." and the 1. For 1e20 `point` is 21 with one digit, so twenty zeros
  // follow. For 1.5 `point` is 1 of two digits, so it falls between them.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

std::string debug_string(const ValueParseError& error) {
  switch (error.kind) {
    case ValueParseError::Kind::Bool: return "ParseBoolError";
    case ValueParseError::Kind::Int: return fmt::format("ParseIntError {{ kind: {} }}", reason_name(error.reason));
    case ValueParseError::Kind::Float: return fmt::format("ParseFloatError {{ kind: {} }}", reason_name(error.reason));
    case ValueParseError::Kind::TypeNotSupported: return "Type not supported";
  }
  return "Type not supported";
}

std::string format_real(double value) { return shortest_fixed(value); }
std::string format_real(float value) { return shortest_fixed(value); }

tl::expected<std::string, ClientError> bytes_to_text(eds::DataType type, std::span<const std::uint8_t> bytes) {
  switch (type.kind()) {
    case Kind::Boolean:
      // Any non-zero byte reads as true. The size check is the one for u8, so a wrong length is
      // reported under that name.
      return fixed<std::uint8_t>(bytes, "u8").map([](std::uint8_t b) { return std::string(b != 0 ? "true" : "false"); });
    case Kind::Integer8: return integer_text<std::int8_t>(bytes, "i8");
    case Kind::Integer16: return integer_text<std::int16_t>(bytes, "i16");
    case Kind::Integer32: return integer_text<std::int32_t>(bytes, "i32");
    case Kind::Integer64: return integer_text<std::int64_t>(bytes, "i64");
    case Kind::Unsigned8: return integer_text<std::uint8_t>(bytes, "u8");
    case Kind::Unsigned16: return integer_text<std::uint16_t>(bytes, "u16");
    case Kind::Unsigned32: return integer_text<std::uint32_t>(bytes, "u32");
    case Kind::Unsigned64: return integer_text<std::uint64_t>(bytes, "u64");
    case Kind::Real32: return real_text<float>(bytes, "f32");
    case Kind::Real64: return real_text<double>(bytes, "f64");
    case Kind::VisibleString:
    case Kind::UnicodeString: return canopen_client::from_sdo_bytes<std::string>(Bytes(bytes.begin(), bytes.end()));
    case Kind::TimeOfDay: return time_of_day_text(bytes);
    // Takes any length, so types without a conversion here, such as Integer24, show their raw
    // bytes and do not fail.
    default: return common::debug_bytes_hex(bytes);
  }
}

tl::expected<Bytes, ValueParseError> text_to_bytes(eds::DataType type, std::string_view text) {
  switch (type.kind()) {
    case Kind::Boolean:
      // Only the exact lower-case words are taken. The braces make one byte of the given value;
      // Bytes(0) would be an empty vector.
      if (text == "true") return Bytes{1};
      if (text == "false") return Bytes{0};
      return tl::unexpected(ValueParseError{ValueParseError::Kind::Bool, Reason::None});
    case Kind::Integer8: return integer_bytes<std::int8_t>(text);
    case Kind::Integer16: return integer_bytes<std::int16_t>(text);
    case Kind::Integer32: return integer_bytes<std::int32_t>(text);
    case Kind::Integer64: return integer_bytes<std::int64_t>(text);
    case Kind::Unsigned8: return integer_bytes<std::uint8_t>(text);
    case Kind::Unsigned16: return integer_bytes<std::uint16_t>(text);
    case Kind::Unsigned32: return integer_bytes<std::uint32_t>(text);
    case Kind::Unsigned64: return integer_bytes<std::uint64_t>(text);
    case Kind::Real32: return real_bytes<float>(text);
    case Kind::Real64: return real_bytes<double>(text);
    case Kind::VisibleString:
    // The text goes out as it stands, with no terminator added; empty text gives no bytes and
    // still counts as a success.
    case Kind::UnicodeString: return Bytes(text.begin(), text.end());
    default: return tl::unexpected(ValueParseError{ValueParseError::Kind::TypeNotSupported, Reason::None});
  }
}

}  // namespace canopen_text
