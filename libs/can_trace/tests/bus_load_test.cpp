/*
 * Checks the bit count of single frames, then the load and frame rates that TrafficMeter derives
 * from them. Frames are added with a flag that is true for sent ones, and update() closes the
 * window once a second has passed since it began. Figures exist only after the first window has
 * closed, so the tests call update() before they read them. Time is passed in, which makes the
 * results independent of the real clock.
 */
#include <gtest/gtest.h>

#include <vector>

#include "can_trace/bus_load.hpp"

namespace {

using can_trace::frame_bits;
using can_trace::TrafficMeter;
using drivers::CanFrame;
using namespace std::chrono_literals;

// The payload bytes are left alone because the expected counts depend on identifier and length,
// not on content.
CanFrame of_length(std::uint32_t id, std::size_t len) {
  CanFrame frame;
  frame.id = id;
  frame.len = len;
  return frame;
}

// By hand: stuffed part 34 + 8n bits (standard) or 54 + 8n (extended), at most one stuff bit per
// four bits after the first, and 13 unstuffed bits.
TEST(BusLoad, FrameBitsMatchTheHandCount) {
  struct Case {
    std::uint32_t id;
    std::size_t len;
    unsigned bits;
  };
  // For a standard frame of 8 bytes the stuffed part is 34 + 64 = 98 bits, which allows (98 - 1) /
  // 4 = 24 stuff bits, and 13 more give 135. An identifier above 0x7FF makes the frame extended.
  const Case cases[] = {
      {0x080, 0, 34 + 8 + 13},      // SYNC: 55
      {0x705, 1, 42 + 10 + 13},     // heartbeat: 65
      {0x190, 2, 50 + 12 + 13},     // 75
      {0x605, 8, 98 + 24 + 13},     // SDO: 135
      {0x123456, 0, 54 + 13 + 13},  // extended, empty: 80
      {0x123456, 8, 118 + 29 + 13}, // extended, 8 bytes: 160
  };
  for (const auto& c : cases) EXPECT_EQ(frame_bits(of_length(c.id, c.len)), c.bits) << c.id << " len " << c.len;
}

TEST(BusLoad, FiguresOfAKnownMixOverOneSecond) {
  struct Case {
    const char* name;
    std::uint32_t bit_rate;
    unsigned syncs, heartbeats, sdo_sent, sdo_received;
    double load_percent;  // (55 s + 65 h + 135 (t + r)) / bit rate
  };
  // The demo mix comes to 55 + 130 + 2700 = 2885 bits in one second, or 1.154 % of 250000. The
  // last case shows that the load is not capped at 100.
  const Case cases[] = {
      {"idle", 250000, 0, 0, 0, 0, 0.0},
      {"sync only", 125000, 100, 0, 0, 0, 100.0 * 5500 / 125000},
      {"demo mix", 250000, 1, 2, 10, 10, 100.0 * (55 + 2 * 65 + 20 * 135) / 250000},
      {"beyond the bit rate", 10000, 0, 0, 38, 38, 100.0 * 76 * 135 / 10000},  // 102.6: not the bus's rate
  };
  for (const auto& c : cases) {
    // A start away from the clock's zero point shows that the window is measured from the time
    // given to the constructor.
    const auto start = TrafficMeter::Clock::time_point{} + 5s;
    TrafficMeter meter(c.bit_rate, start);
    for (unsigned i = 0; i < c.syncs; ++i) meter.add(of_length(0x080, 0), false);
    for (unsigned i = 0; i < c.heartbeats; ++i) meter.add(of_length(0x705, 1), false);
    for (unsigned i = 0; i < c.sdo_sent; ++i) meter.add(of_length(0x605, 8), true);
    for (unsigned i = 0; i < c.sdo_received; ++i) meter.add(of_length(0x585, 8), false);
    // One millisecond short of the window, update() reports false and leaves the figures empty.
    EXPECT_FALSE(meter.update(start + 999ms)) << c.name;
    EXPECT_FALSE(meter.figures()) << c.name;
    ASSERT_TRUE(meter.update(start + 1s)) << c.name;
    ASSERT_TRUE(meter.figures()) << c.name;
    EXPECT_NEAR(meter.figures()->load_percent, c.load_percent, 1e-9) << c.name;
    EXPECT_DOUBLE_EQ(meter.figures()->sent_per_second, c.sdo_sent) << c.name;
    EXPECT_DOUBLE_EQ(meter.figures()->received_per_second, c.syncs + c.heartbeats + c.sdo_received) << c.name;
  }
}

TEST(BusLoad, ALateUpdateSpreadsTheWindowOverTheTimeThatPassed) {
  const auto start = TrafficMeter::Clock::time_point{};
  TrafficMeter meter(250000, start);
  for (int i = 0; i < 100; ++i) meter.add(of_length(0x705, 1), false);
  // The rates are divided by the 2 s that really passed: 100 frames give 50 per second, and 6500
  // bits give 3250 bits per second, or 1.3 %.
  ASSERT_TRUE(meter.update(start + 2s));
  EXPECT_DOUBLE_EQ(meter.figures()->received_per_second, 50.0);
  EXPECT_NEAR(meter.figures()->load_percent, 100.0 * 6500 / 2 / 250000, 1e-9);
  // The next window starts empty: its figures say so, the totals keep counting.
  meter.add(of_length(0x605, 8), true);
  // This window runs from 2 s to 3 s and holds just the one sent frame.
  ASSERT_TRUE(meter.update(start + 3s));
  EXPECT_DOUBLE_EQ(meter.figures()->received_per_second, 0.0);
  EXPECT_DOUBLE_EQ(meter.figures()->sent_per_second, 1.0);
  EXPECT_EQ(meter.total_received(), 100u);
  EXPECT_EQ(meter.total_sent(), 1u);
}

}  // namespace
