/*
 * Checks that candump lines are parsed into a frame with an optional time, and that candump_line
 * writes lines the parser reads back unchanged. The first test turns each result or error into one
 * string through describe(), so that a table of lines can be compared as text. The second goes
 * from frame to line and back for each payload length from 0 to 8.
 */
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "can_trace/candump.hpp"

namespace {

using can_trace::parse_candump_record;
using can_trace::TraceTime;
using drivers::CanFrame;
namespace chrono = std::chrono;

// The time is printed as a bare microsecond count and left out when the line had none, which keeps
// a missing time distinct from time zero.
std::string describe(const tl::expected<can_trace::CandumpRecord, std::string>& record) {
  if (!record) return "error: " + record.error();
  std::string out = record->time ? fmt::format("@{} ", record->time->time_since_epoch().count()) : "";
  out += fmt::format("{:03X}#", record->frame.id);
  for (const auto byte : record->frame.payload()) out += fmt::format("{:02X}", byte);
  return out;
}

TEST(CandumpRecord, TimeStampsAreReadToTheMicrosecond) {
  struct Case {
    std::string line;
    std::string expected;
  };
  // The fraction is read as six digits: \".5\" counts as 500000 microseconds, so 12.5 becomes
  // 12500000. Extra digits are dropped without rounding.
  const Case cases[] = {
      {"(1436509052.249713) can0 705#05", "@1436509052249713 705#05"},
      {"(0.000001) vcan0 080#", "@1 080#"},
      {"(12.5) can0 181#0102", "@12500000 181#0102"},             // short fractions are scaled
      {"(12.1234567) can0 181#01", "@12123456 181#01"},           // digits past the sixth are cut
      {"(12) can0 181#01", "@12000000 181#01"},                   // no fraction
      {"705#05", "705#05"},                                       // a bare frame has no time
      {"(12.) can0 181#01", "error: invalid time stamp \"(12.)\""},
      {"(1x.5) can0 181#01", "error: invalid time stamp \"(1x.5)\""},
      {"(-1.5) can0 181#01", "error: invalid time stamp \"(-1.5)\""},
      {"() can0 181#01", "error: invalid time stamp \"()\""},
      {"(1.5 can0 181#01", "error: time stamp without ')'"},
      {"(1.5) 181#01", "error: missing frame"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(parse_candump_record(c.line)), c.expected) << c.line;
}

TEST(CandumpRecord, WrittenLinesReadBackToTheSameFrameAndTime) {
  const std::uint8_t bytes[] = {0x41, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0xFF};
  // The time is a whole number of microseconds, the finest step the format keeps, so the
  // comparison after reading back can be exact.
  const auto when = chrono::system_clock::time_point{chrono::microseconds{1700000000123456}};
  for (std::size_t len = 0; len <= 8; ++len) {
    // A length of 0 covers the line that ends right after its '#'.
    const auto frame = CanFrame::make(0x7E5, std::span(bytes, len));
    const auto line = can_trace::candump_line(frame, when, "can0");
    const auto back = parse_candump_record(line);
    ASSERT_TRUE(back) << line;
    EXPECT_EQ(back->frame, frame) << line;
    EXPECT_EQ(back->time, TraceTime{chrono::microseconds{1700000000123456}}) << line;
  }
}

}  // namespace
