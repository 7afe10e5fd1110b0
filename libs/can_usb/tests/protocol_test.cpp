/*
 * Table-driven checks of the adapter's text protocol: commands are encoded to strings, and
 * received bytes are parsed into responses and frames, then compared in printed form. describe
 * flattens a parsed line to text, so the expected values can be plain strings. The LineReaderTest
 * fixture feeds bytes in arbitrary chunks to one LineReader, collects the described lines in
 * arrival order and captures log entries. Reader state carries over between feeds within a test,
 * so the order of the calls matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "can_usb/protocol.hpp"
#include "logging/log.hpp"

namespace can_usb {
namespace {

// Converting to unsigned bytes makes a char such as \xFF compare and print as 255, even where char
// is signed.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

std::string describe(const Line& line) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // Only the two frame types get a compact form, with the id padded to 3 or 8 hex digits;
        // every other alternative falls through to its own formatter.
        if constexpr (std::is_same_v<T, StandardFrame>) {
          std::string out = fmt::format("std {:03X}", v.id);
          for (auto b : v.bytes()) out += fmt::format(" {:02X}", b);
          return out;
        } else if constexpr (std::is_same_v<T, ExtendedFrame>) {
          std::string out = fmt::format("ext {:08X}", v.id);
          for (auto b : v.data) out += fmt::format(" {:02X}", b);
          return out;
        } else {
          return fmt::format("{}", v);
        }
      },
      line);
}

TEST(CommandEncoding, EveryCommandWithItsLimits) {
  struct Case {
    Command command;
    std::string text;
  };
  // Out-of-range values are clamped, not masked: id 0x900 becomes 7FF, where masking with 0x7FF
  // would give 100. Likewise bit rate 12 becomes 8, a remote length of 9 becomes 8, and ten data
  // bytes are cut to the first eight.
  const std::vector<Case> cases = {
      {{Command::Empty{}}, "\r"},
      {{Command::SetBitRate{0}}, "S0\r"},
      {{Command::SetBitRate{8}}, "S8\r"},
      {{Command::SetBitRate{12}}, "S8\r"},
      {{Command::SetBtr{0x03, 0x1c}}, "s031C\r"},
      {{Command::Open{}}, "O\r"},
      {{Command::Close{}}, "C\r"},
      {{Command::SendStandard{0x900, {1, 2, 3}}}, "t7FF3010203\r"},
      {{Command::SendStandard{0x5, {}}}, "t0050\r"},
      {{Command::SendStandard{0x123, {0xab, 0, 0xff, 1, 2, 3, 4, 5, 6, 7}}}, "t1238AB00FF0102030405\r"},
      {{Command::SendExtended{0x1abc, {0xde, 0xad}}}, "T00001ABC2DEAD\r"},
      {{Command::SendExtended{0xFFFFFFFF, {}}}, "T1FFFFFFF0\r"},
      {{Command::SendRemoteStandard{0x7e5, 9}}, "r7E58\r"},
      {{Command::SendRemoteExtended{0x40000000, 2}}, "R1FFFFFFF2\r"},
      {{Command::ReadStatus{}}, "F\r"},
      {{Command::SetAcceptanceCode{{0x01, 0xa2, 0x0b, 0xff}}}, "M01A20BFF\r"},
      {{Command::SetAcceptanceMask{{0xff, 0xff, 0x00, 0x0c}}}, "mFFFF000C\r"},
      {{Command::ReadVersion{}}, "V\r"},
      {{Command::ReadSerial{}}, "N\r"},
      {{Command::SetTimestamp{true}}, "Z1\r"},
      {{Command::SetTimestamp{false}}, "Z0\r"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.command), c.text) << c.text;
}

TEST(ResponseParsing, ExactLengthRules) {
  struct Case {
    std::string line;
    std::string debug;
  };
  // Lengths count bytes, not characters: "é" takes two, so "éxy" fills the four that a serial
  // needs. Text that is not valid UTF-8, such as one starting with \xFF, gives Unknown. Status
  // digits may be lower case: a5 is 165, with bits 0, 2, 5 and 7 set and four flags true. A line
  // ending in \a after other bytes is ErrorData, whatever precedes it.
  const std::vector<Case> cases = {
      {"\r", "Ok"},
      {"\a", "Error"},
      {"z\r", "TransmitStandard"},
      {"Z\r", "TransmitExtended"},
      {"zz\r", "Unknown([122, 122, 13])"},
      {"F00\r", "Status(StatusFlags { rx_fifo_full: false, tx_fifo_full: false, error_warning: false, data_overrun: "
                "false, error_passive: false, arbitration_lost: false, bus_error: false, raw: 0 })"},
      {"Fa5\r", "Status(StatusFlags { rx_fifo_full: true, tx_fifo_full: false, error_warning: true, data_overrun: "
                "false, error_passive: true, arbitration_lost: false, bus_error: true, raw: 165 })"},
      {"FG0\r", "Unknown([70, 71, 48, 13])"},
      {"F0\r", "Unknown([70, 48, 13])"},
      {"V1013\r", "Version(\"1013\")"},
      {"N\xC3\xA9xy\r", "Serial(\"éxy\")"},
      {"NA12\r", "Unknown([78, 65, 49, 50, 13])"},
      {"V\xFF" "abc\r", "Unknown([86, 255, 97, 98, 99, 13])"},
      {"V101\r", "Unknown([86, 49, 48, 49, 13])"},
      {"V10134\r", "Unknown([86, 49, 48, 49, 51, 52, 13])"},
      {"x\a", "ErrorData([120, 7])"},
      {"\r\a", "ErrorData([13, 7])"},
      {"hello\r", "Unknown([104, 101, 108, 108, 111, 13])"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt::format("{}", parse_response(bytes_of(c.line))), c.debug) << c.line;
}

TEST(LineParsing, FramesOnlyWhenEveryConditionHolds) {
  struct Case {
    std::string line;
    std::string expected;
  };
  // "t1232AABB1F3C" splits into id 123, length 2, data AA BB and four trailing time stamp digits.
  // A length above 8, missing or non-hex data digits, or an id past the limit (20000000 is one
  // above 1FFFFFFF) yields Unknown with all bytes kept, terminator included. A well-formed frame
  // that ends in \a is still ErrorData.
  const std::vector<Case> cases = {
      {"t1232AABB\r", "std 123 AA BB"},
      {"t1232AABB1F3C\r", "std 123 AA BB"},  // time stamp ignored
      {"t7FF0\r", "std 7FF"},
      {"t0008a1b2c3d4e5f60718\r", "std 000 A1 B2 C3 D4 E5 F6 07 18"},
      {"t+122AABB\r", "std 012 AA BB"},  // sign accepted as by a standard unsigned parse
      {"t80000\r", "Unknown([116, 56, 48, 48, 48, 48, 13])"},
      {"t1239AABB\r", "Unknown([116, 49, 50, 51, 57, 65, 65, 66, 66, 13])"},
      {"t1232AAB\r", "Unknown([116, 49, 50, 51, 50, 65, 65, 66, 13])"},
      {"t1232AAXX\r", "Unknown([116, 49, 50, 51, 50, 65, 65, 88, 88, 13])"},
      {"t12G0\r", "Unknown([116, 49, 50, 71, 48, 13])"},
      {"t-120\r", "Unknown([116, 45, 49, 50, 48, 13])"},
      {"t12\r", "Unknown([116, 49, 50, 13])"},
      {"t1230\a", "ErrorData([116, 49, 50, 51, 48, 7])"},
      {"T1ABCDEF02CAFE\r", "ext 1ABCDEF0 CA FE"},
      {"T1ABCDEF02CAFE0001\r", "ext 1ABCDEF0 CA FE"},
      {"T200000000\r", "Unknown([84, 50, 48, 48, 48, 48, 48, 48, 48, 48, 13])"},
      {"T000000010\r", "ext 00000001"},
      {"T0000000\r", "Unknown([84, 48, 48, 48, 48, 48, 48, 48, 13])"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(parse_line(bytes_of(c.line))), c.expected) << c.line;
}

class LineReaderTest : public ::testing::Test {
 protected:
  // One call may deliver no line or several; each is stored as text at once, so no Line has to
  // outlive the callback.
  void feed(std::string_view text) {
    reader.feed(bytes_of(text), [this](Line&& line) { lines.push_back(describe(line)); });
  }
  // Counts warnings alone, so that tests can tell one report per over-long line from one per feed.
  std::size_t warnings() const {
    std::size_t n = 0;
    for (const auto& e : capture->entries())
      if (e.level == logging::Level::Warn) ++n;
    return n;
  }

  std::shared_ptr<logging::CaptureLogger> capture = std::make_shared<logging::CaptureLogger>();
  // Declared after capture because it is initialised from it; members are destroyed in reverse, so
  // this goes first.
  logging::ScopedLogger scoped{capture};
  LineReader reader;
  std::vector<std::string> lines;
};

TEST_F(LineReaderTest, LinesSplitAcrossReadsAndMixedTerminators) {
  feed("t12");
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(reader.partial_size(), 3U);
  feed("30\r");
  // Completes three lines, the middle one a bare \a, and leaves "t1" to be joined with the next
  // chunk.
  feed("z\r\a\rt1");
  // The literal is split so that the hex escape ends at \x01 and doesn't absorb the following 1.
  // The joined line has id 111 and length 1, but \x01 is no hex digit, so it comes out as Unknown.
  feed("111\x01" "1\rV");
  EXPECT_EQ(lines, (std::vector<std::string>{"std 123", "TransmitStandard", "Error", "Ok",
                                             "Unknown([116, 49, 49, 49, 49, 1, 49, 13])"}));
  EXPECT_EQ(reader.partial_size(), 1U);
}

TEST_F(LineReaderTest, LongestLineThatFitsIsStillDelivered) {
  // With its terminator the line is exactly capacity bytes long, the largest that is delivered.
  feed(std::string(LineReader::capacity - 1, 'x') + "\r");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].rfind("Unknown([120, 120, ", 0), 0U);
  EXPECT_TRUE(lines[0].ends_with(", 120, 13])"));
  EXPECT_EQ(warnings(), 0U);
}

TEST_F(LineReaderTest, OverLongLineIsDroppedUpToTheNextTerminatorAndLoggedOnce) {
  // Filling the buffer without a terminator is already enough to start discarding; no further byte
  // is needed.
  feed(std::string(LineReader::capacity, 'x'));
  EXPECT_TRUE(reader.discarding());
  feed(std::string(5000, 'y'));  // still the same over-long line
  EXPECT_EQ(reader.partial_size(), 0U);
  // The first \r only ends the discarding and delivers nothing, not even the tail; parsing resumes
  // with the byte after it.
  feed("tail-of-garbage\rt1231AA\r");
  EXPECT_FALSE(reader.discarding());
  EXPECT_EQ(lines, std::vector<std::string>{"std 123 AA"});
  EXPECT_EQ(warnings(), 1U);
  EXPECT_TRUE(capture->contains(logging::Level::Warn, "can_usb::protocol", "without a line terminator"));

  // A second over-long line is a second event.
  feed(std::string(3 * LineReader::capacity, 'z') + "\a\r");
  // Here \a ends the discarded line, so no Error appears, and the \r after it is an empty line of
  // its own, read as Ok.
  EXPECT_EQ(lines, (std::vector<std::string>{"std 123 AA", "Ok"}));
  // The run is three capacities long yet adds just one warning.
  EXPECT_EQ(warnings(), 2U);
}

}  // namespace
}  // namespace can_usb
