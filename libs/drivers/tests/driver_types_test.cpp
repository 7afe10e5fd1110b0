/*
 * Checks the value types that the drivers share, without opening an adapter: the text of nested
 * errors, the names of CANlib status codes, the bit-rate table with its two lookups, and the
 * building of frames. Texts and constants are spelled out as literals, so a change to a format or
 * a table entry has to be made here as well.
 */
#include <gtest/gtest.h>

#include "drivers/bit_rate.hpp"
#include "drivers/driver.hpp"

using drivers::CanlibStatus;
using drivers::DriverError;
using drivers::KvaserError;

// Each layer prints its name around the next one. A code without a name keeps its number, response
// bytes come out in decimal (0x41, 0x0D as 65, 13) and strings are quoted.
TEST(DriverError, DebugForms) {
  struct Case {
    DriverError error;
    const char* text;
  };
  const Case cases[] = {
      {{DriverError::CanUsb{{can_usb::CanUsbError::Timeout{}}}}, "CanUsb(Timeout)"},
      {{DriverError::Kvaser{{KvaserError::StatusError{CanlibStatus::from_code(-15)}}}},
       "Kvaser(StatusError(Hardware))"},
      {{DriverError::Kvaser{{KvaserError::StatusError{CanlibStatus::from_code(-60)}}}},
       "Kvaser(StatusError(Unknown(-60)))"},
      {{DriverError::Kvaser{{KvaserError::InvalidBitRate{}}}}, "Kvaser(InvalidBitRate)"},
      {{DriverError::Kvaser{{KvaserError::Library{{"libcanlib.so.1: cannot open"}}}}},
       "Kvaser(Library(\"libcanlib.so.1: cannot open\"))"},
      {{DriverError::CanUsb{{can_usb::CanUsbError::UnmatchedResponse{{can_usb::Response::Error{}}}}}},
       "CanUsb(UnmatchedResponse(Error))"},
      {{DriverError::CanUsb{{can_usb::CanUsbError::UnmatchedResponse{{can_usb::Response::Unknown{{0x41, 0x0D}}}}}}},
       "CanUsb(UnmatchedResponse(Unknown([65, 13])))"},
      {{DriverError::CanUsb{{can_usb::CanUsbError::InvalidCanId{2048}}}}, "CanUsb(InvalidCanId(2048))"},
      {{DriverError::Simulated{"gone"}}, "Simulated(\"gone\")"},
      {{DriverError::InvalidConversion{"x"}}, "InvalidConversion(\"x\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt::format("{}", c.error), c.text);
}

TEST(CanlibStatus, NamesFollowTheCodeTable) {
  EXPECT_EQ(fmt::format("{}", CanlibStatus::from_code(-1)), "Param");
  EXPECT_EQ(fmt::format("{}", CanlibStatus::from_code(-2)), "Nomsg");
  EXPECT_EQ(fmt::format("{}", CanlibStatus::from_code(-3)), "Notfound");
  EXPECT_EQ(fmt::format("{}", CanlibStatus::from_code(-7)), "Timeout");
  EXPECT_EQ(fmt::format("{}", CanlibStatus::from_code(-49)), "Reserved");
  EXPECT_EQ(fmt::format("{}", CanlibStatus::from_code(-50)), "Unknown(-50)");
  EXPECT_EQ(CanlibStatus::from_code(-49).code(), -49);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(drivers::check_status(0)));
  // Positive results pass as success too, since a call such as canOpenChannel returns its handle
  // this way.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(drivers::check_status(3)));
  EXPECT_TRUE(std::holds_alternative<KvaserError>(drivers::check_status(-1)));
}

TEST(BitRates, TableMatchesBothAdapters) {
  ASSERT_EQ(drivers::bit_rates.size(), 9u);
  // The index doubles as the setup digit, so the order of the table matters: 500000 has to stand
  // at index 6.
  for (std::size_t i = 0; i < drivers::bit_rates.size(); ++i)
    EXPECT_EQ(drivers::bit_rates[i].usb_can_digit, i) << drivers::bit_rates[i].label;
  EXPECT_EQ(drivers::usb_can_digit(500000), 6);
  EXPECT_FALSE(drivers::usb_can_digit(33333).has_value());
  EXPECT_EQ(drivers::canlib_bit_rate(10000), -9);
  EXPECT_EQ(drivers::canlib_bit_rate(1000000), -1);
  // A rate without a CANlib constant gives no value rather than the nearest one.
  EXPECT_FALSE(drivers::canlib_bit_rate(20000).has_value());
  EXPECT_FALSE(drivers::canlib_bit_rate(800000).has_value());
  EXPECT_FALSE(drivers::canlib_bit_rate(33333).has_value());
}

TEST(CanFrame, MakeCutsToEightBytesAndZeroesTheRest) {
  const std::uint8_t nine[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  const auto f = drivers::CanFrame::make(0x123, nine);
  EXPECT_EQ(f.len, 8u);
  const auto empty = drivers::CanFrame::make(0x80, {});
  EXPECT_EQ(empty.len, 0u);
  EXPECT_TRUE(empty.payload().empty());
  const std::uint8_t two[] = {0xAA, 0xBB};
  const auto g = drivers::CanFrame::make(0x7FF, two);
  // The whole array is compared, so the six bytes beyond len have to be zero.
  EXPECT_EQ(g.data, (std::array<std::uint8_t, 8>{0xAA, 0xBB, 0, 0, 0, 0, 0, 0}));
}
