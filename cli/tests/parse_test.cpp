/*
 * Checks the command line's text conversions in both directions: candump lines to frames and back,
 * numbers, seconds, client errors and hex bytes. The tests compare exact texts or values, so a
 * changed message or digit width fails here. Each test stands alone; the two candump tests share
 * one helper that turns a parse result into text.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "parse.hpp"

namespace peltagui::cli {
namespace {

struct LineCase {
  const char* line;
  const char* frame_or_error;  // "ID#DATA" of the frame, else the error
};

// Folds success and failure into one string, so a table row needs a single expected text.
// Identifiers are padded to three upper-case digits: input "5#01.02.03" comes back as
// "005#010203".
std::string describe(const tl::expected<drivers::CanFrame, std::string>& frame) {
  if (!frame) return frame.error();
  std::string out = fmt::format("{:03X}#", frame->id);
  for (auto b : frame->payload()) out += fmt::format("{:02X}", b);
  return out;
}

TEST(CandumpLine, FormsAndFaults) {
  const LineCase cases[] = {
      {"(1436509052.249713) can0 705#05", "705#05"},
      {"  705#05\r", "705#05"},
      {"7e5#4101020304000000", "7E5#4101020304000000"},
      {"080#", "080#"},
      {"5#01.02.03", "005#010203"},
      {"(0.0) vcan1 7FF#0011223344556677", "7FF#0011223344556677"},
      {"800#00", "identifier 800 is above 7FF"},
      {"12345678#00", "extended (29-bit) identifiers are not supported"},
      {"123##1112233", "CAN FD frames are not supported"},
      {"123#R", "remote frames are not supported"},
      {"123#001", "data must be pairs of hexadecimal digits"},
      {"123#000102030405060708", "more than 8 data bytes"},
      {"123#.00", "data must be pairs of hexadecimal digits"},
      {"#00", "missing identifier"},
      {"12G#00", "invalid identifier \"12G\""},
      {"705 05", "unexpected text after the frame: \"05\""},
      {"(1436509052.249713 can0 705#05", "time stamp without ')'"},
      {"(1436509052.249713)", "missing interface name"},
      {"(1436509052.249713) can0", "missing frame"},
      {"705", "no '#' between identifier and data"},
  };
  // The input is printed on failure because all rows share this one statement.
  for (const auto& c : cases) EXPECT_EQ(describe(parse_candump_line(c.line)), c.frame_or_error) << c.line;
}

TEST(CandumpLine, WrittenLinesReadBack) {
  const std::uint8_t bytes[] = {0x41, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0xFF};
  const auto frame = drivers::CanFrame::make(0x7E5, bytes);
  // 1436509052249713 microseconds split into 1436509052 seconds and the six decimals 249713.
  const std::chrono::system_clock::time_point when{std::chrono::microseconds(1436509052249713)};
  const auto line = candump_line(frame, when, "can0");
  EXPECT_EQ(line, "(1436509052.249713) can0 7E5#41010203040000FF");
  EXPECT_EQ(describe(parse_candump_line(line)), "7E5#41010203040000FF");
  // The smallest case: time zero keeps its six decimals, 0x80 is padded to 080, and an empty
  // payload leaves nothing after '#'.
  EXPECT_EQ(candump_line(drivers::CanFrame::make(0x80, {}), std::chrono::system_clock::time_point{}, "x"),
            "(0.000000) x 080#");
}

TEST(Numbers, DecimalOrHexWithPrefix) {
  EXPECT_EQ(parse_number<std::uint16_t>("4120"), 4120);
  EXPECT_EQ(parse_number<std::uint16_t>("0x1018"), 0x1018);
  EXPECT_EQ(parse_number<std::uint8_t>("0X7f"), 0x7F);
  EXPECT_EQ(parse_number<std::uint8_t>("010"), 10);  // decimal, never octal
  // 256 and 0x1FF are well formed but exceed eight bits; they must fail, not wrap. The same holds
  // for "-1", which must not turn into 255.
  for (const char* bad : {"", "0x", "256", "-1", "+1", " 1", "1a", "0x1FF", "1e3"})
    EXPECT_FALSE(parse_number<std::uint8_t>(bad)) << bad;
  EXPECT_EQ(parse_number<std::uint64_t>("0xFFFFFFFFFFFFFFFF"), 0xFFFFFFFFFFFFFFFFu);
}

TEST(Numbers, SecondsWithFractions) {
  using namespace std::chrono_literals;
  EXPECT_EQ(parse_seconds("0.5").value(), 500ms);
  EXPECT_EQ(parse_seconds("2").value(), 2s);
  EXPECT_EQ(parse_seconds(".25").value(), 250ms);
  EXPECT_EQ(parse_seconds("4294967295").value(), 4294967295s);
  // "1,5" must be refused whole, not read as 1 up to the comma.
  for (const char* bad : {"", ".", "-1", "+1", "1e3", "inf", "nan", "1.2.3", "1,5", " 1"})
    EXPECT_EQ(parse_seconds(bad).error(), fmt::format("invalid number of seconds \"{}\"", bad)) << bad;
  // One above 4294967295 (2^32 - 1), which is still accepted above.
  EXPECT_FALSE(parse_seconds("4294967296"));
}

TEST(ErrorText, SdoErrorsShowTheIndexAndTheAbortCodeInHexadecimal) {
  using canopen_client::ClientError;
  using Kind = canopen::AbortCode::Kind;
  EXPECT_EQ(error_text(ClientError::SdoError{0x1018, 1, Kind::ObjectNotExists}),
            "SdoError { index: 0x1018, subindex: 1, reason: ObjectNotExists (0x06020000) }");
  // A code without a known name appears twice: in decimal inside UnknownError and in hexadecimal
  // after it, 0x06040044 being 100925508.
  EXPECT_EQ(error_text(ClientError::SdoErrorClient{0x0001, 0, canopen::AbortCode::from_code(0x06040044)}),
            "SdoErrorClient { index: 0x0001, subindex: 0, reason: UnknownError(100925508) (0x06040044) }");
  EXPECT_EQ(error_text(ClientError::SdoTimeout{0x2000, 255}), "SdoTimeout { index: 0x2000, subindex: 255 }");
  EXPECT_EQ(error_text(ClientError::Timeout{}), "Timeout");
  EXPECT_EQ(error_text(ClientError::InvalidNodeId{133}), "InvalidNodeId(133)");
}

TEST(HexBytes, PairsWithOptionalBlanks) {
  using B = std::vector<std::uint8_t>;
  EXPECT_EQ(parse_hex_bytes("0102ab"), (B{1, 2, 0xAB}));
  EXPECT_EQ(parse_hex_bytes(" 01 02  AB "), (B{1, 2, 0xAB}));
  // Empty text is a valid empty list, not an error.
  EXPECT_EQ(parse_hex_bytes(""), B{});
  EXPECT_FALSE(parse_hex_bytes("012"));
  // Blanks may stand between pairs but not split one.
  EXPECT_FALSE(parse_hex_bytes("0 1"));
  EXPECT_FALSE(parse_hex_bytes("0x01"));
  EXPECT_EQ(hex_bytes_text({1, 2, 0xAB}), "01 02 AB");
}

}  // namespace
}  // namespace peltagui::cli
