/*
 * Exercises both directions of the value conversion with tables of bytes and text, then ties them
 * together with random bit patterns. Two helpers flatten a result or its error into one string, so
 * one comparison serves successes and failures alike. The tables cover type limits, signs, wrong
 * sizes and malformed text; the last test checks that the text of a real writes back the very same
 * bits.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "canopen_text/value_text.hpp"

namespace {

using eds::DataType;
using canopen_text::Bytes;
using canopen_text::bytes_to_text;
using canopen_text::format_real;
using canopen_text::text_to_bytes;

// Errors get the prefix "error ", which keeps them apart from a value that happens to show the
// same words.
std::string read_text(DataType type, const Bytes& bytes) {
  auto text = bytes_to_text(type, bytes);
  return text ? *text : fmt::format("error {}", text.error());
}

// Bytes come out as "FF FF", an error as its own text without a prefix. Empty text for a string
// type gives no bytes and therefore an empty result.
std::string write_text(DataType type, std::string_view text) {
  auto bytes = text_to_bytes(type, text);
  if (!bytes) return fmt::format("{}", bytes.error());
  std::string out;
  for (auto b : *bytes) out += fmt::format("{:02X} ", b);
  // pop_back on an empty string is undefined, and a write of zero bytes reaches this line.
  if (!out.empty()) out.pop_back();
  return out;
}

// Used by both read tests: `shown` is the value's text in the first and the error's text without
// "error " in the second.
struct ReadCase {
  DataType type;
  Bytes bytes;
  std::string shown;
};

TEST(ValueText, ReadShowsTheValueByDataType) {
  // Bytes are in little-endian order, so FE FF is 0xFFFE, or -2 as a signed 16-bit value. The
  // Real32 with only its lowest bit set is the smallest positive float: its shortest form is
  // 1e-45, hence 44 zeros between the point and the 1. The largest 28-bit time, 268435455 ms, is 3
  // days and 02:33:55.455. Types without a conversion, down to one given by its code, fall back to
  // the hex list.
  const std::vector<ReadCase> cases = {
      {DataType::Boolean, {0}, "false"},
      {DataType::Boolean, {2}, "true"},
      {DataType::Integer8, {0x80}, "-128"},
      {DataType::Integer16, {0xFE, 0xFF}, "-2"},
      {DataType::Integer32, {0x00, 0x00, 0x00, 0x80}, "-2147483648"},
      {DataType::Integer64, Bytes(8, 0xFF), "-1"},
      {DataType::Unsigned8, {0xFF}, "255"},
      {DataType::Unsigned16, {0x34, 0x12}, "4660"},
      {DataType::Unsigned32, {0xFF, 0xFF, 0xFF, 0xFF}, "4294967295"},
      {DataType::Unsigned64, Bytes(8, 0xFF), "18446744073709551615"},
      {DataType::Real32, {0x00, 0x00, 0xC0, 0x3F}, "1.5"},
      {DataType::Real32, {0x00, 0x00, 0x80, 0x3F}, "1"},
      {DataType::Real32, {0xCD, 0xCC, 0xCC, 0x3D}, "0.1"},  // shortest, not 0.100000001
      {DataType::Real32, {0xEC, 0x78, 0xAD, 0x60}, "100000000000000000000"},  // 1e20, no exponent
      {DataType::Real64, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0xBF}, "-1"},
      {DataType::Real32, {0x00, 0x00, 0x00, 0x80}, "-0"},
      {DataType::Real32, {0x01, 0x00, 0x00, 0x00}, "0.000000000000000000000000000000000000000000001"},
      {DataType::Real64, {0x8D, 0xED, 0xB5, 0xA0, 0xF7, 0xC6, 0xB0, 0x3E}, "0.000001"},
      {DataType::Real32, {0x00, 0x00, 0xC0, 0x7F}, "NaN"},
      {DataType::Real32, {0x00, 0x00, 0x80, 0xFF}, "-inf"},
      {DataType::VisibleString, {'O', 'K', ' ', 0xC3, 0xB1}, "OK ñ"},
      {DataType::UnicodeString, {}, ""},
      {DataType::TimeOfDay, {0, 0, 0, 0, 0, 0}, "1984-01-01 00:00:00.000"},
      {DataType::TimeOfDay, {0, 0, 0, 0, 1, 0}, "1984-01-02 00:00:00.000"},
      {DataType::TimeOfDay, {0xFF, 0xFF, 0xFF, 0x0F, 0x00, 0x00}, "1984-01-04 02:33:55.455"},
      {DataType::OctetString, {1, 2, 0xAB}, "[1, 2, AB]"},
      {DataType::OctetString, {}, "[]"},
      {DataType::Integer24, {0x00, 0x10, 0xFF}, "[0, 10, FF]"},
      {DataType::Domain, {0x0A}, "[A]"},
      {*DataType::from_code(0x0041), {7}, "[7]"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_text(c.type, c.bytes), c.shown) << fmt::format("{}", c.type) << " " << c.shown;
}

TEST(ValueText, ReadOfTheWrongSizeNamesTheSizeCheck) {
  // Sizes are off in both directions, and a Boolean is reported as u8 because it is read as one.
  // In the last row the byte 0x10 at offset 3 makes the time 0x10000000, one above the largest
  // 28-bit value; the row before it is one byte short.
  const std::vector<ReadCase> cases = {
      {DataType::Boolean, {1, 0}, "InvalidConversion(\"Invalid SDO u8 conversion\")"},
      {DataType::Integer8, {}, "InvalidConversion(\"Invalid SDO i8 conversion\")"},
      {DataType::Integer16, {1}, "InvalidConversion(\"Invalid SDO i16 conversion\")"},
      {DataType::Integer32, {1, 2}, "InvalidConversion(\"Invalid SDO i32 conversion\")"},
      {DataType::Integer64, {1, 2, 3, 4}, "InvalidConversion(\"Invalid SDO i64 conversion\")"},
      {DataType::Unsigned8, {1, 2}, "InvalidConversion(\"Invalid SDO u8 conversion\")"},
      {DataType::Unsigned16, {1, 2, 3, 4}, "InvalidConversion(\"Invalid SDO u16 conversion\")"},
      {DataType::Unsigned32, {1, 2, 3}, "InvalidConversion(\"Invalid SDO u32 conversion\")"},
      {DataType::Unsigned64, {1, 2, 3, 4}, "InvalidConversion(\"Invalid SDO u64 conversion\")"},
      {DataType::Real32, {1, 2, 3, 4, 5, 6, 7, 8}, "InvalidConversion(\"Invalid SDO f32 conversion\")"},
      {DataType::Real64, {1, 2, 3, 4}, "InvalidConversion(\"Invalid SDO f64 conversion\")"},
      {DataType::VisibleString, {'a', 0xFF}, "InvalidConversion(\"invalid utf-8 sequence of 1 bytes from index 1\")"},
      {DataType::TimeOfDay, {0, 0, 0, 0, 1}, "InvalidConversion(\"InvalidTimeOfDayLength\")"},
      {DataType::TimeOfDay, {0, 0, 0, 0x10, 0, 0}, "InvalidConversion(\"InvalidTimeOfDayLengthMs\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_text(c.type, c.bytes), "error " + c.shown) << fmt::format("{}", c.type);
}

struct WriteCase {
  DataType type;
  std::string text;
  std::string result;  // bytes in hex, or the error's text
};

TEST(ValueText, WriteParsesTheTextByDataType) {
  // Many integer rows sit on either side of a limit, such as 127 and 128 or -128 and -129 for 8
  // bits. "9999x" overflows at the third 9, before the x is seen, while an unsigned "-0" fails on
  // its first character. "-1e400" becomes infinity by its magnitude and then takes the sign.
  // "0.001e-320" is 1e-323, which rounds to two steps of about 4.94e-324, so the lowest byte is 2.
  const std::vector<WriteCase> cases = {
      {DataType::Boolean, "true", "01"},
      {DataType::Boolean, "false", "00"},
      {DataType::Boolean, "True", "ParseBoolError"},
      {DataType::Boolean, "1", "ParseBoolError"},
      {DataType::Unsigned8, "255", "FF"},
      {DataType::Unsigned8, "+7", "07"},
      {DataType::Unsigned8, "300", "ParseIntError { kind: PosOverflow }"},
      {DataType::Unsigned8, "-1", "ParseIntError { kind: InvalidDigit }"},
      {DataType::Unsigned8, "-0", "ParseIntError { kind: InvalidDigit }"},
      {DataType::Unsigned8, "", "ParseIntError { kind: Empty }"},
      {DataType::Unsigned8, "+", "ParseIntError { kind: InvalidDigit }"},
      {DataType::Unsigned8, " 1", "ParseIntError { kind: InvalidDigit }"},
      {DataType::Unsigned8, "0x10", "ParseIntError { kind: InvalidDigit }"},
      {DataType::Unsigned8, "9999x", "ParseIntError { kind: PosOverflow }"},  // first fault decides
      {DataType::Unsigned16, "65535", "FF FF"},
      {DataType::Unsigned16, "65536", "ParseIntError { kind: PosOverflow }"},
      {DataType::Unsigned32, "4294967295", "FF FF FF FF"},
      {DataType::Unsigned64, "18446744073709551615", "FF FF FF FF FF FF FF FF"},
      {DataType::Unsigned64, "18446744073709551616", "ParseIntError { kind: PosOverflow }"},
      {DataType::Integer8, "-128", "80"},
      {DataType::Integer8, "127", "7F"},
      {DataType::Integer8, "128", "ParseIntError { kind: PosOverflow }"},
      {DataType::Integer8, "-129", "ParseIntError { kind: NegOverflow }"},
      {DataType::Integer8, "-", "ParseIntError { kind: InvalidDigit }"},
      {DataType::Integer8, "--1", "ParseIntError { kind: InvalidDigit }"},
      {DataType::Integer16, "-2", "FE FF"},
      {DataType::Integer32, "-2147483648", "00 00 00 80"},
      {DataType::Integer32, "2147483648", "ParseIntError { kind: PosOverflow }"},
      {DataType::Integer64, "-1", "FF FF FF FF FF FF FF FF"},
      {DataType::Integer64, "-9223372036854775809", "ParseIntError { kind: NegOverflow }"},
      {DataType::Real32, "1.5", "00 00 C0 3F"},
      {DataType::Real32, "+1.5", "00 00 C0 3F"},
      {DataType::Real32, ".5", "00 00 00 3F"},
      {DataType::Real32, "2.", "00 00 00 40"},
      {DataType::Real32, "15E-1", "00 00 C0 3F"},
      {DataType::Real32, "-0", "00 00 00 80"},
      {DataType::Real32, "inf", "00 00 80 7F"},
      {DataType::Real32, "-Infinity", "00 00 80 FF"},
      {DataType::Real32, "NaN", "00 00 C0 7F"},
      {DataType::Real32, "1e39", "00 00 80 7F"},   // beyond f32: infinity
      {DataType::Real32, "1e-50", "00 00 00 00"},  // below f32: zero
      {DataType::Real32, "", "ParseFloatError { kind: Empty }"},
      {DataType::Real32, "abc", "ParseFloatError { kind: Invalid }"},
      {DataType::Real32, "1.5x", "ParseFloatError { kind: Invalid }"},
      {DataType::Real32, ".", "ParseFloatError { kind: Invalid }"},
      {DataType::Real32, "1e", "ParseFloatError { kind: Invalid }"},
      {DataType::Real32, "+", "ParseFloatError { kind: Invalid }"},
      {DataType::Real32, "nan(1)", "ParseFloatError { kind: Invalid }"},
      {DataType::Real32, " 1", "ParseFloatError { kind: Invalid }"},
      {DataType::Real32, "0x1p3", "ParseFloatError { kind: Invalid }"},
      {DataType::Real64, "1.5", "00 00 00 00 00 00 F8 3F"},
      {DataType::Real64, "-1e400", "00 00 00 00 00 00 F0 FF"},
      {DataType::Real64, "0.001e-321", "00 00 00 00 00 00 00 00"},  // 1e-324: below the smallest
      {DataType::Real64, "0.001e-320", "02 00 00 00 00 00 00 00"},  // 1e-323: a subnormal
      {DataType::Real64, "10000e305", "00 00 00 00 00 00 F0 7F"},   // 1e309: beyond the largest
      {DataType::VisibleString, "Hola ñ", "48 6F 6C 61 20 C3 B1"},
      {DataType::UnicodeString, "", ""},
      {DataType::TimeOfDay, "1984-01-01 00:00:00.000", "Type not supported"},
      {DataType::OctetString, "[1, 2]", "Type not supported"},
      {DataType::Domain, "", "Type not supported"},
      {DataType::Unsigned24, "1", "Type not supported"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_text(c.type, c.text), c.result) << fmt::format("{}", c.type) << " \"" << c.text << "\"";
}

// What a row shows after a read writes back the same bytes: the shortest text is exact.
TEST(ValueText, RealTextsReadBackToTheSameValue) {
  // The fixed seed gives the same sequence on every run, so a failure can be repeated.
  std::mt19937_64 random(7);
  for (int i = 0; i < 20000; ++i) {
    // Random bits, not random numbers, spread the samples over both signs and the whole exponent
    // range; a uniform distribution of values would rarely give tiny ones.
    const std::uint64_t raw64 = random();
    double d = 0;
    // memcpy reinterprets the bits without breaking the aliasing rules.
    std::memcpy(&d, &raw64, sizeof d);
    // One draw feeds both types: the float takes the upper 32 bits.
    const auto raw32 = static_cast<std::uint32_t>(raw64 >> 32);
    float f = 0;
    std::memcpy(&f, &raw32, sizeof f);
    // NaN is left out because its text drops the sign and payload, so the bits could not come
    // back.
    if (!std::isnan(d)) {
      const std::string text = format_real(d);
      // Infinity passes too, since "inf" has no e; finite values must be written out in full.
      ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
      const auto bytes = text_to_bytes(DataType::Real64, text);
      ASSERT_TRUE(bytes) << text;
      EXPECT_EQ(read_text(DataType::Real64, *bytes), text);
      std::uint64_t back = 0;
      std::memcpy(&back, bytes->data(), 8);
      // Comparing bits and not values also tells -0 from 0.
      EXPECT_EQ(back, raw64) << text;
    }
    if (!std::isnan(f)) {
      // The float goes through its own overload; widened to double first, its text would often be
      // longer.
      const std::string text = format_real(f);
      const auto bytes = text_to_bytes(DataType::Real32, text);
      ASSERT_TRUE(bytes) << text;
      std::uint32_t back = 0;
      std::memcpy(&back, bytes->data(), 4);
      EXPECT_EQ(back, raw32) << text;
    }
  }
}


}  // namespace
