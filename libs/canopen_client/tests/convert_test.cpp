/*
 * Pins how raw SDO bytes become typed values and how client errors are worded, without a bus or a
 * node. Conversion tests call from_sdo_bytes directly for good input and go through failure for
 * bad input, which reduces the error to its formatted text, so the exact wording is part of what
 * is tested. The ClientErrorForm tests build errors by hand and compare two renderings of them:
 * the debug form from fmt and the short form from plain_text. No state is shared, so the tests can
 * run in any order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "canopen_client/convert.hpp"
#include "canopen_client/error.hpp"

namespace canopen_client {
namespace {

// Gives "no error" when the conversion succeeds, so an unexpected success shows up as a readable
// text mismatch instead of a read of an error that is not there.
template <typename T>
std::string failure(Bytes bytes) {
  auto r = from_sdo_bytes<T>(std::move(bytes));
  return r ? std::string("no error") : fmt::format("{}", r.error());
}

TEST(Convert, NumbersNeedTheirExactSize) {
  // Any non-zero byte counts as true, not just 1.
  EXPECT_EQ(from_sdo_bytes<bool>({0x02}).value(), true);
  EXPECT_EQ(from_sdo_bytes<bool>({0x00}).value(), false);
  EXPECT_EQ(from_sdo_bytes<std::uint8_t>({0xFE}).value(), 0xFE);
  EXPECT_EQ(from_sdo_bytes<std::int8_t>({0xFE}).value(), -2);
  EXPECT_EQ(from_sdo_bytes<std::uint16_t>({0x34, 0x12}).value(), 0x1234);
  EXPECT_EQ(from_sdo_bytes<std::int16_t>({0xFE, 0xFF}).value(), -2);
  EXPECT_EQ(from_sdo_bytes<std::uint32_t>({0x78, 0x56, 0x34, 0x12}).value(), 0x12345678U);
  // The bytes are little-endian: FF FF FF 80 is 0x80FFFFFF, which as a signed 32-bit number is
  // 0x80FFFFFF - 0x100000000 = -0x7F000001. Read the other way round it would be -128.
  EXPECT_EQ(from_sdo_bytes<std::int32_t>({0xFF, 0xFF, 0xFF, 0x80}).value(), -0x7F000001);
  EXPECT_EQ(from_sdo_bytes<float>({0x00, 0x00, 0xC0, 0x3F}).value(), 1.5F);
  EXPECT_EQ(from_sdo_bytes<std::uint64_t>({1, 2, 3, 4, 5, 6, 7, 8}).value(), 0x0807060504030201ULL);
  // The last two bytes make 0xBFF8: sign bit set, an exponent of zero after the bias, and a
  // fraction of one half, hence -1.5.
  EXPECT_EQ(from_sdo_bytes<double>({0, 0, 0, 0, 0, 0, 0xF8, 0xBF}).value(), -1.5);

  // Too short and too long are both refused; nothing is padded or cut to fit. A bool reports
  // itself as u8, because the text names the one-byte form.
  EXPECT_EQ(failure<bool>({}), R"(InvalidConversion("Invalid SDO u8 conversion"))");
  EXPECT_EQ(failure<std::uint8_t>({1, 2}), R"(InvalidConversion("Invalid SDO u8 conversion"))");
  EXPECT_EQ(failure<std::int8_t>({}), R"(InvalidConversion("Invalid SDO i8 conversion"))");
  EXPECT_EQ(failure<std::uint16_t>({1, 2, 3, 4}), R"(InvalidConversion("Invalid SDO u16 conversion"))");
  EXPECT_EQ(failure<std::int16_t>({1}), R"(InvalidConversion("Invalid SDO i16 conversion"))");
  EXPECT_EQ(failure<std::uint32_t>({1, 2}), R"(InvalidConversion("Invalid SDO u32 conversion"))");
  EXPECT_EQ(failure<std::int32_t>({1, 2, 3, 4, 5}), R"(InvalidConversion("Invalid SDO i32 conversion"))");
  EXPECT_EQ(failure<float>({1, 2, 3}), R"(InvalidConversion("Invalid SDO f32 conversion"))");
  EXPECT_EQ(failure<std::uint64_t>({1, 2, 3, 4}), R"(InvalidConversion("Invalid SDO u64 conversion"))");
  EXPECT_EQ(failure<double>({1, 2, 3, 4, 5, 6, 7}), R"(InvalidConversion("Invalid SDO f64 conversion"))");
}

TEST(Convert, Lists) {
  EXPECT_THAT(from_sdo_bytes<std::vector<std::uint32_t>>({1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}).value(),
              ::testing::ElementsAre(1U, 0xFFFFFFFFU));
  // Five bytes hold one whole number and one byte over. The list is refused as a whole, with the
  // same text as a single u32, rather than returning the part that fits.
  EXPECT_EQ(failure<std::vector<std::uint32_t>>({1, 2, 3, 4, 5}), R"(InvalidConversion("Invalid SDO u32 conversion"))");

  // A Word keeps its four bytes in the order they arrived, so byte order plays no part here.
  EXPECT_THAT(from_sdo_bytes<std::vector<Word>>({1, 2, 3, 4, 5, 6, 7, 8}).value(),
              ::testing::ElementsAre(Word{1, 2, 3, 4}, Word{5, 6, 7, 8}));
  EXPECT_EQ(failure<std::vector<Word>>({1, 2, 3}),
            R"(InvalidConversion("Invalid SDO conversion to [u8;4], not multiple of 4"))");

  // Each entry takes five bytes, a presence flag and then a Word, so ten bytes give two entries.
  // The second flag is 0, so its FF bytes are ignored and the entry is empty.
  const auto map = from_sdo_bytes<OptionalMap>({0x01, 0x0A, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}).value();
  ASSERT_EQ(map.size(), 2U);
  EXPECT_EQ(map[0], (Word{0x0A, 0, 0, 0}));
  EXPECT_EQ(map[1], std::nullopt);
  EXPECT_EQ(from_sdo_bytes<OptionalMap>({0x02, 1, 2, 3, 4}).value()[0], std::nullopt);  // only 1 means present
  EXPECT_EQ(failure<OptionalMap>({1, 2, 3, 4}),
            R"(InvalidConversion("Invalid SDO conversion OptionalMap, not multiple of 5"))");

  // Zero is a multiple of both 4 and 5, so an empty value is a valid empty list, whereas a number
  // refuses it.
  EXPECT_TRUE(from_sdo_bytes<std::vector<std::uint32_t>>({}).value().empty());
  EXPECT_TRUE(from_sdo_bytes<std::vector<Word>>({}).value().empty());
  EXPECT_TRUE(from_sdo_bytes<OptionalMap>({}).value().empty());
  EXPECT_THAT(from_sdo_bytes<Bytes>({9, 8, 7}).value(), ::testing::ElementsAre(9, 8, 7));
}

TEST(Convert, TextIsUtf8WithItsErrorsInWords) {
  EXPECT_EQ(from_sdo_bytes<std::string>({'Q', 'D', 'R', 0xC2, 0xBA}).value(), "QDR\u00BA");
  struct Case {
    Bytes bytes;
    const char* message;
  };
  // The index is where the broken sequence starts, not where it breaks. It is "incomplete" only if
  // the input ends while the sequence could still go on: E2 82 is incomplete, while E2 82 'x' is
  // invalid with a length of 2, the bytes that were good before 'x'. A lead byte that is never
  // allowed, or whose second byte is out of range, counts as 1.
  const Case cases[] = {
      {{'a', 0xFF}, "invalid utf-8 sequence of 1 bytes from index 1"},
      {{'a', 'b', 0xC3}, "incomplete utf-8 byte sequence from index 2"},
      {{0xE2, 0x82}, "incomplete utf-8 byte sequence from index 0"},
      {{0xE2, 0x82, 'x'}, "invalid utf-8 sequence of 2 bytes from index 0"},
      {{'o', 'k', 0xF0, 0x9F, 0x98, 'x'}, "invalid utf-8 sequence of 3 bytes from index 2"},
      {{0xC0, 0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},        // overlong
      {{0xED, 0xA0, 0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {{0xF4, 0x90, 0x80, 0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {{0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(failure<std::string>(c.bytes), fmt::format("InvalidConversion(\"{}\")", c.message));
  }
}

TEST(ClientErrorForm, DebugForms) {
  using E = ClientError;
  struct Case {
    ClientError error;
    std::string text;
  };
  // Numbers are printed in decimal, so abort code 0x06040044, which has no name of its own,
  // appears as UnknownError(100925508). Quotes inside a text are escaped, and a wrapped driver
  // error prints each layer around the next.
  const Case cases[] = {
      {E::SdoError{4096, 0, canopen::AbortCode::Kind::ObjectNotExists},
       "SdoError { index: 4096, subindex: 0, reason: ObjectNotExists }"},
      {E::SdoErrorClient{8192, 3, canopen::AbortCode::from_code(0x06040044)},
       "SdoErrorClient { index: 8192, subindex: 3, reason: UnknownError(100925508) }"},
      {E::SdoTimeout{4096, 0}, "SdoTimeout { index: 4096, subindex: 0 }"},
      {E::Timeout{}, "Timeout"},
      {E::NodeNotConfigured{}, "NodeNotConfigured"},
      {E::InvalidConversion{"Invalid SDO u8 conversion"}, R"(InvalidConversion("Invalid SDO u8 conversion"))"},
      {E::Other{"say \"hi\""}, R"(Other("say \"hi\""))"},
      {E::InvalidStructName{"inmediate"}, R"(InvalidStructName("inmediate"))"},
      {E::InvalidBaudRate{12345}, "InvalidBaudRate(12345)"},
      {E::LssNodeConfigInvalid{1, 2}, "LssNodeConfigInvalid(1, 2)"},
      {E::ChannelTimeoutError{common::RecvError::Disconnected}, "ChannelTimeoutError(Disconnected)"},
      {E::Driver{drivers::DriverError{drivers::DriverError::CanUsb{can_usb::CanUsbError{can_usb::CanUsbError::Timeout{}}}}},
       "Driver(CanUsb(Timeout))"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt::format("{}", c.error), c.text);
}

// What a page shows beside the control that asked.
TEST(ClientErrorForm, PlainWords) {
  using E = ClientError;
  struct Case {
    ClientError error;
    std::string text;
  };
  // Index and subindex are left out, and the abort code is shown as eight hex digits. The time-out
  // variants share one text, but a ChannelTimeoutError is split by its cause: Timeout reads as no
  // answer, Disconnected as a lost adapter. InvalidConversion has no plain wording and falls back
  // to the debug form.
  const Case cases[] = {
      {E::SdoError{0x3001, 1, canopen::AbortCode::Kind::ValueTooHigh}, "Refused: value too high (abort code 06090031)"},
      {E::SdoError{0x1000, 0, canopen::AbortCode::Kind::ObjectNotExists},
       "Refused: object does not exist (abort code 06020000)"},
      {E::SdoErrorClient{0x2000, 3, canopen::AbortCode::from_code(0x06040044)},
       "Transfer broken off: UnknownError (abort code 06040044)"},
      {E::SdoTimeout{0x3001, 1}, "No answer in time"},
      {E::Timeout{}, "No answer in time"},
      {E::ChannelTimeoutError{common::RecvError::Timeout}, "No answer in time"},
      {E::ChannelTimeoutError{common::RecvError::Disconnected},
       "CAN adapter lost: ChannelTimeoutError(Disconnected)"},
      {E::Driver{drivers::DriverError{drivers::DriverError::CanUsb{can_usb::CanUsbError{can_usb::CanUsbError::Timeout{}}}}},
       "CAN adapter lost: Driver(CanUsb(Timeout))"},
      {E::Cancelled{}, "Cancelled"},
      {E::InvalidConversion{"Invalid SDO u8 conversion"}, R"(InvalidConversion("Invalid SDO u8 conversion"))"},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_text(c.error), c.text);
}

}  // namespace
}  // namespace canopen_client
